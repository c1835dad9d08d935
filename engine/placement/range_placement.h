#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "anchor_chain.h"
#include "byte_image.h"
#include "changes.h"
#include "context_count.h"
#include "ori_map.h"
#include "pair_source.h"
#include "placement_types.h"
#include "other_margins.h"

namespace ori {

// A stretch of pair addresses and how far it moved in TARGET.
struct MovedSpan {
    std::uint64_t start = 0, end = 0;
    std::int64_t shift = 0;
};

// Moved ranges: is each changed range somewhere in TARGET, proven by the ORI bytes around
// it (another software version, with data inserted or removed)?
//
// Changes closer together than `join_gap` form one range, placed as a whole. A range's
// context is the ORI bytes around it, `margin` on each side: 16, 32 or 64, the fewest that
// are not mostly one byte and hold a run of keys to search by. The ranges are placed when
//  - each context occurs exactly once in ORI and exactly once in TARGET (ContextCounter),
//    or, where it does not, the unique data around the range places it (AnchorChain);
//    never a range whose context was counted once in ORI and more often in TARGET, where
//    the other copy may be the one meant (alike contexts are not counted), nor one whose
//    context was found away from where ORI's data around it lies (a stray copy);
//  - where both place a range, they agree (looked at only where some range needs the data
//    around it);
//  - contexts that overlap in ORI were found at the same distance: two proofs of the same
//    bytes must agree, or neither range is placed;
//  - the changed bytes land in TARGET in ORI's order, none on another's.
// All of them, or none.
class RangePlacement {
public:
    static constexpr std::uint64_t join_gap = 32;

    explicit RangePlacement(std::uint64_t len_pair) : len_(len_pair) {}

    // Each change of the pair's pass, in ascending order.
    void add(const Change& c);
    [[nodiscard]] std::uint64_t changes() const { return digest_.count; }
    [[nodiscard]] const ChangeDigest& digest() const { return digest_; }
    [[nodiscard]] std::uint64_t first_change() const { return first_change_; }
    [[nodiscard]] std::uint64_t last_change() const { return last_change_; }
    // Whether the ranges are few enough to be held (see placement_max_ranges).
    [[nodiscard]] bool holds() const;
    [[nodiscard]] std::uint64_t total_ranges() const { return total_ranges_; }
    [[nodiscard]] std::uint64_t span_bytes() const { return span_bytes_; }

    // Past the bound, ranges are not placed, but one offset still wants to know that the
    // bytes around the changes occur in TARGET no more often than in ORI: this stands single
    // changes spread evenly over the pair, as many as ranges are held, in for the ranges.
    void use_spots();

