#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "byte_image.h"
#include "change_report.h"

namespace ori {

// A changed range of the pair that the placement search could not place in TARGET.
struct UnplacedRange {
    enum class Why : std::uint8_t {
        not_in_target,      // its ORI context does not occur in TARGET
        twice_in_target,    // ... occurs more than once in TARGET
        twice_in_ori,       // ... occurs more than once in ORI
        padding,            // its ORI context is padding or one repeated pattern
        at_edge,            // too near the start or the end of ORI for a context
        conflicting,        // its context overlaps another range's, found at another distance
        too_common,         // its context's keys match too often in part to search it to the end
        stays_in_place,     // TARGET holds the ORI data around it where ORI lies as a whole, with
                            // other bytes at the change: the context found elsewhere is a stray copy
        disagrees,          // its context and the unique data around it place it at different distances
        copied,             // TARGET holds ORI data around it more often than ORI: which copy is meant
                            // cannot be known
    };
    // Why the unique data around it (see AnchoredSpan) does not place it either, where
    // that was looked at.
    enum class Around : std::uint8_t {
        no_anchor,  // no unique data on one side of its context
        uneven,     // the unique data on its two sides moved by different distances
        differs,    // between them TARGET differs from ORI
        not_looked_at,  // another range can be placed neither way, so the data around it was not looked at
    };
    std::uint64_t pair_addr = 0;
    std::uint64_t length = 0;
    Why why = Why::not_in_target;
    std::optional<Around> around;
    bool operator==(const UnplacedRange&) const = default;
};

// Changes placed by the unique data around them: anchors (short stretches of ORI's data found
// once in ORI and once in TARGET) on both sides moved by one distance, and the data between
// each two of them agrees with TARGET there.
struct AnchoredSpan {
    std::uint64_t changes = 0;
    std::uint64_t from = 0, to = 0;      // pair addresses: the first anchor's start, the last one's end
    std::vector<std::uint64_t> anchors;  // where each anchor starts, ascending, from `from` on
    std::int64_t shift = 0;
};

// Where TARGET holds the ORI data, proven for every change, and the copy with the changes
// written there.
struct Placement {
    enum class Kind : std::uint8_t {
        one_offset,    // all of ORI at one offset: another read of the same software
        moved_ranges,  // each changed range found once on its own, or by the unique data around
                       // it: another software version
    };
    Kind kind = Kind::one_offset;
    std::int64_t offset = 0;  // one_offset: TARGET address of pair address a is a + offset
    std::uint64_t count = 0;  // changes written
    // Where the changes went: the first `kept_ranges` runs, each with how far it moved.
    std::vector<ChangeRange> written;
    std::uint64_t written_total = 0;
    // moved_ranges: how many changed ranges moved by each distance, most common first.
    std::vector<std::pair<std::int64_t, std::uint64_t>> moves;
    std::uint64_t changed_ranges = 0;
    // moved_ranges: the changes placed by the unique data around them rather than by their
    // own context, one span per stretch between anchors.
    std::vector<AnchoredSpan> anchored;
    TargetDifferences target_vs_ori;  // one_offset only
    // moved_ranges: the pair's and TARGET's lengths, for saying what of ORI TARGET lacks.
    std::uint64_t ori_len = 0, tgt_len = 0;
    ByteImage patched;
};

// The search holds each changed range's bytes; beyond these it does not look range by range.
inline constexpr std::uint64_t placement_max_ranges = 2048;
inline constexpr std::uint64_t placement_max_span_bytes = std::uint64_t{1} << 20;

// Why ORI was not placed at one offset, where the offset vote came close.
struct OffsetDoubt {
    enum class Why : std::uint8_t {
        weak,         // at the best offset TARGET differs at more than 1 % as many bytes as ORI has data
        little_data,  // the best offset's overlap holds too few of ORI's data bytes to tell
        rival,        // another offset agrees nearly as well
        too_much,     // ORI's samples occur at too many places in TARGET to weigh them all
        repeated,     // the ORI bytes around a change occur once in ORI, more often in TARGET
        differs_next, // at the offset TARGET differs from ORI next to a change, or mostly around it
        own_place,    // around a change, the map puts ORI at another distance, and TARGET holds the
                      // change's surroundings there
    };
    Why why = Why::weak;
    std::int64_t offset = 0;   // the best offset (not for too_much)
    std::int64_t rival = 0;    // the other offset (rival only)
    std::uint64_t data = 0;    // ORI's data bytes (fill not counted) in the overlap at `offset`
    std::uint64_t differ = 0;  // bytes of the overlap, data or fill, where TARGET holds another
    std::uint64_t change_at = 0;  // repeated: the changed range's pair address
};

// What the search for the ORI data in TARGET found after a failed transfer.
struct PlacementSearch {
    std::optional<Placement> found;
    // Otherwise why not: the first `kept_ranges` ranges that could not be placed, and how many.
    std::vector<UnplacedRange> unplaced;
    std::uint64_t unplaced_total = 0;
    // The changes were too many to look for range by range: how many ranges, over how many bytes.
    std::uint64_t too_many_ranges = 0;
    std::uint64_t too_many_bytes = 0;
    bool out_of_order = false;          // every range found, but not in ORI's order
    // ORI lies at this offset in TARGET, but TARGET does not hold the ORI byte at every change there.
    std::optional<std::int64_t> offset_refused;
    std::optional<OffsetDoubt> offset_doubt;
};

}  // namespace ori
