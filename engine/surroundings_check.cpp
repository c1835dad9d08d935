#include "surroundings_check.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <utility>

#include "placement/context_count.h"

namespace ori {

namespace {

// A change's left side was compared at most a slice and `far_reach` before it; a closed range
// waits at most a slice for its right side: two slices and both sides suffice.
constexpr std::uint64_t ring_bits = std::bit_ceil(2 * SurroundingsCheck::slice + 4 * SurroundingsCheck::far_reach);

}  // namespace

SurroundingsCheck::SurroundingsCheck(std::uint64_t lo, std::uint64_t hi, bool exact_next)
    : lo_(lo), hi_(hi), exact_next_(exact_next), mask_(ring_bits - 1), bits_(ring_bits / 64), compared_(lo) {}

void SurroundingsCheck::comparing(std::uint64_t from, std::uint64_t to) {
    // Every change below `from` has been seen: a range no later change can join waits for
    // its right side from now on, while the ring still holds it.
    if (open_ && open_->end + join_gap <= from) close();
    // The ring's bits for these addresses still hold older ones: cleared first.
    for (std::uint64_t a = from; a < to;) {
        if ((a & 63) == 0 && a + 64 <= to) {
            bits_[(a & mask_) >> 6] = 0;
            a += 64;
        } else {
            bits_[(a & mask_) >> 6] &= ~(std::uint64_t{1} << (a & 63));
            ++a;
        }
    }
}

std::uint64_t SurroundingsCheck::count(std::uint64_t from, std::uint64_t to) const {
    std::uint64_t n = 0;
    for (std::uint64_t a = from; a < to;) {
        const std::uint64_t word = bits_[(a & mask_) >> 6];
        const std::uint64_t upto = std::min(to, (a | 63) + 1);
        const std::uint64_t width = upto - a;
        const std::uint64_t part = width == 64 ? word : (word >> (a & 63)) & ((std::uint64_t{1} << width) - 1);
        n += static_cast<std::uint64_t>(std::popcount(part));
        a = upto;
    }
    return n;
}

bool SurroundingsCheck::any(std::uint64_t from, std::uint64_t to) const {
    if (from >= to) return false;
    const auto part = [&](std::uint64_t a, std::uint64_t b) {  // within one word
        const std::uint64_t width = b - a;
        const std::uint64_t word = bits_[(a & mask_) >> 6] >> (a & 63);
        return (width == 64 ? word : word & ((std::uint64_t{1} << width) - 1)) != 0;
    };
    const std::uint64_t first_end = std::min(to, (from | 63) + 1);
    if (part(from, first_end)) return true;
    // Whole words between: or-ed together, the ring's index wrapping.
    std::uint64_t a = first_end, seen = 0;
    for (; a + 64 <= to; a += 64) seen |= bits_[(a & mask_) >> 6];
    return seen != 0 || (a < to && part(a, to));
}

void SurroundingsCheck::compared(std::uint64_t to) {
    compared_ = std::max(compared_, std::min(to, hi_));
    while (!waiting_.empty() && compared_ >= std::min(hi_, waiting_.front().end + far_reach)) {
        settle(waiting_.front());
        waiting_.pop_front();
    }
}

void SurroundingsCheck::change(std::uint64_t addr) {
    if (open_ && addr < open_->end + join_gap) {
        // Bytes between its changes count as next to one; counted while still in the ring.
        open_->near_diff += count(open_->end, addr);
        open_->end = addr + 1;
        return;
    }
    close();
    Open r;
    r.start = addr;
    r.end = addr + 1;
    const std::uint64_t from = addr - std::min(addr - lo_, reach);
    r.left_len = addr - from;
    r.left_diff = count(from, addr);
    r.near_diff = count(addr - std::min(addr - lo_, near), addr);
    r.left_far_diff = any(addr - std::min(addr - lo_, far_reach), addr);
    open_ = r;
}

void SurroundingsCheck::close() {
    if (!open_) return;
    waiting_.push_back(*open_);
    open_.reset();
    compared(compared_);
}

void SurroundingsCheck::finish() {
    close();
    compared(hi_);
}

void SurroundingsCheck::settle(const Open& r) {
    const std::uint64_t right_end = std::min(hi_, r.end + reach);
    const std::uint64_t right_len = right_end > r.end ? right_end - r.end : 0;
    const std::uint64_t diff = r.left_diff + count(r.end, r.end + right_len);
    const std::uint64_t compared = r.left_len + right_len;
    const std::uint64_t near_diff = r.near_diff + count(r.end, std::min(right_end, r.end + near));
    // Too little around it to tell (a change at the very edge of a tiny file) says nothing.
    if (compared >= least_compared && 4 * diff > compared) {
        if (!moved_) moved_ = MovedSurroundings{r.start, r.end - r.start, compared - diff, compared, std::nullopt, 0, std::nullopt, 0, 0};
        ++moved_->ranges;
        return;
    }
    if (near_diff > 0 && exact_next_ && !failed_at_) failed_at_ = r.start;
    // Any difference around it: its surroundings may lie elsewhere (records shifted by one
    // differ only in a byte each, and perhaps not next to the change).
    if (diff > 0 || near_diff > 0) {
        if (near_.size() < placement_max_ranges) near_.push_back(Near{r.start, r.end});
        return;
    }
    if ((r.left_far_diff || any(r.end, std::min(hi_, r.end + far_reach))) && far_.size() < placement_max_ranges)
        far_.push_back(Near{r.start, r.end});
}

}  // namespace ori

