#include "shift_search.h"

#include <array>
#include <cstring>

#include "key_index.h"

namespace ori {

// All windows are searched for in one pass over TARGET (see KeyIndex).
//
// Firmware is full of erased flash and zero fill, and TARGET samples inside it must not
// each meet hundreds of windows. So a window is indexed only by a run of keys that are
// not one repeated byte and differ from each other, at least `min_run` long (else it
// claims no shift), and a key that stands for more than a few windows drops them all.
// The work per sample is then bounded whatever the data.
void find_shifts(PairSource& pair, std::uint64_t len_pair, const ByteImage& target, std::int64_t offset,
                 std::vector<ChangeRange>& ranges) {
    constexpr std::uint64_t window_len = 48;
    constexpr std::uint64_t min_len = 24;
    constexpr std::uint64_t min_run = 16;
    constexpr std::uint64_t max_step = 32;
    constexpr std::size_t max_windows_per_key = 8;
    // ORI bytes before the range: 16 first; patches often sit just after data, with padding
    // behind them, so a window reaching further back can be distinctive where the first is not.
    constexpr std::uint64_t margins[] = {16, 32};

    struct Window {
        std::size_t range = 0;
        std::uint64_t start = 0;
        std::uint64_t len = 0;
        std::array<std::uint8_t, window_len> bytes{};
        KeyRun run;
        std::uint64_t found_at = 0;
        int found = 0;  // 0, 1, or 2 for "more than once"
    };

    std::vector<Window> windows;
    std::uint64_t step = max_step;
    for (std::size_t r = 0; r < ranges.size(); ++r) {
        if (ranges[r].kind != ChangeRange::Kind::other) continue;
        for (const std::uint64_t margin : margins) {
            const std::uint64_t start = ranges[r].pair_addr >= margin ? ranges[r].pair_addr - margin : 0;
            const std::uint64_t end = std::min<std::uint64_t>(len_pair, start + window_len);
            if (end - start < min_len) break;
            Window w;
            w.range = r;
            w.start = start;
            w.len = end - start;
            pair.ori_bytes(start, w.bytes.data(), static_cast<std::size_t>(w.len));
            w.run = distinctive_run(w.bytes.data(), w.len, max_step);
            if (w.run.len < min_run) continue;
            windows.push_back(w);
            step = std::min(step, w.run.len);
            break;
        }
    }
    if (windows.empty() || target.size() < min_len) return;

    KeyIndex index(step);
    for (std::uint32_t i = 0; i < windows.size(); ++i) index.add(i, windows[i].bytes.data(), windows[i].run.at);
    std::vector<bool> crowded(windows.size());
    index.build(max_windows_per_key, crowded);
    for (std::size_t i = 0; i < windows.size(); ++i) {
        if (crowded[i]) windows[i].found = 2;
    }
    if (index.empty()) return;

    const std::uint8_t* t = target.data();
    const std::uint64_t len_tgt = target.size();
    index.scan_metered(t, 0, len_tgt - 7, pair.meter(), [&](const KeyIndex::Entry& e, std::uint64_t p) {
        Window& w = windows[e.owner];
        if (p < e.at || w.found > 1) return;
        const std::uint64_t q = p - e.at;
        if (q + w.len > len_tgt || std::memcmp(t + q, w.bytes.data(), w.len) != 0) return;
        ++w.found;
        w.found_at = q;
    });
    for (const Window& w : windows) {
        if (w.found != 1) continue;
        const std::int64_t expected = static_cast<std::int64_t>(w.start) + offset;
        ranges[w.range].shift = static_cast<std::int64_t>(w.found_at) - expected;
    }
}

}  // namespace ori
