#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "byte_image.h"
#include "fill_split.h"
#include "stage_meter.h"
#include "placement_types.h"

namespace ori {

// The offset vote: is TARGET all of ORI at one offset (another read of the same software)?
//
// Samples of ORI's data, taken evenly over it, are looked for in TARGET; each occurrence
// votes for the offset it lies at, and every offset with a vote is a candidate. ORI and
// TARGET are then compared at every candidate, over ORI's data only (fill proves nothing).
// An offset is proven when
//  - its overlap covers at least half of the smaller file and holds at least
//    `min_data` of ORI's data bytes (all of them, where ORI has fewer);
//  - TARGET differs from ORI there at no more than 1 % as many bytes as that: a difference
//    counts wherever it lies, data or fill, but only data counts as agreement;
//  - every other candidate with that much data in its overlap agrees clearly less: more
//    than twice the disagreement, and at least one point more.
// Evidence too large to weigh (too many votes or candidates) proves nothing.
class OffsetVote {
public:
    static constexpr std::uint64_t min_data = 4096;

    OffsetVote(std::uint64_t len_pair, std::uint64_t len_tgt);

    // The pair's pass: samples ORI. `ori` holds ORI's bytes of
    // [base, end), with at least PairSource::ori_lookback bytes before it readable.
    void sample(const std::uint8_t* ori, std::uint64_t base, std::uint64_t end);
    // One pass over TARGET: each sample's occurrences vote.
    void vote(const ByteImage& target, StageMeter& meter);
    // Whether comparing can prove anything: some candidate is not the offset the transfer
    // has just verified, and failed at.
    [[nodiscard]] bool wants_comparing(std::optional<std::int64_t> tried) const;
    // ORI's pass: ORI against TARGET at each candidate, over data bytes.
    void compare(const std::uint8_t* ori, std::uint64_t base, std::uint64_t end, const ByteImage& target,
                 StageMeter& meter);

    struct Verdict {
        std::optional<std::int64_t> offset;  // proven
        std::optional<OffsetDoubt> doubt;    // otherwise, where it came close, why not
    };
    [[nodiscard]] Verdict decide() const;
    // Every offset with a vote, most votes first.
    [[nodiscard]] std::vector<std::int64_t> offsets() const;
    // Whether the votes were too many to weigh (then there are no offsets).
    [[nodiscard]] bool too_much() const { return too_much_; }

private:
    struct Sample {
        std::uint64_t pos;
        std::array<std::uint8_t, 39> bytes;
    };
    struct Candidate {
        std::int64_t offset = 0;
        std::uint64_t votes = 0;
        std::uint64_t lo = 0, hi = 0;   // pair addresses with a TARGET counterpart
        std::uint64_t data = 0;         // ORI's data bytes among them
        std::uint64_t disagree = 0;     // bytes among them, data or fill, where TARGET holds another
        bool clearly_worse = false;     // counting stopped: over 3 % of all of ORI
    };

    std::uint64_t len_, len_tgt_;
    std::uint64_t spacing_;
    std::uint64_t point_ = 0, tries_ = 0;  // the sampling point and the window tried there
    std::vector<Sample> samples_;
    FillSplit compare_fill_;
    std::uint64_t data_total_ = 0;  // ORI's data bytes, counted by compare()
    std::vector<Candidate> candidates_;
    bool too_much_ = false;
};

}  // namespace ori