namespace ori {

std::optional<MovedSurroundings> surroundings_elsewhere(PairSource& pair, std::uint64_t len_pair,
                                                        const std::vector<SurroundingsCheck::Near>& near,
                                                        const ByteImage& target, std::int64_t offset) {
    // Around each range's first change, the change included: 32 bytes on each side, and
    // `reach` on each side (records alike but for a byte far from the change tell apart only so).
    constexpr std::uint64_t sides[] = {32, SurroundingsCheck::reach};
    std::vector<std::uint8_t> bytes;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;  // [from, to) of ORI per context
    std::vector<std::size_t> owner;                              // the range of each
    for (std::size_t i = 0; i < near.size(); ++i) {
        for (const std::uint64_t side : sides) {
            const std::uint64_t start = near[i].start;
            spans.emplace_back(start - std::min(start, side), std::min(len_pair, start + side + 1));
            owner.push_back(i);
        }
    }
    std::vector<std::size_t> at(spans.size());
    for (std::size_t i = 0; i < spans.size(); ++i) {
        at[i] = bytes.size();
        bytes.resize(bytes.size() + (spans[i].second - spans[i].first));
    }
    ContextIndex index;
    std::vector<std::optional<std::uint32_t>> ids(spans.size());
    for (std::size_t i = 0; i < spans.size(); ++i) {
        pair.ori_bytes(spans[i].first, bytes.data() + at[i], static_cast<std::size_t>(spans[i].second - spans[i].first));
        ids[i] = index.add(bytes.data() + at[i], spans[i].second - spans[i].first);
        pair.meter().add(0);  // a stop is heard between reads
    }
    index.build();
    using Seen = ContextCounter::Seen;
    ContextCounter in_target(index, target.size());
    in_target.look_whole(target.data(), pair.meter());
    // Found once in TARGET, away from its own place (where TARGET differs around it, an
    // occurrence there is only of the part that agrees).
    const auto shift_of = [&](std::size_t i) {
        return static_cast<std::int64_t>(in_target.at(*ids[i])) - (static_cast<std::int64_t>(spans[i].first) + offset);
    };
    const auto found = [&](std::size_t i) {
        return ids[i] && !index.alike(*ids[i]) && in_target.seen(*ids[i]) == Seen::once && shift_of(i) != 0;
    };
    bool any = false;
    for (std::size_t i = 0; i < spans.size() && !any; ++i) any = found(i);
    if (!any) return std::nullopt;

    ContextCounter in_ori(index, len_pair);
    ori_keys_pass(
        pair,
        [&](const std::uint8_t* text, std::uint64_t text_base, std::uint64_t text_end, std::uint64_t from,
            std::uint64_t to) { in_ori.look(text, text_base, text_end, from, to); },
        [](const std::uint8_t*, std::uint64_t, std::uint64_t) {});
    in_ori.finish([&](std::uint64_t a, std::uint8_t* out, std::size_t n) {
        pair.ori_bytes(a, out, n);
        pair.meter().add(0);
    });
    std::optional<MovedSurroundings> moved;
    std::optional<std::size_t> counted;  // the range counted last
    for (std::size_t i = 0; i < spans.size(); ++i) {
        if (!found(i)) continue;
        if (in_ori.seen(*ids[i]) == Seen::none) throw pair.changed(false);  // its own bytes are gone
        if (in_ori.seen(*ids[i]) != Seen::once) continue;
        const std::int64_t shift = shift_of(i);
        if (counted == owner[i]) continue;  // said already
        const SurroundingsCheck::Near& r = near[owner[i]];
        if (!moved) moved = MovedSurroundings{r.start, r.end - r.start, 0, 0, shift, 0, std::nullopt, 0, 0};
        ++moved->ranges;
        counted = owner[i];
    }
    return moved;
}

namespace {

// How far a stretch of agreement is followed on each side, and how far away its other place
// may lie: records up to this long moved by one record are told.
constexpr std::uint64_t run_reach = 8192, shift_reach = 4096;
// The bytes looked for nearby: the first `probe` on each side of the change, within
// `probe_reach` of it, that are not mostly one byte.
constexpr std::uint64_t probe = 16, probe_reach = 256;
// Distances tried for one change at most (periodic data offers many), the nearest first.
constexpr std::size_t most_shifts = 64;

// ORI's bytes around one change against TARGET at any distance.
class AroundChange {
public:
    // ORI's bytes within `reach` of the change: probe_reach + probe for shifts() alone, run_reach for all.
    AroundChange(PairSource& pair, std::uint64_t len_pair, std::uint64_t change, const ByteImage& target,
                 std::int64_t offset, std::uint64_t reach)
        : from_(change - std::min(change, reach)), c_(change - from_), target_(target),
          at_(static_cast<std::int64_t>(change) + offset) {
        const std::uint64_t to = std::min(len_pair, change + reach + 1);
        bytes_.resize(to - from_);
        pair.ori_bytes(from_, bytes_.data(), bytes_.size());
    }

