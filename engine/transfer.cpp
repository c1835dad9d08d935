#include "transfer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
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

// Calls visit(change) for each address in [begin, end) where MOD differs from ORI, in
// ascending order, until visit returns false. `m` and `o` hold the bytes from address
// `base` on. Returns false if stopped.
template <class Visit>
bool for_each_change(const std::uint8_t* m, const std::uint8_t* o, std::uint64_t base, std::uint64_t begin,
                     std::uint64_t end, Visit&& visit) {
    // Positions relative to `base` index the buffers.
    const std::uint64_t from = begin - base, to = end - base;
    for (std::uint64_t c = from; c < to;) {
        const std::uint64_t c_end = std::min(to, c + chunk_size);
        if (!same_bytes(m, o, c, c_end)) {
            for (std::uint64_t k = c; k < c_end; k += block_size) {
                const std::uint64_t k_end = std::min(c_end, k + block_size);
                if (same_bytes(m, o, k, k_end)) continue;
                for (std::uint64_t i = k; i < k_end; ++i) {
                    if (m[i] != o[i] && !visit(Change{base + i, o[i], m[i]})) return false;
                }
            }
        }
        c = c_end;
    }
    return true;
}

// MOD and ORI side by side, a buffer at a time in ascending order: only TARGET's copy is
// ever held whole. Images in memory and files take the same road.
class PairSource {
public:
    virtual ~PairSource() = default;
    // The next bytes of MOD and ORI: their count, 0 at the end. Valid until the next call.
    virtual std::size_t next(const std::uint8_t*& mod, const std::uint8_t*& ori) = 0;
    // Back to the start, for a second look after a failed verification.
    virtual void rewind() = 0;
    // `n` ORI bytes from `addr`, wherever the pass stands.
    virtual void ori_bytes(std::uint64_t addr, std::uint8_t* out, std::size_t n) = 0;
    // The error for a pair that read differently the second time. `mod_changed` says which
    // file the changes prove changed, where they prove it.
    [[nodiscard]] virtual FileError changed(std::optional<bool> mod_changed) const = 0;
};

class ImagePair : public PairSource {
public:
    ImagePair(const ByteImage& mod, const ByteImage& ori) : mod_(mod), ori_(ori) {}
    std::size_t next(const std::uint8_t*& mod, const std::uint8_t*& ori) override {
        const std::size_t n = std::min(pair_buffer_size, mod_.size() - pos_);
        mod = mod_.data() + pos_;
        ori = ori_.data() + pos_;
        pos_ += n;
        return n;
    }
    void rewind() override { pos_ = 0; }
    void ori_bytes(std::uint64_t addr, std::uint8_t* out, std::size_t n) override {
        std::memcpy(out, ori_.data() + addr, n);
    }
    [[nodiscard]] FileError changed(std::optional<bool>) const override {
        // Images in memory are const: reading them twice cannot differ.
        return FileError(FileError::Operation::read, "MOD/ORI", "changed in memory while being compared");
    }

private:
    const ByteImage& mod_;
    const ByteImage& ori_;
    std::size_t pos_ = 0;
};

class FilePair : public PairSource {
public:
    FilePair(InputFile& mod, InputFile& ori) : mod_(mod), ori_(ori) {}
    std::size_t next(const std::uint8_t*& mod, const std::uint8_t*& ori) override {
        if (mod_buffer_.empty()) {
            // Byte images: large ones are mapped for huge pages, so filling them costs few faults.
            mod_buffer_ = ByteImage(pair_buffer_size);
            ori_buffer_ = ByteImage(pair_buffer_size);
        }
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(pair_buffer_size, mod_.size() - pos_));
        mod_.read(mod_buffer_.data(), n);
        ori_.read(ori_buffer_.data(), n);
        pos_ += n;
        if (pos_ == mod_.size() && !ends_checked_) {
            // More bytes than the size taken at the start: the file is still being written.
            mod_.expect_end();
            ori_.expect_end();
            ends_checked_ = true;
        }
        mod = mod_buffer_.data();
        ori = ori_buffer_.data();
        return n;
    }
    void rewind() override {
        mod_.seek(0);
        ori_.seek(0);
        pos_ = 0;
        ends_checked_ = false;
    }
    void ori_bytes(std::uint64_t addr, std::uint8_t* out, std::size_t n) override {
        ori_.seek(addr);
        ori_.read(out, n);
    }
    [[nodiscard]] FileError changed(std::optional<bool> mod_changed) const override {
        const std::string reason = "file changed while being read: a second reading gave other changes";
        if (mod_changed) return (*mod_changed ? mod_ : ori_).fail(reason);
        // The changes alone cannot tell; the file system's record of a write can.
        const bool mod_touched = mod_.changed_since_open(), ori_touched = ori_.changed_since_open();
        if (mod_touched != ori_touched) return (mod_touched ? mod_ : ori_).fail(reason);
        return mod_.fail("MOD or ORI changed while being read: a second reading gave other changes");
    }

