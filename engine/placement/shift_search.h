#pragma once

#include <cstdint>
#include <vector>

#include "byte_image.h"
#include "pair_source.h"
#include "change_report.h"

namespace ori {

// For each range where TARGET holds some other byte, looks for the ORI bytes around it
// elsewhere in TARGET and records how far from the expected place they occur, when they
// occur exactly once: a different software version often carries the same data a little
// further on.
void find_shifts(PairSource& pair, std::uint64_t len_pair, const ByteImage& target, std::int64_t offset,
                 std::vector<ChangeRange>& ranges);

}  // namespace ori
