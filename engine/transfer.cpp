#include "transfer.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "fmt_hex.h"

namespace ori {

namespace {

enum class Mode { same, small_to_big_end, big_to_small_end };

struct Alignment {
    Mode mode = Mode::same;
    std::int64_t offset = 0;  // TARGET address of pair address a is a + offset
    std::uint64_t cut = 0;    // big_to_small_end: first pair address with a TARGET counterpart
};

// Images are compared a chunk at a time with memcmp, which runs at memory speed;
// only chunks that differ are looked at in blocks, and only blocks that differ byte by byte.
constexpr std::uint64_t chunk_size = 4096;
constexpr std::uint64_t block_size = 64;

bool same_bytes(const std::uint8_t* a, const std::uint8_t* b, std::uint64_t begin, std::uint64_t end) {
    return std::memcmp(a + begin, b + begin, static_cast<std::size_t>(end - begin)) == 0;
}

// Calls visit(change) for each address in [begin, end) where MOD differs from ORI,
// in ascending order, until visit returns false. Returns false if stopped.
template <class Visit>
bool for_each_change(const ByteImage& mod, const ByteImage& ori, std::uint64_t begin, std::uint64_t end,
                     Visit&& visit) {
    const std::uint8_t* m = mod.data();
    const std::uint8_t* o = ori.data();
    for (std::uint64_t c = begin; c < end;) {
        const std::uint64_t c_end = std::min(end, c + chunk_size);
        if (!same_bytes(m, o, c, c_end)) {
            for (std::uint64_t k = c; k < c_end; k += block_size) {
                const std::uint64_t k_end = std::min(c_end, k + block_size);
                if (same_bytes(m, o, k, k_end)) continue;
                for (std::uint64_t i = k; i < k_end; ++i) {
                    if (m[i] != o[i] && !visit(Change{i, o[i], m[i]})) return false;
                }
            }
        }
        c = c_end;
    }
    return true;
}

std::optional<std::uint64_t> first_change(const ByteImage& mod, const ByteImage& ori, std::uint64_t begin,
                                          std::uint64_t end) {
    std::optional<std::uint64_t> found;
    for_each_change(mod, ori, begin, end, [&](const Change& change) {
        found = change.addr;
        return false;
    });
    return found;
}

struct Verification {
    bool ok = true;
    std::uint64_t count = 0;
    std::vector<std::uint64_t> chunks;  // starts of the chunks that hold changes, for the apply pass
};

// Checks that TARGET holds the ORI byte at every change in [begin, len) of the pair.
Verification verify(const ByteImage& mod, const ByteImage& ori, const ByteImage& target, std::uint64_t begin,
                    std::int64_t offset) {
    Verification v;
    const auto shift = static_cast<std::uint64_t>(offset);  // wraps for a negative offset, as intended
    const std::uint64_t len_tgt = target.size();
    v.ok = for_each_change(mod, ori, begin, mod.size(), [&](const Change& change) {
        const std::uint64_t tgt_addr = change.addr + shift;
        if (tgt_addr >= len_tgt || target[tgt_addr] != change.ori_val) return false;
        ++v.count;
        const std::uint64_t chunk = change.addr - (change.addr - begin) % chunk_size;
        if (v.chunks.empty() || v.chunks.back() != chunk) v.chunks.push_back(chunk);
        return true;
    });
    return v;
}

// Gathers changed positions into runs of consecutive addresses of one kind; keeps the
// first `kept_ranges` runs and counts them all.
class RangeCollector {
public:
    explicit RangeCollector(std::int64_t offset) : shift_(static_cast<std::uint64_t>(offset)) {}

