#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "transfer.h"

namespace ori {

// The details shown under "Mismatch": counts, the picture, the common shift and the ranges.
std::string mismatch_details(const MismatchReport& report);

// The details shown under "Complete": where the changes went.
std::string written_details(const std::vector<ChangeRange>& ranges, std::uint64_t total);

// One character per slice of the pair, for the eye.
std::string picture_line(const std::array<Cell, picture_cells>& cells);

}  // namespace ori