    // The bytes before and after the change that TARGET holds unbroken `d` further on than
    // the address written; the change's own byte is not asked.
    struct Run {
        std::uint64_t left = 0, right = 0;
        [[nodiscard]] std::uint64_t length() const { return left + right; }
    };
    [[nodiscard]] Run run(std::int64_t d) const {
        const std::int64_t t = at_ + d;
        Run r;
        while (r.left < c_ && agrees(c_ - r.left - 1, t - static_cast<std::int64_t>(r.left) - 1)) ++r.left;
        while (c_ + r.right + 1 < bytes_.size() && agrees(c_ + r.right + 1, t + static_cast<std::int64_t>(r.right) + 1))
            ++r.right;
        return r;
    }

    // Whether the stretch at `d` holds TARGET bytes that differ from ORI at the address
    // written: the data at that distance explains the differences there.
    [[nodiscard]] bool explains(std::int64_t d, const Run& there) const {
        const std::int64_t lo = at_ + d - static_cast<std::int64_t>(there.left);
        const std::int64_t hi = at_ + d + static_cast<std::int64_t>(there.right);
        for (std::int64_t t = lo; t <= hi; ++t) {
            const std::int64_t i = static_cast<std::int64_t>(c_) + (t - at_);
            if (t == at_ + d || i < 0 || i >= static_cast<std::int64_t>(bytes_.size())) continue;
            if (!agrees(static_cast<std::uint64_t>(i), t)) return true;
        }
        return false;
    }

    // Whether TARGET's bytes in the stretch `here` agree with ORI at `d` too: the agreement at
    // the address written is what a move by `d` through repeated data leaves behind.
    [[nodiscard]] bool covers(const Run& here, std::int64_t d) const {
        for (std::int64_t t = at_ - static_cast<std::int64_t>(here.left); t <= at_ + static_cast<std::int64_t>(here.right); ++t) {
            const std::int64_t i = static_cast<std::int64_t>(c_) + (t - at_) - d;
            if (t == at_ || t == at_ + d) continue;
            if (i < 0 || i >= static_cast<std::int64_t>(bytes_.size()) || !agrees(static_cast<std::uint64_t>(i), t)) return false;
        }
        return true;
    }

