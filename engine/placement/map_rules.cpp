#include "map_rules.h"

#include <algorithm>

#include "fill_split.h"

namespace ori {

SurroundingsAt::SurroundingsAt(PairSource& pair, std::uint64_t len_pair, std::uint64_t start, std::uint64_t end)
    : from_(start > reach ? start - reach : 0), start_(start), end_(end) {
    const std::uint64_t to = std::min(len_pair, end + reach);
    bytes_.resize(to - from_);
    pair.ori_bytes(from_, bytes_.data(), bytes_.size());
    // The window is split whole, the range included, so that a run crossing the range's edge is
    // measured at full length. A run cut by the window's own edge to under 16 bytes counts as
    // data.
    FillSplit split(from_);
    split.buffer(bytes_.data(), from_, to, true, [&](std::uint64_t a, std::uint64_t b) {
        // The range itself is not its surroundings.
        if (a < start_) data_.emplace_back(a, std::min(b, start_));
        if (b > end_) data_.emplace_back(std::max(a, end_), b);
    });
}

SurroundingsAt::Sides SurroundingsAt::at(std::int64_t shift, const ByteImage& target) const {
    return near(shift, target, reach);
}

SurroundingsAt::Sides SurroundingsAt::near(std::int64_t shift, const ByteImage& target, std::uint64_t within) const {
    Sides s;
    const auto size = static_cast<std::int64_t>(target.size());
    const std::uint64_t from = start_ > within ? start_ - within : 0, to = end_ + within;
    for (auto [a, b] : data_) {
        a = std::max(a, from);
        b = std::min(b, to);
        if (a >= b) continue;
        // No stretch straddles the range, as the constructor cut them at its edges, so the start
        // alone tells the side.
        const std::size_t side = a < start_ ? 0 : 1;
        // Counted before clipping to TARGET, so data that would fall outside it weighs as
        // disagreement. At shift -200, a stretch [100, 300) adds 200 here, but only its last 100
        // bytes can agree.
        s.data[side] += b - a;
        // Only the part that lies inside TARGET can agree.
        const std::int64_t lo = std::max<std::int64_t>(static_cast<std::int64_t>(a), -shift);
        const std::int64_t hi = std::min<std::int64_t>(static_cast<std::int64_t>(b), size - shift);
        for (std::int64_t i = lo; i < hi; ++i) {
            s.agree[side] += target[static_cast<std::size_t>(i + shift)] == bytes_[static_cast<std::size_t>(i) - from_];
        }
    }
    return s;
}

SurroundingsAt::Sides SurroundingsAt::at_both(std::int64_t shift, std::int64_t other, const ByteImage& target) const {
    Sides s;
    const auto size = static_cast<std::int64_t>(target.size());
    for (const auto& [a, b] : data_) {
        const std::size_t side = a < start_ ? 0 : 1;
        s.data[side] += b - a;
        const std::int64_t lo = std::max({static_cast<std::int64_t>(a), -shift, -other});
        const std::int64_t hi = std::min({static_cast<std::int64_t>(b), size - shift, size - other});
        for (std::int64_t i = lo; i < hi; ++i) {
            const std::uint8_t o = bytes_[static_cast<std::size_t>(i) - from_];
            s.agree[side] += target[static_cast<std::size_t>(i + shift)] == o && target[static_cast<std::size_t>(i + other)] == o;
        }
    }
    return s;
}

bool SurroundingsAt::lie_at(std::int64_t shift, const ByteImage& target) const {
    const Sides s = at(shift, target);
    bool any = false;
    for (std::size_t side = 0; side < 2; ++side) {
        if (s.data[side] < 64) continue;  // too little data on this side to say anything alone
        // With 400 data bytes on a side, 100 agreeing pass and 99 do not; one failing side settles
        // it, however well the other agrees.
        if (4 * s.agree[side] < s.data[side]) return false;
        any = true;
    }
    if (any) return true;
    // A little data in fill (a short table in erased flash): both sides together.
    const std::uint64_t data = s.data[0] + s.data[1];
    return data >= 16 && 4 * s.agreeing() >= data;
}

std::optional<UnplacedRange::Why> against_map(const OriMap& map, std::uint64_t start, std::uint64_t end,
                                              std::int64_t shift, const ByteImage& target, PairSource& pair,
                                              std::uint64_t len_pair) {
    using Why = UnplacedRange::Why;
    constexpr std::uint64_t reach = SurroundingsAt::reach;
    if (map.copied_within(start > reach ? start - reach : 0, end + reach)) return Why::copied;
    const OriMap::Neighbours n = map.neighbours(start, end);
    std::vector<std::int64_t> others;
    for (const auto& d : {n.before, n.after}) {
        if (d && *d != shift && std::find(others.begin(), others.end(), *d) == others.end()) others.push_back(*d);
    }
    if (others.empty()) return std::nullopt;
    const SurroundingsAt around(pair, len_pair, start, end);
    std::optional<std::uint64_t> here;  // how much agrees where the change would go
    for (const std::int64_t d : others) {
        if (around.lie_at(d, target)) return Why::stays_in_place;
        const SurroundingsAt::Sides close = around.near(d, target, 64);
        const std::uint64_t close_data = close.data[0] + close.data[1];
        if (close_data >= 8 && 4 * close.agreeing() >= 3 * close_data) return Why::stays_in_place;
        // One side there holds them (the other rewritten, say): its own place unless the
        // proposed place holds more of them.
        const SurroundingsAt::Sides s = around.at(d, target);
        bool one_side = false;
        for (std::size_t side = 0; side < 2; ++side) one_side |= s.data[side] >= 8 && 4 * s.agree[side] >= s.data[side];
        if (!one_side) continue;
        // The side its own place holds, held at the proposed place as well: those bytes lie
        // twice in TARGET (data inserted between the two places leaves each a different part).
        const SurroundingsAt::Sides both = around.at_both(d, shift, target);
        for (std::size_t side = 0; side < 2; ++side) {
            if (s.data[side] >= 8 && 4 * s.agree[side] >= s.data[side] && 4 * both.agree[side] >= s.data[side])
                return Why::copied;
        }
        if (!here) here = around.at(shift, target).agreeing();
        if (s.agreeing() >= *here) return Why::stays_in_place;
    }
    return std::nullopt;
}

}  // namespace ori
