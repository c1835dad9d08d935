#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "byte_image.h"
#include "fill_split.h"
#include "pair_source.h"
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
//
// Where the offset the transfer has just verified (and failed at) lies best, nothing the
// vote could say is news. So that offset is measured in the pair's first pass, and another
// candidate sure to lie worse than it waits instead of being compared: if the verified
// offset does lie best, no more is asked of the vote; if not, the waiting candidates are
// compared after ORI's pass, by address, as far as they were not.
class OffsetVote {
public:
    static constexpr std::uint64_t min_data = 4096;

    OffsetVote(std::uint64_t len_pair, std::uint64_t len_tgt, std::optional<std::int64_t> verified = std::nullopt);

    // The pair's pass: samples ORI. `ori` holds ORI's bytes of
    // [base, end), with at least PairSource::ori_lookback bytes before it readable.
    void sample(const std::uint8_t* ori, std::uint64_t base, std::uint64_t end);
    // The same pass: ORI against TARGET at the verified offset, counted as compare() counts.
    void measure(const std::uint8_t* ori, std::uint64_t base, std::uint64_t end, const ByteImage& target);
    // One pass over TARGET: each sample's occurrences vote.
    void vote(const ByteImage& target, StageMeter& meter);
    // Whether comparing can prove anything: some candidate is not the offset the transfer
    // has just verified, and failed at.
    [[nodiscard]] bool wants_comparing(std::optional<std::int64_t> tried) const;
    // ORI's pass: ORI against TARGET at each candidate, over data bytes.
    void compare(const std::uint8_t* ori, std::uint64_t base, std::uint64_t end, const ByteImage& target,
                 StageMeter& meter);
    // After ORI's pass: the waiting candidates compared where the verdict needs them,
    // reading ORI by address.
    void finish(PairSource& pair, const ByteImage& target);

    struct Verdict {
        std::optional<std::int64_t> offset;  // proven
        std::optional<OffsetDoubt> doubt;    // otherwise, where it came close, why not
    };
    // Nothing, neither offset nor doubt, where the verified offset lies best.
    [[nodiscard]] Verdict decide() const;
    // Every offset with a vote, most votes first.
    [[nodiscard]] std::vector<std::int64_t> offsets() const;
    // Whether the votes were too many to weigh (then there are no offsets).
    [[nodiscard]] bool too_much() const { return too_much_; }
    // How many candidates waited and were compared after ORI's pass.
    [[nodiscard]] std::size_t compared_late() const { return compared_late_; }
    // What was counted at each candidate, most votes first: where the verdict rests on it,
    // the same whether or not some waited.
    struct Weighed {
        std::int64_t offset = 0;
        std::uint64_t data = 0, disagree = 0;  // disagree: counted as far as it mattered
        bool clearly_worse = false;
    };
    [[nodiscard]] std::vector<Weighed> weighed() const;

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
        bool waiting = false;           // sure to lie worse than the verified offset: not compared
        std::uint64_t resume = 0;       // from here on, while waiting
    };
    // The verified offset as measured in the first pass.
    struct Verified {
        std::int64_t offset = 0;
        std::uint64_t lo = 0, hi = 0, data = 0, disagree = 0;
        bool clearly_worse = false;
        FillSplit fill;
    };

    [[nodiscard]] std::uint64_t min_overlap() const;
    // The candidate the verdict rests on, among those not waiting: the lowest share of
    // disagreeing bytes, the first of equals.
    [[nodiscard]] const Candidate* best() const;
    // Adds to `disagree` the bytes of [lo, hi) where TARGET at `offset` differs from `ori`
    // (which holds [base, ...)), a slice at a time until clearly worse.
    void count(const std::uint8_t* ori, std::uint64_t base, std::uint64_t lo, std::uint64_t hi, std::int64_t offset,
               const ByteImage& target, std::uint64_t& disagree, bool& clearly_worse, StageMeter* meter) const;

    std::uint64_t len_, len_tgt_;
    std::uint64_t spacing_;
    std::uint64_t point_ = 0, tries_ = 0;  // the sampling point and the window tried there
    std::vector<Sample> samples_;
    FillSplit compare_fill_;
    std::uint64_t data_total_ = 0;  // ORI's data bytes, counted by compare()
    std::vector<Candidate> candidates_;
    bool too_much_ = false;
    std::optional<Verified> verified_;
    std::optional<std::size_t> verified_at_;  // the verified offset among the candidates
    bool verified_best_ = false;              // it lies best: the verdict is no news
    std::size_t compared_late_ = 0;
};

}  // namespace ori