    void add(std::uint64_t addr, ChangeRange::Kind kind) {
        if (open_ && kind == current_.kind && addr == current_.pair_addr + current_.length) {
            ++current_.length;
            return;
        }
        close();
        current_ = ChangeRange{addr, addr + shift_, 1, kind, std::nullopt};
        open_ = true;
    }
    // Closes the last run; returns the kept runs and the total.
    std::pair<std::vector<ChangeRange>, std::uint64_t> finish() {
        close();
        return {std::move(kept_), total_};
    }

private:
    void close() {
        if (!open_) return;
        ++total_;
        if (kept_.size() < kept_ranges) kept_.push_back(current_);
        open_ = false;
    }

    std::uint64_t shift_;
    ChangeRange current_;
    bool open_ = false;
    std::vector<ChangeRange> kept_;
    std::uint64_t total_ = 0;
};

void apply(const ByteImage& mod, const ByteImage& ori, ByteImage& target, std::int64_t offset,
           const std::vector<std::uint64_t>& chunks, TransferResult& r) {
    const auto shift = static_cast<std::uint64_t>(offset);
    RangeCollector written(offset);
    for (const std::uint64_t c : chunks) {
        for_each_change(mod, ori, c, std::min<std::uint64_t>(mod.size(), c + chunk_size), [&](const Change& change) {
            target[change.addr + shift] = change.new_val;
            written.add(change.addr, ChangeRange::Kind::written);
            return true;
        });
    }
    std::tie(r.written, r.written_total) = written.finish();
}

// The picture of the pair: 64 equal slices, each marked by the worst it holds.
class Picture {
public:
    explicit Picture(std::uint64_t len) : len_(len) {}

