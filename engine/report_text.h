#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "detail_page.h"
#include "transfer_result.h"

namespace ori {

// Each text below comes twice: as plain text, and as a page whose lines are tagged as
// sentence or table row (`…_page`), which a window lays out without guessing.

// The details shown under "Mismatch": counts, the picture, the common shift and the ranges.
std::string mismatch_details(const MismatchReport& report);

DetailPage mismatch_page(const MismatchReport& report);

// The details shown under "Mismatch" when TARGET holds the ORI byte at every change, but its
// surroundings of some change show that the data moved.
std::string moved_details(const MovedSurroundings& moved);
DetailPage moved_page(const MovedSurroundings& moved);

// The details shown under "Complete": where the changes went.
std::string written_details(const std::vector<ChangeRange>& ranges, std::uint64_t total);
DetailPage written_page(const std::vector<ChangeRange>& ranges, std::uint64_t total);

// What TARGET was apart from the changed places, for the details under "Complete".
std::string target_details(const TargetDifferences& differences);
DetailPage target_page(const TargetDifferences& differences);

// What the search for the ORI data in TARGET found: the first lines of the "Mismatch" details.
std::string placement_summary(const Placement& placement);
DetailPage placement_summary_page(const Placement& placement);

// Why the search placed nothing, for the end of the "Mismatch" details; empty when it has
// nothing to say.
std::string unplaced_details(const PlacementSearch& search);
DetailPage unplaced_page(const PlacementSearch& search);

// Why one range could not be placed, as the "Mismatch" details give it.
std::string unplaced_reason(const UnplacedRange& range);

// The details under "Complete" after a transfer at the places found.
std::string placement_details(const Placement& placement);
DetailPage placement_page(const Placement& placement);

// One character per slice of the pair, for the eye.
std::string picture_line(const std::array<Cell, picture_cells>& cells);

}  // namespace ori
