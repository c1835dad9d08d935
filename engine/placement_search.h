#pragma once

#include <cstdint>
#include <optional>

#include "byte_image.h"
#include "pair_source.h"
#include "transfer.h"

namespace ori {

// After a transfer that failed because the files do not line up or TARGET disagrees:
// looks for where TARGET holds the ORI data, and accepts a place only when every change
// is proven there byte for byte:
//  - one offset (another read of the same software): ORI and TARGET agree on at least
//    99 % of their overlap at that offset, clearly more than at any other offset found,
//    the overlap covers every change, and TARGET holds the ORI byte at each change there;
//  - moved ranges (another software version): the ORI bytes around each changed range
//    occur exactly once in ORI and exactly once in TARGET, and the places keep ORI's order.
// When a place is found, the changes are written into `target`, which moves into the
// result. `tried_offset` is the offset the transfer itself has just verified, if any.
PlacementSearch search_placement(PairSource& pair, std::uint64_t len_pair, ByteImage& target,
                                 std::optional<std::int64_t> tried_offset);

}  // namespace ori
