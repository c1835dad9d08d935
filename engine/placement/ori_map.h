#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "byte_image.h"
#include "context_count.h"
#include "ordered_chain.h"
#include "pair_source.h"
#include "stage_meter.h"

namespace ori {

// Where ORI lies in TARGET, stretch by stretch, as a careful person would look before
// writing anything: every proof of a place for a change is held against it.
//
// Samples of ORI's data (short windows of distinct keys) are taken evenly over the whole of
// ORI and, closer together, around each changed range. Each is counted in ORI and in TARGET:
//  - found once in each: a link. The longest chain of links in the same order in both files
//    says, for each stretch of ORI between two links, at which distance TARGET holds it;
//    links out of that order (a stray copy, a block moved on its own) are left out;
//  - found once in ORI and more often in TARGET: a copy ORI does not explain. Which of the
//    copies a change near it belongs to cannot be known.
// Built in the passes the search makes anyway: the samples in the pair's first pass and
// around the ranges by address, the counts in TARGET's pass and ORI's.
class OriMap {
public:
    static constexpr std::uint64_t sample_len = 40;
    // Evenly over ORI at most this many samples; around each range, at these distances
    // from it on each side.
    static constexpr std::uint64_t even_samples = 4096;
    static constexpr std::array<std::uint64_t, 3> around = {64, 512, 960};
    // Around the ranges at most this many in all: with many ranges, the nearer distances only.
    static constexpr std::uint64_t around_samples = 8192;

    explicit OriMap(std::uint64_t len_pair);

    // The pair's first pass: samples ORI evenly. `ori` holds ORI's bytes of [base, end),
    // with at least PairSource::ori_lookback bytes before it readable.
    void sample(const std::uint8_t* ori, std::uint64_t base, std::uint64_t end);
    // Samples around each changed range [start, end) of ORI, reading its bytes by address.
    void sample_around(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges, PairSource& pair);
    // Then indexes the samples.
    void build();
    void count_in_target(const ByteImage& target, StageMeter& meter);
    // Seen a stretch of ORI at a time (see ContextCounter::look), then the rest by address.
    void count_in_ori(const std::uint8_t* text, std::uint64_t text_base, std::uint64_t text_end, std::uint64_t from,
                      std::uint64_t to);
    void finish_ori(PairSource& pair);
    // Keeps the links in order, and the copies.
    void link();

    // How far TARGET holds ORI at the nearest link ending at or before `from` and at the
    // nearest starting at or after `to`, where there are such links.
    struct Neighbours {
        std::optional<std::int64_t> before, after;
    };
    [[nodiscard]] Neighbours neighbours(std::uint64_t from, std::uint64_t to) const;
    // Whether some sample within [from, to) of ORI occurs once in ORI and more often in TARGET.
    [[nodiscard]] bool copied_within(std::uint64_t from, std::uint64_t to) const;
    [[nodiscard]] std::size_t links() const { return chain_.size(); }

private:
    void take(std::uint64_t at, const std::uint8_t* window);

    std::uint64_t len_;
    std::uint64_t spacing_;
    std::uint64_t point_ = 0, tries_ = 0;
    std::vector<std::pair<std::uint64_t, std::array<std::uint8_t, sample_len>>> samples_;
    ContextIndex index_;
    std::optional<ContextCounter> in_target_, in_ori_;
    std::vector<Link> chain_;
    std::vector<std::uint64_t> copied_;  // ORI addresses of samples copied in TARGET, ascending
};

}  // namespace ori