private:
    InputFile& mod_;
    InputFile& ori_;
    std::uint64_t pos_ = 0;
    bool ends_checked_ = false;
    ByteImage mod_buffer_;
    ByteImage ori_buffer_;
};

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

// The picture of the pair: 64 equal slices, each showing the worst of the addresses that
// lie in it, wholly or in part. Address a spans [a * 64 / len, (a + 1) * 64 / len) in
// slice units; in a pair shorter than 64 bytes one address spans several slices.
class Picture {
public:
    explicit Picture(std::uint64_t len) : len_(len) {}

    void mark(std::uint64_t addr, Cell cell) {
        __extension__ using wide = unsigned __int128;
        const auto first = static_cast<std::size_t>(wide{addr} * picture_cells / len_);
        const auto end = static_cast<std::size_t>((wide{addr + 1} * picture_cells + len_ - 1) / len_);
        for (std::size_t i = first; i < end; ++i) marks_[i] = std::max(marks_[i], cell);
    }
    [[nodiscard]] const std::array<Cell, picture_cells>& cells() const { return marks_; }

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
// bytes, and each window is indexed by its 8-byte keys at `step` consecutive offsets, so
// every occurrence of a window contains exactly one sampled position whose key is indexed.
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
        std::size_t range;
        std::uint64_t start;
        std::uint64_t len;
        std::array<std::uint8_t, window_len> bytes{};
        std::uint64_t run_at = 0;   // the indexed keys start here ...
        std::uint64_t run_len = 0;  // ... and are this many
        std::uint64_t found_at = 0;
        int found = 0;  // 0, 1, or 2 for "more than once" (or not distinctive after all)
    };
    // The longest run of distinct keys, none a repeated byte, capped at `max_step`.
    const auto distinctive_run = [](Window& w) {
        std::vector<std::uint64_t> keys;
        for (std::uint64_t k = 0; k + 8 <= w.len; ++k) keys.push_back(load64(w.bytes.data() + k));
        const auto uniform = [](std::uint64_t v) { return v == (v & 0xFF) * 0x0101010101010101ULL; };
        w.run_len = 0;
        for (std::uint64_t a = 0; a < keys.size(); ++a) {
            std::uint64_t b = a;
            while (b < keys.size() && b - a < max_step && !uniform(keys[b]) &&
                   std::find(keys.begin() + static_cast<std::ptrdiff_t>(a), keys.begin() + static_cast<std::ptrdiff_t>(b),
                             keys[b]) == keys.begin() + static_cast<std::ptrdiff_t>(b)) {
                ++b;
            }
            if (b - a > w.run_len) w.run_at = a, w.run_len = b - a;
        }
    };

    std::vector<Window> windows;
    std::uint64_t step = max_step;
    for (std::size_t r = 0; r < ranges.size(); ++r) {
        if (ranges[r].kind != ChangeRange::Kind::other) continue;
        for (const std::uint64_t margin : margins) {
            const std::uint64_t start = ranges[r].pair_addr >= margin ? ranges[r].pair_addr - margin : 0;
            const std::uint64_t end = std::min<std::uint64_t>(len_pair, start + window_len);
            if (end - start < min_len) break;
            Window w{r, start, end - start};
            pair.ori_bytes(start, w.bytes.data(), static_cast<std::size_t>(w.len));
            distinctive_run(w);
            if (w.run_len < min_run) continue;
            windows.push_back(w);
            step = std::min(step, w.run_len);
            break;
        }
    }
    if (windows.empty() || target.size() < min_len) return;

    struct Key {
        std::uint64_t value;
        std::uint32_t window;
        std::uint32_t at;
        bool operator<(const Key& o) const { return value < o.value; }
    };
    std::vector<Key> keys;
    for (std::uint32_t i = 0; i < windows.size(); ++i) {
        for (std::uint64_t k = windows[i].run_at; k < windows[i].run_at + step; ++k) {
            keys.push_back(Key{load64(windows[i].bytes.data() + k), i, static_cast<std::uint32_t>(k)});
        }
    }
    std::sort(keys.begin(), keys.end());
    // A key shared by many windows: they are alike (repeated tables) and none can be placed.
    for (auto lo = keys.begin(); lo != keys.end();) {
        const auto hi = std::upper_bound(lo, keys.end(), *lo);
        if (static_cast<std::size_t>(hi - lo) > max_windows_per_key) {
            for (auto it = lo; it != hi; ++it) windows[it->window].found = 2;
        }
        lo = hi;
    }
    std::erase_if(keys, [&](const Key& k) { return windows[k.window].found > 1; });
    if (keys.empty()) return;

    constexpr unsigned filter_bits = 20;
    std::vector<std::uint64_t> filter(std::size_t{1} << (filter_bits - 6));
    const auto slot = [](std::uint64_t v) { return (v * 0x9E3779B97F4A7C15ULL) >> (64 - filter_bits); };
    for (const Key& k : keys) {
        const std::uint64_t s = slot(k.value);
        filter[s >> 6] |= std::uint64_t{1} << (s & 63);
    }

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
            if (q + w.len > len_tgt || std::memcmp(t + q, w.bytes.data(), w.len) != 0) continue;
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