    void mark(std::uint64_t addr, Cell cell) {
        // Slice i holds the addresses a with i <= a * 64 / len < i + 1.
        __extension__ using wide = unsigned __int128;
        const std::size_t i = len_ >= picture_cells
                                  ? static_cast<std::size_t>(wide{addr} * picture_cells / len_)
                                  : static_cast<std::size_t>(addr);  // short pair: one mark per address for now
        marks_[i] = std::max(marks_[i], cell);
    }
    [[nodiscard]] std::array<Cell, picture_cells> cells() const {
        if (len_ >= picture_cells || len_ == 0) return marks_;
        // A pair shorter than 64 bytes: each address spreads over the slices that stand for it.
        std::array<Cell, picture_cells> spread{};
        for (std::size_t i = 0; i < picture_cells; ++i) spread[i] = marks_[i * len_ / picture_cells];
        return spread;
    }

private:
    std::uint64_t len_;
    std::array<Cell, picture_cells> marks_{};
};

std::uint64_t load64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// For each range where TARGET holds some other byte, looks for the ORI bytes around it
// elsewhere in TARGET: a different software version often carries the same data a little
// further on. All windows are searched for in one pass: TARGET is sampled every `step`
// bytes, and each window is indexed by its 8-byte keys at offsets 0 .. step-1, so every
// occurrence of a window contains exactly one sampled position whose key is indexed.
void find_shifts(const ByteImage& ori, const ByteImage& target, std::int64_t offset, std::vector<ChangeRange>& ranges) {
    constexpr std::uint64_t margin = 16;      // ORI bytes before the range
    constexpr std::uint64_t window_len = 48;  // long enough to be distinctive
    constexpr std::uint64_t min_len = 24;
    constexpr std::uint64_t max_step = 32;

    struct Window {
        std::size_t range;
        std::uint64_t start;
        std::uint64_t len;
        std::uint64_t found_at = 0;
        int found = 0;  // 0, 1, or 2 for "more than once"
    };
    std::vector<Window> windows;
    std::uint64_t step = max_step;
    for (std::size_t r = 0; r < ranges.size(); ++r) {
        if (ranges[r].kind != ChangeRange::Kind::other) continue;
        const std::uint64_t start = ranges[r].pair_addr >= margin ? ranges[r].pair_addr - margin : 0;
        const std::uint64_t end = std::min<std::uint64_t>(ori.size(), start + window_len);
        if (end - start < min_len) continue;
        const std::uint8_t* w = ori.data() + start;
        // Padding such as 0xFF runs occurs everywhere and would claim a shift it cannot prove.
        if (std::all_of(w, w + (end - start), [&](std::uint8_t b) { return b == w[0]; })) continue;
        windows.push_back(Window{r, start, end - start});
        step = std::min(step, end - start - 8);
    }
    if (windows.empty() || target.size() < min_len) return;

    struct Key {
        std::uint64_t value;
        std::uint32_t window;
        std::uint32_t at;
        bool operator<(const Key& o) const { return value < o.value; }
    };
    std::vector<Key> keys;
    constexpr unsigned filter_bits = 20;
    std::vector<std::uint64_t> filter(std::size_t{1} << (filter_bits - 6));
    const auto slot = [](std::uint64_t v) { return (v * 0x9E3779B97F4A7C15ULL) >> (64 - filter_bits); };
    for (std::uint32_t i = 0; i < windows.size(); ++i) {
        for (std::uint32_t k = 0; k < step; ++k) {
            const std::uint64_t v = load64(ori.data() + windows[i].start + k);
            keys.push_back(Key{v, i, k});
            const std::uint64_t s = slot(v);
            filter[s >> 6] |= std::uint64_t{1} << (s & 63);
        }
    }
    std::sort(keys.begin(), keys.end());

    const std::uint8_t* t = target.data();
    const std::uint64_t len_tgt = target.size();
    for (std::uint64_t p = 0; p + 8 <= len_tgt; p += step) {
        const std::uint64_t v = load64(t + p);
        const std::uint64_t s = slot(v);
        if ((filter[s >> 6] >> (s & 63) & 1) == 0) continue;
        const auto [lo, hi] = std::equal_range(keys.begin(), keys.end(), Key{v, 0, 0});
        for (auto it = lo; it != hi; ++it) {
            Window& w = windows[it->window];
            if (p < it->at || w.found > 1) continue;
            const std::uint64_t q = p - it->at;
            if (q + w.len > len_tgt || std::memcmp(t + q, ori.data() + w.start, w.len) != 0) continue;
            ++w.found;
            w.found_at = q;
        }
    }
    for (const Window& w : windows) {
        if (w.found != 1) continue;
        const std::int64_t expected = static_cast<std::int64_t>(w.start) + offset;
        ranges[w.range].shift = static_cast<std::int64_t>(w.found_at) - expected;
    }
}

// Looks at every change, after verification found one that TARGET does not carry, to
// tell the user where and how TARGET differs. Reads TARGET only.
MismatchReport report_mismatch(const ByteImage& mod, const ByteImage& ori, const ByteImage& target,
                               std::uint64_t begin, std::int64_t offset) {
    MismatchReport report;
    Picture picture(mod.size());
    RangeCollector ranges(offset);
    const auto shift = static_cast<std::uint64_t>(offset);
    for_each_change(mod, ori, begin, mod.size(), [&](const Change& change) {
        const std::uint64_t tgt_addr = change.addr + shift;
        const bool inside = tgt_addr < target.size();
        if (inside && target[tgt_addr] == change.ori_val) {
            ++report.agree;
            picture.mark(change.addr, Cell::agrees);
        } else if (inside && target[tgt_addr] == change.new_val) {
            ++report.already_mod;
            picture.mark(change.addr, Cell::already_mod);
            ranges.add(change.addr, ChangeRange::Kind::already_mod);
        } else {
            ++report.other;
            picture.mark(change.addr, Cell::other);
            ranges.add(change.addr, ChangeRange::Kind::other);
        }
        return true;
    });
    std::tie(report.ranges, report.total_ranges) = ranges.finish();
    report.cells = picture.cells();
    find_shifts(ori, target, offset, report.ranges);
    return report;
}

std::optional<Alignment> align(std::uint64_t len_mod, std::uint64_t len_tgt) {
    if (len_tgt == len_mod) return Alignment{Mode::same, 0, 0};
    // An empty pair or an empty TARGET beside a non-empty one has no alignment.
    if (len_mod > 0 && len_tgt > len_mod && len_tgt % len_mod == 0) {
        return Alignment{Mode::small_to_big_end, static_cast<std::int64_t>(len_tgt - len_mod), 0};
    }
    if (len_tgt > 0 && len_mod > len_tgt && len_mod % len_tgt == 0) {
        const std::uint64_t cut = len_mod - len_tgt;
        return Alignment{Mode::big_to_small_end, -static_cast<std::int64_t>(cut), cut};
    }
    return std::nullopt;
}

TransferResult result(TransferStatus status) {
    TransferResult r;
    r.status = status;
    return r;
}

}  // namespace

TransferResult transfer_images(const ByteImage& mod, const ByteImage& ori, ByteImage target, MessageBoxes& boxes) {
    const std::uint64_t len_mod = mod.size();
    const std::uint64_t len_ori = ori.size();
    const std::uint64_t len_tgt = target.size();

    if (len_mod != len_ori) {
        boxes.show_error("Size mismatch", "MOD and ORI are not the same size.\n\nMOD: " + std::to_string(len_mod) +
                                              " bytes\nORI: " + std::to_string(len_ori) + " bytes");
        return result(TransferStatus::failed);
    }

    const std::optional<Alignment> alignment = align(len_mod, len_tgt);
    if (!alignment) {
        boxes.show_error("Unsupported sizes", "Unsupported size combination:\n\nMOD: " + std::to_string(len_mod) +
                                                  " bytes\nORI: " + std::to_string(len_ori) +
                                                  " bytes\nTARGET: " + std::to_string(len_tgt) + " bytes");
        return result(TransferStatus::failed);
    }
    if (alignment->mode == Mode::small_to_big_end &&
        !boxes.ask_yes_no("Size notice", "MOD/ORI are smaller than TARGET.\n\nChanges will be applied to the END of "
                                         "TARGET\nat offset " +
                                             fmt_hex(static_cast<std::uint64_t>(alignment->offset)) +
                                             ".\n\nContinue?")) {
        return result(TransferStatus::cancel);
    }
    if (alignment->mode == Mode::big_to_small_end &&
        !boxes.ask_yes_no("Size notice", "MOD/ORI are larger than TARGET.\n\nTARGET is assumed to be the END "
                                         "segment\nstarting at " +
                                             fmt_hex(alignment->cut) + ".\n\nContinue?")) {
        return result(TransferStatus::cancel);
    }

    // Changes are visited in ascending order, so any change below the cut comes
    // before every comparison with TARGET; the lowest one is the one named.
    if (alignment->mode == Mode::big_to_small_end) {
        if (const auto below = first_change(mod, ori, 0, alignment->cut)) {
            boxes.show_error("Unsupported change location", "Change at " + fmt_hex(*below) +
                                                                " lies outside the END segment\n(must be \u2265 " +
                                                                fmt_hex(alignment->cut) +
                                                                ").\n\nTransfer manually in WinOLS.");
            return result(TransferStatus::failed);
        }
    }

    // Verify everything before writing anything.
    const Verification v = verify(mod, ori, target, alignment->cut, alignment->offset);
    if (!v.ok) {
        TransferResult r = result(TransferStatus::failed);
        r.mismatch = report_mismatch(mod, ori, target, alignment->cut, alignment->offset);
        return r;
    }

    TransferResult r;
    apply(mod, ori, target, alignment->offset, v.chunks, r);
    r.status = TransferStatus::applied;
    r.patched = std::move(target);
    r.count = v.count;
    return r;
}

TransferResult analyse_and_patch(const std::filesystem::path& mod_path, const std::filesystem::path& ori_path,
                                 const std::filesystem::path& target_path, MessageBoxes& boxes) {
    const ByteImage mod = load_bytes(mod_path);
    const ByteImage ori = load_bytes(ori_path);
    ByteImage target = load_bytes(target_path);
    return transfer_images(mod, ori, std::move(target), boxes);
}

}  // namespace ori
