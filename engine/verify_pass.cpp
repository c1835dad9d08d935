#include "verify_pass.h"

#include <algorithm>
#include <tuple>

#include "changes.h"
#include "mismatch_scan.h"

namespace ori {

namespace {

// Changes written before a disagreement was found, so that TARGET's copy can be put back
// as it was read. Kept up to a bound (a few MiB); past it, the pair is read again up to
// the disagreement instead.
class UndoLog {
public:
    explicit UndoLog(std::size_t capacity) : capacity_(capacity) {}
    void add(std::uint64_t tgt_addr, std::uint8_t old) {
        if (addrs_.size() == capacity_) {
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
    std::size_t capacity_;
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

// Where TARGET differs from ORI, compared before the changes are written into it. At the
// changed places the two agree, or the pass fails; so what it finds lies elsewhere.
class DifferenceCount {
public:
    static constexpr std::size_t kept_first = 5;

    // `n` ORI bytes `o` beside TARGET's bytes from `tgt_addr`; each differing TARGET address
    // to `differs` too.
    template <class Differs>
    void compare(const std::uint8_t* o, const ByteImage& target, std::uint64_t tgt_addr, std::uint64_t n,
                 Differs&& differs) {
        if (n == 0) return;
        if (d_.compared == 0) d_.tgt_from = tgt_addr;
        d_.compared += n;
        for_each_change(target.data() + tgt_addr, o, tgt_addr, tgt_addr, tgt_addr + n, [&](const Change& c) {
            ++d_.bytes;
            differs(c.addr);
            if (!(d_.bytes > 1 && c.addr == last_ + 1)) {
                ++d_.ranges;
                if (d_.first.size() < kept_first) d_.first.push_back(c.addr);
            }
            last_ = c.addr;
            return true;
        });
    }
    TargetDifferences finish() { return std::move(d_); }

private:
    TargetDifferences d_;
    std::uint64_t last_ = 0;
};

}  // namespace

PassOutcome verify_and_write(PairSource& pair, std::uint64_t len_pair, const Alignment& alignment,
                             ByteImage& target, bool report, std::size_t undo_capacity,
                             SurroundingsCheck* surroundings) {
    // Below the cut any change is refused, and it comes before every comparison with
    // TARGET, so the lowest one is the one named.
    const std::uint64_t cut = alignment.cut;
    const auto shift = static_cast<std::uint64_t>(alignment.offset);
    const std::uint64_t len_tgt = target.size();
    PassOutcome out;
    RangeCollector written(alignment.offset);
    UndoLog undo(undo_capacity);
    WriteDigest digest;
    DifferenceCount differences;
    std::optional<MismatchScan> scan;  // from the first disagreement on
    std::optional<std::uint64_t> failed_at;
    std::uint64_t base = 0;
    const std::uint8_t *m = nullptr, *o = nullptr;
    // Pair addresses below this one lie in TARGET.
    const std::int64_t inside_end = static_cast<std::int64_t>(len_tgt) - alignment.offset;
    const std::uint64_t tgt_side_end = inside_end > 0 ? static_cast<std::uint64_t>(inside_end) : 0;
    while (const std::size_t n = pair.next(m, o)) {
        const std::uint64_t end = base + n;
        if (base < cut) {
            std::optional<std::uint64_t> below;
            for_each_change(m, o, base, base, std::min(cut, end), [&](const Change& change) {
                below = change.addr;
                return false;
            });
            if (below) {
                out.end = PassOutcome::End::below_cut;
                out.below_cut_addr = *below;
                return out;
            }
        }
        std::uint64_t from = std::max(base, cut);
        if (!failed_at && from < end) {
            // A slice at a time: the part that lies in TARGET compared before anything in it
            // is written, then its changes, so that the surroundings check holds a slice's
            // differences only.
            const std::uint64_t side_end = std::min(end, tgt_side_end);
            for (std::uint64_t slice = from; slice < end && !failed_at;) {
                const std::uint64_t slice_end = std::min(end, slice + SurroundingsCheck::slice);
                const std::uint64_t compare_end = std::min(slice_end, side_end);
                if (slice < compare_end && surroundings) {
                    surroundings->comparing(slice, compare_end);
                    differences.compare(o + (slice - base), target, slice + shift, compare_end - slice,
                                        [&](std::uint64_t t) { surroundings->differs(t - shift); });
                    surroundings->compared(compare_end);
                } else if (slice < compare_end) {
                    differences.compare(o + (slice - base), target, slice + shift, compare_end - slice,
                                        [](std::uint64_t) {});
                }
                for_each_change(m, o, base, slice, slice_end, [&](const Change& change) {
                    const std::uint64_t tgt_addr = change.addr + shift;
                    if (tgt_addr >= len_tgt || target[tgt_addr] != change.ori_val) {
                        failed_at = change.addr;
                        return false;
                    }
                    target[tgt_addr] = change.new_val;
                    if (surroundings) surroundings->change(change.addr);
                    undo.add(tgt_addr, change.ori_val);
                    digest.add(change);
                    ++out.count;
                    written.add(change.addr, ChangeRange::Kind::written);
                    return true;
                });
                slice = slice_end;
            }
            if (failed_at) {
                if (!report) break;
                scan.emplace(len_pair, alignment.offset);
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

    bool moved = false;
    if (!failed_at && surroundings) {
        surroundings->finish();
        if (surroundings->failed()) {
            moved = true;
            // Every change written is put back, as for a disagreement past the last one.
            out.moved = surroundings->moved();
            failed_at = len_pair;
        }
    }
    if (!failed_at) {
        std::tie(out.written, out.written_total) = written.finish();
        out.target_vs_ori = differences.finish();
        out.target_vs_ori.tgt_len = len_tgt;
        out.target_vs_ori.ori_len = len_pair;
        return out;
    }

    // Every change before the disagreement held the ORI byte and got the MOD byte: put
    // the ORI byte back, so the copy is exactly as it was read.
    out.end = moved ? PassOutcome::End::moved : PassOutcome::End::mismatch;
    digest.count = out.count;
    if (undo.complete()) {
        undo.for_each([&](std::uint64_t tgt_addr, std::uint8_t old) {
            target[tgt_addr] = old;
            if (scan) scan->agreed(tgt_addr - shift);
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
                    if (scan) scan->agreed(change.addr);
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
    out.count = 0;
    if (scan) out.mismatch = scan->finish();
    return out;
}

}  // namespace ori
