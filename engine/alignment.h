#pragma once

#include <cstdint>
#include <optional>

namespace ori {

enum class Mode { same, small_to_big_end, big_to_small_end };

// Where the pair lies in TARGET.
struct Alignment {
    Mode mode = Mode::same;
    std::int64_t offset = 0;  // TARGET address of pair address a is a + offset
    std::uint64_t cut = 0;    // first pair address with a TARGET counterpart
};

// The alignment the sizes allow: equal, or one a whole multiple of the other, lined up
// with the end. None for any other combination.
std::optional<Alignment> align(std::uint64_t len_pair, std::uint64_t len_tgt);

}  // namespace ori
