#pragma once

#include <cstdint>

namespace ori {

// What the engine refuses, with the numbers that say why. The engine words nothing: the
// front ends turn each kind into the text the user reads.
struct Refusal {
    enum class Kind : std::uint8_t {
        size_mismatch,       // MOD and ORI differ in length: they are not a pair
        unsupported_sizes,   // no alignment of the pair with TARGET fits the three lengths
        change_outside_end,  // TARGET is the pair's end, and a change lies before it
    };
    Kind kind = Kind::size_mismatch;
    std::uint64_t len_mod = 0;
    std::uint64_t len_ori = 0;
    std::uint64_t len_tgt = 0;    // not for size_mismatch
    std::uint64_t change_at = 0;  // change_outside_end: the lowest change before `cut`
    std::uint64_t cut = 0;        // change_outside_end: the first pair address TARGET stands for
    bool operator==(const Refusal&) const = default;
};

// What the engine asks before it goes on: where the sizes differ, whether the pair is to be
// lined up with the end of the larger file.
struct Question {
    enum class Kind : std::uint8_t {
        pair_smaller,  // the pair is lined up with TARGET's end, from TARGET address `at`
        pair_larger,   // TARGET is taken for the pair's end, from pair address `at`
    };
    Kind kind = Kind::pair_smaller;
    std::uint64_t at = 0;
    bool operator==(const Question&) const = default;
};

}  // namespace ori