// What TARGET holds at each change from the first disagreement on, gathered in the same
// pass that found it.
class MismatchScan {
public:
    MismatchScan(std::uint64_t len_pair, std::int64_t offset)
        : picture_(len_pair), ranges_(offset), shift_(static_cast<std::uint64_t>(offset)) {}

    void classify(const Change& change, const ByteImage& target) {
        const std::uint64_t tgt_addr = change.addr + shift_;
        const bool inside = tgt_addr < target.size();
        if (inside && target[tgt_addr] == change.ori_val) {
            agreed(change.addr);
        } else if (inside && target[tgt_addr] == change.new_val) {
            ++report_.already_mod;
            picture_.mark(change.addr, Cell::already_mod);
            ranges_.add(change.addr, ChangeRange::Kind::already_mod);
        } else {
            ++report_.other;
            picture_.mark(change.addr, Cell::other);
            ranges_.add(change.addr, ChangeRange::Kind::other);
        }
    }
    void agreed(std::uint64_t addr) {
        ++report_.agree;
        picture_.mark(addr, Cell::agrees);
    }
    MismatchReport finish() {
        std::tie(report_.ranges, report_.total_ranges) = ranges_.finish();
        report_.cells = picture_.cells();
        return std::move(report_);
    }

private:
    MismatchReport report_;
    Picture picture_;
    RangeCollector ranges_;
    std::uint64_t shift_;
};

// Changes written before a disagreement was found, so that TARGET's copy can be put back
// as it was read. Kept up to a bound (a few MiB); past it, the pair is read again up to
// the disagreement instead.
class UndoLog {
public:
    static constexpr std::size_t capacity = std::size_t{1} << 18;
    void add(std::uint64_t tgt_addr, std::uint8_t old) {
        if (addrs_.size() == capacity) {
            complete_ = false;
            return;
        }
        addrs_.push_back(tgt_addr);
        old_.push_back(old);
    }
    [[nodiscard]] bool complete() const { return complete_; }
    template <class Visit>
    void for_each(Visit&& visit) const {
        for (std::size_t i = 0; i < addrs_.size(); ++i) visit(addrs_[i], old_[i]);
    }

private:
    std::vector<std::uint64_t> addrs_;
    std::vector<std::uint8_t> old_;
    bool complete_ = true;
};

// The changes written before a disagreement, in brief, for checking a second reading of
// the pair: their number and a fingerprint of their places and ORI bytes. The MOD bytes
// need none: TARGET's copy holds them at the places written. A sum with one multiply, so
// that no change waits for the one before it: a dense transfer writes tens of millions.
struct WriteDigest {
    std::uint64_t count = 0;
    std::uint64_t ori = 0;
    void add(const Change& c) { ori += (c.addr + 1) * (c.ori_val + 0x9E3779B97F4A7C15ULL); }
    bool operator==(const WriteDigest&) const = default;
};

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

