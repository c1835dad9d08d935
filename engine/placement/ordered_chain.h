#pragma once

#include <cstdint>
#include <vector>

namespace ori {

// A stretch of ORI found once in ORI, at `ori`, and once in TARGET, at `tgt`.
struct Link {
    std::uint64_t ori = 0, tgt = 0;
    [[nodiscard]] std::int64_t shift() const { return static_cast<std::int64_t>(tgt) - static_cast<std::int64_t>(ori); }
};

// Of `found`, ascending in ORI, the longest chain ascending in TARGET as well: links out of
// that order (a stray copy, a block moved on its own) are left out.
std::vector<Link> longest_ordered_chain(const std::vector<Link>& found);

}  // namespace ori
