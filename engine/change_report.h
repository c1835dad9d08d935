#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace ori {

// Ranges reported to the user are kept to this many; the total is counted on.
inline constexpr std::size_t kept_ranges = 100;
inline constexpr std::size_t picture_cells = 64;

// A run of changed positions at consecutive pair addresses.
struct ChangeRange {
    enum class Kind : std::uint8_t {
        written,     // applied: the MOD bytes went here
        already_mod, // TARGET already holds the MOD byte at each position
        other,       // TARGET holds a byte that is neither the ORI nor the MOD byte
    };
    std::uint64_t pair_addr = 0;
    std::uint64_t tgt_addr = 0;
    std::uint64_t length = 0;
    Kind kind = Kind::written;
    // For `other`: how far from the expected TARGET address the ORI bytes around the
    // range occur, when they occur exactly once elsewhere in TARGET.
    std::optional<std::int64_t> shift;
    bool operator==(const ChangeRange&) const = default;
};

// What one slice of the pair holds at worst; the order is the order of precedence.
enum class Cell : std::uint8_t { no_change, agrees, already_mod, other };

// Where and how TARGET disagrees with ORI at the changed positions.
struct MismatchReport {
    std::uint64_t agree = 0;        // changed positions where TARGET holds the ORI byte
    std::uint64_t already_mod = 0;  // ... the MOD byte
    std::uint64_t other = 0;        // ... some other byte
    std::vector<ChangeRange> ranges;  // the first `kept_ranges` disagreeing runs
    std::uint64_t total_ranges = 0;
    std::array<Cell, picture_cells> cells{};  // the pair in 64 equal slices
};

// Where TARGET differs from ORI apart from the changed places, over the bytes where ORI
// lies in TARGET. Those bytes are kept as TARGET has them.
struct TargetDifferences {
    std::uint64_t compared = 0;  // bytes compared, from TARGET address `tgt_from` on
    std::uint64_t tgt_from = 0;
    std::uint64_t tgt_len = 0;   // TARGET's size
    std::uint64_t bytes = 0;     // bytes that differ ...
    std::uint64_t ranges = 0;    // ... in this many runs,
    std::vector<std::uint64_t> first;  // the first few starting at these TARGET addresses
    std::uint64_t ori_len = 0;   // ORI's size: where it is more than `compared`, part of ORI lies
                                 // outside TARGET and was not compared (0: not known)
};


// TARGET's surroundings of a change at the address the transfer would write, where they
// show that the data moved: another software version, where a byte at the change matched
// by chance.
struct MovedSurroundings {
    std::uint64_t pair_addr = 0;  // the first such changed range
    std::uint64_t length = 0;
    std::uint64_t agree = 0;      // bytes of the `compared` around it where TARGET holds ORI's
    std::uint64_t compared = 0;
    // Where TARGET differs next to the change, its ORI surroundings lie this far off, once.
    std::optional<std::int64_t> elsewhere;
    std::uint64_t ranges = 0;     // changed ranges with such surroundings
    // Or: ORI's bytes around the change lie unbroken this far off, nearby, for `run_there`
    // bytes, where at the change's own address they agree for only `run_here`.
    std::optional<std::int64_t> shifted;
    std::uint64_t run_here = 0, run_there = 0;
};

}  // namespace ori