    // Distances other than 0, within shift_reach, where TARGET holds `probe` ORI bytes near
    // the change, one stretch on each side; the nearest `most_shifts` of them.
    [[nodiscard]] std::vector<std::int64_t> shifts() const {
        std::vector<std::int64_t> found;
        const auto size = static_cast<std::int64_t>(target_.size());
        const auto look = [&](std::uint64_t from) {
            const std::uint8_t* p = bytes_.data() + from;
            const std::int64_t base = at_ + (static_cast<std::int64_t>(from) - static_cast<std::int64_t>(c_));
            const std::int64_t lo = std::max<std::int64_t>(0, base - static_cast<std::int64_t>(shift_reach));
            const std::int64_t hi = std::min<std::int64_t>(size - static_cast<std::int64_t>(probe),
                                                           base + static_cast<std::int64_t>(shift_reach));
            if (hi < lo) return;
            const std::boyer_moore_horspool_searcher searcher(p, p + probe);
            const std::uint8_t* end = target_.data() + hi + static_cast<std::int64_t>(probe);
            for (const std::uint8_t* t = target_.data() + lo;;) {
                t = std::search(t, end, searcher);
                if (t == end) break;
                const std::int64_t q = t - target_.data();
                if (q != base) found.push_back(q - base);
                ++t;
            }
        };
        // Mostly one byte (erased flash, zeros, a flat stretch of a map) would be found
        // everywhere and prove nothing: the nearest stretch that is not.
        const auto distinctive = [&](std::uint64_t from) {
            std::array<bool, 256> seen{};
            std::uint64_t distinct = 0;
            for (std::uint64_t i = 0; i < probe; ++i) distinct += !std::exchange(seen[bytes_[from + i]], true);
            return distinct >= 4;
        };
        for (std::uint64_t k = 0; k + probe <= probe_reach && k + probe <= c_; k += 8) {
            if (distinctive(c_ - probe - k)) {
                look(c_ - probe - k);
                break;
            }
        }
        for (std::uint64_t k = 0; k + probe <= probe_reach && c_ + 1 + k + probe <= bytes_.size(); k += 8) {
            if (distinctive(c_ + 1 + k)) {
                look(c_ + 1 + k);
                break;
            }
        }
        std::sort(found.begin(), found.end(), [](std::int64_t a, std::int64_t b) {
            return std::abs(a) < std::abs(b) || (std::abs(a) == std::abs(b) && a < b);
        });
        found.erase(std::unique(found.begin(), found.end()), found.end());
        if (found.size() > most_shifts) found.resize(most_shifts);
        return found;
    }

private:
    [[nodiscard]] bool agrees(std::uint64_t i, std::int64_t t) const {
        return t >= 0 && t < static_cast<std::int64_t>(target_.size()) && target_[static_cast<std::size_t>(t)] == bytes_[i];
    }

    std::uint64_t from_, c_;
    const ByteImage& target_;
    std::int64_t at_;
    std::vector<std::uint8_t> bytes_;
};

}  // namespace

std::optional<MovedSurroundings> surroundings_shifted(PairSource& pair, std::uint64_t len_pair,
                                                      const std::vector<SurroundingsCheck::Near>& near,
                                                      const ByteImage& target, std::int64_t offset) {
    std::optional<MovedSurroundings> moved;
    for (const SurroundingsCheck::Near& r : near) {
        // Most changes' nearby bytes lie nowhere else near: told from the few bytes around.
        const std::vector<std::int64_t> shifts =
            AroundChange(pair, len_pair, r.start, target, offset, probe_reach + probe).shifts();
        pair.meter().add(0);  // a stop is heard between ranges
        if (shifts.empty()) continue;
        const AroundChange around(pair, len_pair, r.start, target, offset, run_reach);
        const AroundChange::Run here = around.run(0);
        // Clearly longer elsewhere: half as long again, and 64 bytes more at least.
        const std::uint64_t beat = here.length() + std::max<std::uint64_t>(64, here.length() / 2);
        for (const std::int64_t d : shifts) {
            const AroundChange::Run there = around.run(d);
            // The stretch there must hold bytes of TARGET that differ here: ORI's data at that
            // distance, not the next copy of a repeated map, which agrees as well at every
            // copy and says nothing (the customer's edit beside the change in one copy). Not
            // much longer suffices where everything that agrees here agrees there too: maps
            // moved by one copy agree here only through their repetition.
            if (there.length() <= here.length() + 64 || !around.explains(d, there)) continue;
            if (there.length() <= beat && !around.covers(here, d)) continue;
            if (!moved)
                moved = MovedSurroundings{r.start, r.end - r.start, 0, 0, std::nullopt, 0, d, here.length(), there.length()};
            ++moved->ranges;
            break;
        }
    }
    return moved;
}

}  // namespace ori