// The whole transfer, given the pair as a source and TARGET's copy.
TransferResult transfer(PairSource& pair, std::uint64_t len_mod, std::uint64_t len_ori, ByteImage target,
                        MessageBoxes& boxes) {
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

    // One pass over the pair, in ascending order. Below the cut any change is refused, and
    // it comes before every comparison with TARGET, so the lowest one is the one named.
    // From the cut on, each change is verified and written at once: should a later one
    // fail, the copy is put back as it was read before anything looks at it, so the
    // outcome is as if everything had been verified before anything was written.
    const std::uint64_t cut = alignment->cut;
    const auto shift = static_cast<std::uint64_t>(alignment->offset);
    TransferResult r;
    RangeCollector written(alignment->offset);
    UndoLog undo;
    WriteDigest digest;
    std::optional<MismatchScan> scan;  // from the first disagreement on
    std::optional<std::uint64_t> failed_at;
    std::uint64_t base = 0;
    const std::uint8_t *m = nullptr, *o = nullptr;
    while (const std::size_t n = pair.next(m, o)) {
        const std::uint64_t end = base + n;
        if (base < cut) {
            std::optional<std::uint64_t> below;
            for_each_change(m, o, base, base, std::min(cut, end), [&](const Change& change) {
                below = change.addr;
                return false;
            });
            if (below) {
                boxes.show_error("Unsupported change location",
                                 "Change at " + fmt_hex(*below) + " lies outside the END segment\n(must be \u2265 " +
                                     fmt_hex(cut) + ").\n\nTransfer manually in WinOLS.");
                return result(TransferStatus::failed);
            }
        }
        std::uint64_t from = std::max(base, cut);
        if (!failed_at && from < end) {
            for_each_change(m, o, base, from, end, [&](const Change& change) {
                const std::uint64_t tgt_addr = change.addr + shift;
                if (tgt_addr >= len_tgt || target[tgt_addr] != change.ori_val) {
                    failed_at = change.addr;
                    return false;
                }
                target[tgt_addr] = change.new_val;
                undo.add(tgt_addr, change.ori_val);
                digest.add(change);
                ++r.count;
                written.add(change.addr, ChangeRange::Kind::written);
                return true;
            });
            if (failed_at) {
                scan.emplace(len_mod, alignment->offset);
                from = *failed_at;
            }
        }
        // After a disagreement the pass goes on to the end, to tell the user the whole story.
        if (failed_at && from < end) {
            for_each_change(m, o, base, from, end, [&](const Change& change) {
                scan->classify(change, target);
                return true;
            });
        }
        base = end;
    }

    if (failed_at) {
        // Every change before the disagreement held the ORI byte and got the MOD byte:
        // put the ORI byte back, so the copy is exactly as it was read.
        digest.count = r.count;
        if (undo.complete()) {
            undo.for_each([&](std::uint64_t tgt_addr, std::uint8_t old) {
                target[tgt_addr] = old;
                scan->agreed(tgt_addr - shift);
            });
        } else {
            // Past the log's bound the pair is read again up to the disagreement. It must give
            // exactly the changes written: a file saved again meanwhile would otherwise leave
            // MOD bytes in the copy and wrong counts in the report.
            WriteDigest again;
            bool other_mod_bytes = false;
            pair.rewind();
            base = 0;
            while (base < *failed_at && again.count <= digest.count) {
                const std::size_t n = pair.next(m, o);
                if (n == 0) break;
                const std::uint64_t from = std::max(base, cut), end = std::min(base + n, *failed_at);
                if (from < end) {
                    for_each_change(m, o, base, from, end, [&](const Change& change) {
                        again.add(change);
                        if (++again.count > digest.count) return false;
                        std::uint8_t& byte = target[change.addr + shift];
                        if (byte != change.new_val) {
                            other_mod_bytes = true;  // not the byte written here, or not written here
                            return true;
                        }
                        byte = change.ori_val;
                        scan->agreed(change.addr);
                        return true;
                    });
                }
                base += n;
            }
            if (again != digest || other_mod_bytes) {
                // The same number of changes with the same places and ORI bytes: MOD changed;
                // all MOD bytes as written: ORI changed. Otherwise the changes cannot tell.
                const bool same_ori = again == digest;
                const bool same_mod = !other_mod_bytes && again.count == digest.count;
                throw pair.changed(same_ori ? std::optional<bool>(true)
                                   : same_mod ? std::optional<bool>(false)
                                              : std::nullopt);
            }
        }
        r = result(TransferStatus::failed);
        r.mismatch = scan->finish();
        find_shifts(pair, len_mod, target, alignment->offset, r.mismatch->ranges);
        return r;
    }
    std::tie(r.written, r.written_total) = written.finish();
    r.status = TransferStatus::applied;
    r.patched = std::move(target);
    return r;
}

}  // namespace

TransferResult transfer_images(const ByteImage& mod, const ByteImage& ori, ByteImage target, MessageBoxes& boxes) {
    ImagePair pair(mod, ori);
    return transfer(pair, mod.size(), ori.size(), std::move(target), boxes);
}

TransferResult analyse_and_patch(const std::filesystem::path& mod_path, const std::filesystem::path& ori_path,
                                 const std::filesystem::path& target_path, MessageBoxes& boxes) {
    // Opened in the order MOD, ORI, TARGET; only TARGET is read whole, into its copy.
    InputFile mod(mod_path);
    InputFile ori(ori_path);
    ByteImage target = load_bytes(target_path);
    FilePair pair(mod, ori);
    return transfer(pair, mod.size(), ori.size(), std::move(target), boxes);
}

}  // namespace ori
