#include "shift_search.h"

#include <array>
#include <cstring>

#include "context_count.h"

namespace ori {

// All windows are looked for in one pass over TARGET, by the rules every context search
// follows (see ContextIndex): a window without a distinctive run of keys claims no shift,
// and the work per window is bounded whatever the data.
void find_shifts(PairSource& pair, std::uint64_t len_pair, const ByteImage& target, std::int64_t offset,
                 std::vector<ChangeRange>& ranges) {
    constexpr std::uint64_t window_len = 48;
    constexpr std::uint64_t min_len = 24;
    // ORI bytes before the range: 16 first; patches often sit just after data, with padding
    // behind them, so a window reaching further back can be distinctive where the first is not.
    constexpr std::uint64_t margins[] = {16, 32};

    struct Window {
        std::size_t range = 0;
        std::uint64_t start = 0;
        std::array<std::uint8_t, window_len> bytes{};
    };

    // The index keeps pointers to the windows' bytes: room for all of them first.
    std::vector<Window> windows;
    windows.reserve(ranges.size());
    ContextIndex index;
    for (std::size_t r = 0; r < ranges.size(); ++r) {
        if (ranges[r].kind != ChangeRange::Kind::other) continue;
        for (const std::uint64_t margin : margins) {
            const std::uint64_t start = ranges[r].pair_addr >= margin ? ranges[r].pair_addr - margin : 0;
            const std::uint64_t end = std::min<std::uint64_t>(len_pair, start + window_len);
            if (end - start < min_len) break;
            Window& w = windows.emplace_back();
            w.range = r;
            w.start = start;
            pair.ori_bytes(start, w.bytes.data(), static_cast<std::size_t>(end - start));
            if (index.add(w.bytes.data(), end - start)) break;
            windows.pop_back();
        }
    }
    if (windows.empty()) return;
    index.build();

    ContextCounter counter(index, target.size());
    counter.look_whole(target.data(), pair.meter());
    for (std::uint32_t i = 0; i < windows.size(); ++i) {
        if (index.alike(i) || counter.seen(i) != ContextCounter::Seen::once) continue;
        const std::int64_t expected = static_cast<std::int64_t>(windows[i].start) + offset;
        ranges[windows[i].range].shift = static_cast<std::int64_t>(counter.at(i)) - expected;
    }
}

}  // namespace ori
