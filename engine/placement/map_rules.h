#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "byte_image.h"
#include "ori_map.h"
#include "pair_source.h"
#include "placement_types.h"

namespace ori {

// ORI's data in `reach` bytes on each side of a changed range, read once by address, held
// against TARGET at any distance. Fill agrees with fill and proves nothing: only data counts.
class SurroundingsAt {
public:
    static constexpr std::uint64_t reach = 1024;

    SurroundingsAt(PairSource& pair, std::uint64_t len_pair, std::uint64_t start, std::uint64_t end);

    // Data bytes before and after the range, and how many of them TARGET holds at `shift`.
    struct Sides {
        std::array<std::uint64_t, 2> data{}, agree{};
        [[nodiscard]] std::uint64_t agreeing() const { return agree[0] + agree[1]; }
    };
    [[nodiscard]] Sides at(std::int64_t shift, const ByteImage& target) const;
    // The same within `within` bytes of the range only.
    [[nodiscard]] Sides near(std::int64_t shift, const ByteImage& target, std::uint64_t within) const;
    // Data bytes that TARGET holds both at `shift` and at `other`: the same surroundings twice.
    [[nodiscard]] Sides at_both(std::int64_t shift, std::int64_t other, const ByteImage& target) const;
    // Whether TARGET at `shift` is where they lie: a quarter or more of the data agreeing on
    // each side that has 64 data bytes or more, or, where neither has, on both together when
    // they hold 16 or more (chance agreement of unrelated data is about one byte in 256).
    [[nodiscard]] bool lie_at(std::int64_t shift, const ByteImage& target) const;

private:
    std::uint64_t from_, start_, end_;
    std::vector<std::uint8_t> bytes_;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> data_;  // stretches of data, as addresses
};

// Why the map forbids writing the changed range [start, end) of ORI at `shift`, if it does:
//  - TARGET holds ORI data around it more often than ORI (`copied`): which copy is meant
//    cannot be known;
//  - where the map's links next to it say ORI lies, at another distance, TARGET holds its
//    surroundings (`stays_in_place`): that is its own place, whatever a copy elsewhere holds.
//    So too where it holds them on one side only, and at least as many of them as the place
//    proposed; and where it holds three quarters of the data within 64 bytes of it (a short
//    table in erased flash, whose own place holds it nearly whole);
//  - where its own place holds one side, and the place proposed holds the same bytes of that
//    side too (`copied`): a copy, exact or nearly (a mirrored block with a byte altered now
//    and then), which no sample need match.
std::optional<UnplacedRange::Why> against_map(const OriMap& map, std::uint64_t start, std::uint64_t end,
                                              std::int64_t shift, const ByteImage& target, PairSource& pair,
                                              std::uint64_t len_pair);

}  // namespace ori