    // The bytes of each range and its surroundings, read again by address and checked
    // against the pass. Throws the pair's "changed while being read" if they differ.
    void read_contexts(PairSource& pair);
    // Chooses each range's context and adds it to `index`.
    void choose_contexts(ContextIndex& index);
    // Once TARGET's count is known, the ORI bytes around each range at the other margins,
    // added to `other`: the narrower ones wherever its context was taken wider, the wider
    // ones where its context is alike others or repeated in TARGET, or padding (a context
    // found at most once in TARGET leaves no room for more copies of wider bytes).
    void choose_other_margins(const ContextIndex& index, const ContextCounter& in_target, OtherMargins& other);
    // Whether counting the contexts in ORI can lead to a placement or say why not.
    [[nodiscard]] bool worth_counting_in_ori(const ContextIndex& index, const ContextCounter& in_target) const;
    // The contexts ([from, to) of ORI) of the ranges that TARGET's count already shows only
    // the data around them may place (padding, alike others, or more than once in TARGET).
    using Contexts = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
    [[nodiscard]] Contexts may_want_anchors(const ContextIndex& index, const ContextCounter& in_target) const;
    // Decides each range (`in_ori` null when ORI was not counted): true when every range
    // is proven. Otherwise fills in why not.
    // Each place a range's context or the unique data around it proposes is held against
    // `map` (see against_map). `offsets` are where ORI as a whole seems to lie in `target`
    // (the vote's leaders), looked at only where the map has no link next to a range: a
    // range found elsewhere whose surroundings lie there better was found in a stray copy.
    // `anchors` gives the chain of anchors around the contexts given, linked, to place
    // ranges by the unique data around them; it is asked for only where a range's own
    // context does not place it.
    // `other` refuses a range whose bytes around it at another margin TARGET holds more
    // often than ORI.
    bool decide(const ContextIndex& index, const ContextCounter& in_target, const ContextCounter* in_ori,
                const OtherMargins& other, const OriMap& map, const std::vector<std::int64_t>& offsets, const ByteImage& target,
                PairSource& pair, const std::function<AnchorChain&(const Contexts&)>& anchors, PlacementSearch& out);
    // Why the map forbids one offset `shift` for some range, and that range's address.
    [[nodiscard]] std::optional<std::pair<UnplacedRange::Why, std::uint64_t>> against_map_at(
        const OriMap& map, std::int64_t shift, const ByteImage& target, PairSource& pair) const;
    // Each range's bytes [start, end), ascending.
    [[nodiscard]] std::vector<std::pair<std::uint64_t, std::uint64_t>> bounds() const;
    // For the offset vote: the first range whose context, or bytes at another margin, occur more
    // often in TARGET than in ORI (or, once in ORI, too often to count), where a proven offset
    // would still leave a doubt.
    [[nodiscard]] std::optional<std::uint64_t> repeated_in_target(const ContextIndex& index,
                                                                  const ContextCounter& in_target,
                                                                  const ContextCounter& in_ori,
                                                                  const OtherMargins& other, PairSource& pair) const;
    // Once decided: the changes written into `target` where their ranges were found.
    Placement write(ByteImage& target) const;
    // Each change of the ranges, from the bytes held, in ascending order.
    void each_change(const std::function<void(const Change&)>& visit) const;
    // Where each range went, once placed.
    [[nodiscard]] std::vector<MovedSpan> spans() const;

private:
    struct Range {
        std::uint64_t start = 0, end = 0;
        std::uint64_t ctx_start = 0, ctx_end = 0;  // the bytes held in ori_ from ori_at
        std::size_t ori_at = 0, mod_at = 0;
        std::uint64_t margin = 0;
        std::optional<std::uint32_t> id;          // its context in the index
        std::array<std::optional<std::uint32_t>, 2> flanks;  // the ORI bytes just beyond it, if indexed
        std::array<std::optional<std::uint32_t>, 3> others;  // its surroundings at the other margins, if counted
        std::optional<UnplacedRange::Why> why;    // set once it cannot be placed
        std::optional<UnplacedRange::Around> around;  // why the data around it does not place it
        std::optional<std::size_t> anchored;      // placed by the data around it: its span in anchored_
        bool doubled = false;                     // its context occurs once in ORI, more often in TARGET
        std::int64_t shift = 0;

        [[nodiscard]] std::uint64_t context_start() const { return start - margin; }
        [[nodiscard]] std::uint64_t context_end() const { return end + margin; }
    };
    [[nodiscard]] const std::uint8_t* ori_at(const Range& r, std::uint64_t addr) const {
        return ori_.data() + r.ori_at + (addr - r.ctx_start);
    }
    void check_overlaps();
    // Whether TARGET holds the surroundings of `r` at some other margin more often than ORI.
    static bool copied_at_other_margin(const Range& r, const OtherMargins& other, PairSource& pair);
    // The unique data around each range, where its own context does not place it.
    void place_by_anchors(AnchorChain& anchors, const OriMap& map, const ByteImage& target, PairSource& pair);
    // Whether the data around a range its context does not place may place it.
    static bool can_be_anchored(const Range& r);
    // Whether TARGET holds the surroundings of `r` better at one of `offsets` than where its
    // context was found.
    bool stays_in_place(const Range& r, const std::vector<std::int64_t>& offsets, const ByteImage& target,
                        PairSource& pair) const;
    // The map's verdict on `r` at its shift, and the older rule against `offsets`.
    [[nodiscard]] std::optional<UnplacedRange::Why> judge(const Range& r, const OriMap& map,
                                                          const std::vector<std::int64_t>& offsets,
                                                          const ByteImage& target, PairSource& pair) const;

    std::uint64_t len_;
    std::vector<Range> ranges_;
    std::uint64_t total_ranges_ = 0, span_bytes_ = 0;
    ChangeDigest digest_;
    std::uint64_t first_change_ = 0, last_change_ = 0;
    std::vector<std::uint8_t> ori_, mod_;
    std::vector<AnchoredSpan> anchored_;
    std::vector<std::uint64_t> spots_;
    std::uint64_t spot_stride_ = 1;
    bool spots_only_ = false;
};

}  // namespace ori
