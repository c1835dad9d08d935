#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "byte_image.h"
#include "context_count.h"
#include "ordered_chain.h"
#include "pair_source.h"
#include "placement_types.h"

namespace ori {

// The unique data around a change: a change in a repeated map or in free space has no
// context of its own that occurs once, but the data on either side of it usually does.
//
// Anchors are short stretches of ORI's data around the ranges that need them, each a run
// of distinct keys (neither fill nor a short repeated pattern), that occur exactly once in
// ORI and exactly once in TARGET. The chain is the longest list of anchors in the same
// order in both files; anchors out of that order are dropped. Between two neighbours of
// the chain that moved by the same distance, ORI's segment (from the first one's start to
// the second one's end) is held against TARGET at that distance. A changed range is placed
// by the anchors around it when
//  - the nearest chain anchors before and after its context, and every chain anchor
//    between, moved by one distance;
//  - each segment between them is in TARGET at that shift byte for byte. Even a few
//    differences are not allowed: near-identical records or blocks that moved within a
//    segment (one removed, another inserted) differ from ORI in a few bytes only, and
//    would put the change into a neighbouring record;
//  - those segments reach over the range's context (its ORI bytes and `margin` on each
//    side, 16, 32 or 64 bytes), so TARGET holds all of them there: the changes' own ORI
//    bytes and the bytes around them, and the context is found where the range goes.
class AnchorChain {
public:
    static constexpr std::uint64_t anchor_len = 40;
    // Anchors are looked for up to this far from a context, at most this many in all: their
    // index stays small however large ORI is.
    static constexpr std::uint64_t reach = std::uint64_t{64} << 10;
    static constexpr std::uint64_t max_anchors = 8192;
    static_assert(2 * placement_max_ranges <= max_anchors);

    explicit AnchorChain(std::uint64_t len_pair);

    // Samples ORI around the contexts ([from, to), ascending) of the ranges that need
    // anchors, reading its bytes by address.
    void sample_around(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& contexts, PairSource& pair);
    // Then indexes the anchors.
    void build();
    [[nodiscard]] std::size_t size() const { return samples_.size(); }
    // Where each anchor occurs in TARGET, held whole.
    void count_in_target(const ByteImage& target, StageMeter& meter);
    // Where each occurs in ORI, seen a stretch at a time (see ContextCounter::look), then
    // the occurrences left over compared by reading ORI again.
    void count_in_ori(const std::uint8_t* text, std::uint64_t text_base, std::uint64_t text_end, std::uint64_t from,
                      std::uint64_t to);
    void finish_ori(PairSource& pair);
    // Keeps the anchors found once in each file, then the chain.
    void link();

    struct Verdict {
        std::optional<std::int64_t> shift;  // placed, moved this far
        std::optional<UnplacedRange::Around> why;  // otherwise why not
        std::size_t first = 0, last = 0;    // placed: the chain anchors enclosing it
    };
    // Places the changed range whose context is [from, to) of ORI.
    Verdict place(std::uint64_t from, std::uint64_t to, const ByteImage& target, PairSource& pair);
    // The span of chain anchors [first, last], as the details and the check see it.
    [[nodiscard]] AnchoredSpan span(std::size_t first, std::size_t last) const;

private:
    // Whether the segment from chain anchor k to k + 1 agrees with TARGET at their shift.
    bool segment_agrees(std::size_t k, const ByteImage& target, PairSource& pair);

    std::uint64_t len_;
    std::vector<std::uint64_t> positions_;
    std::vector<std::array<std::uint8_t, anchor_len>> samples_;
    ContextIndex index_;
    std::optional<ContextCounter> in_target_, in_ori_;
    std::vector<Link> chain_;
    std::vector<std::optional<bool>> segment_ok_;  // per chain segment, once looked at
};

}  // namespace ori
