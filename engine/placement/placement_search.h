#pragma once

#include <cstdint>
#include <optional>

#include "byte_image.h"
#include "pair_source.h"
#include "placement_types.h"

namespace ori {

// After a transfer that failed because the files do not line up or TARGET disagrees:
// looks for where TARGET holds the ORI data, and accepts a place only when every change
// is proven there byte for byte:
//  - one offset (another read of the same software): see OffsetVote for the proof;
//  - moved ranges (another software version): see RangePlacement.
// When a place is found, the changes are written into `target`, which moves into the
// result after a last check (PlacementCheck). `tried_offset` is the offset the transfer
// itself has just verified, if any.
PlacementSearch search_placement(PairSource& pair, std::uint64_t len_pair, ByteImage& target,
                                 std::optional<std::int64_t> tried_offset);

}  // namespace ori
