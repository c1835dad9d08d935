#include "range_placement.h"

#include <algorithm>
#include <array>
#include <map>
#include <utility>

#include "map_rules.h"

namespace ori {

namespace {

// ORI bytes taken on each side of a range: the fewest first, more where those are padding.
constexpr std::uint64_t margins[] = {16, 32, 64};
constexpr std::uint64_t max_margin = 64;
// Beyond the context on each side, this many ORI bytes (a flank) are looked for too: where
// they are found says where the range's surroundings lie, votes or none.
constexpr std::uint64_t flank = 64;

}  // namespace

bool RangePlacement::holds() const {
    return total_ranges_ <= placement_max_ranges && span_bytes_ <= placement_max_span_bytes;
}

void RangePlacement::add(const Change& c) {
    digest_.add(c);
    if (digest_.count > 1 && c.addr < last_change_ + 1 + join_gap) {
        span_bytes_ += c.addr + 1 - (last_change_ + 1);
        if (!ranges_.empty() && holds()) ranges_.back().end = c.addr + 1;
    } else {
        ++total_ranges_;
        span_bytes_ += 1;
        if (digest_.count == 1) first_change_ = c.addr;
        if (holds()) {
            Range r;
            r.start = c.addr;
            r.end = c.addr + 1;
            ranges_.push_back(r);
        }
    }
    last_change_ = c.addr;
    if (!holds()) ranges_.clear();  // past the bound no range is looked for
    // Changes spread evenly over the pair, every spot_stride_-th one, for use_spots().
    if ((digest_.count - 1) % spot_stride_ == 0) {
        spots_.push_back(c.addr);
        if (spots_.size() > placement_max_ranges) {
            std::size_t kept = 0;
            for (std::size_t i = 0; i < spots_.size(); i += 2) spots_[kept++] = spots_[i];
            spots_.resize(kept);
            spot_stride_ *= 2;
        }
    }
}

void RangePlacement::use_spots() {
    ranges_.clear();
    for (const std::uint64_t at : spots_) {
        Range r;
        r.start = at;
        r.end = at + 1;
        ranges_.push_back(r);
    }
    spots_only_ = true;
}

void RangePlacement::read_contexts(PairSource& pair) {
    std::size_t ori_total = 0, mod_total = 0;
    for (Range& r : ranges_) {
        r.ctx_start = r.start >= max_margin + flank ? r.start - max_margin - flank : 0;
        r.ctx_end = std::min(len_, r.end + max_margin + flank);
        r.ori_at = ori_total;
        r.mod_at = mod_total;
        ori_total += r.ctx_end - r.ctx_start;
        mod_total += r.end - r.start;
    }
    ori_.resize(ori_total);
    mod_.resize(mod_total);
    ChangeDigest again;
    for (const Range& r : ranges_) {
        pair.ori_bytes(r.ctx_start, ori_.data() + r.ori_at, r.ctx_end - r.ctx_start);
        pair.mod_bytes(r.start, mod_.data() + r.mod_at, r.end - r.start);
        for_each_change(mod_.data() + r.mod_at, ori_at(r, r.start), r.start, r.start, r.end, [&](const Change& c) {
            again.add(c);
            return true;
        });
    }
    // Spots are some of the changes only: nothing to hold them against.
    if (!spots_only_ && again != digest_) throw pair.changed(digest_.changed_file(again));
}

void RangePlacement::choose_contexts(ContextIndex& index) {
    for (Range& r : ranges_) {
        if (r.start < margins[0] || r.end + margins[0] > len_) {
            r.why = UnplacedRange::Why::at_edge;
            continue;
        }
        r.why = UnplacedRange::Why::padding;
        for (const std::uint64_t margin : margins) {
            if (r.start < margin || r.end + margin > len_) break;
            r.margin = margin;
            const std::uint8_t* bytes = ori_at(r, r.context_start());
            const std::uint64_t len = r.context_end() - r.context_start();
            std::array<std::uint64_t, 256> counts{};
            for (std::uint64_t i = 0; i < len; ++i) ++counts[bytes[i]];
            if (4 * *std::max_element(counts.begin(), counts.end()) > 3 * len) continue;
            r.id = index.add(bytes, len);
            if (!r.id) continue;
            r.why.reset();
            // Of a flank only where TARGET holds it once matters.
            constexpr auto once = ContextIndex::Asked::whether_once;
            if (r.context_start() >= r.ctx_start + flank)
                r.flanks[0] = index.add(ori_at(r, r.context_start() - flank), flank, once);
            if (r.context_end() + flank <= r.ctx_end) r.flanks[1] = index.add(ori_at(r, r.context_end()), flank, once);
            break;
        }
    }
}

void RangePlacement::choose_other_margins(const ContextIndex& index, const ContextCounter& in_target,
                                          OtherMargins& other) {
    using Seen = ContextCounter::Seen;
    for (Range& r : ranges_) {
        if (r.why == UnplacedRange::Why::at_edge) continue;
        const bool padding = r.why == UnplacedRange::Why::padding;
        const bool wider = padding || (r.id && (index.alike(*r.id) || in_target.seen(*r.id) == Seen::twice ||
                                                in_target.seen(*r.id) == Seen::too_common));
        std::size_t k = 0;
        for (const std::uint64_t margin : margins) {
            if (r.start < margin || r.end + margin > len_) break;
            if (!padding && (margin == r.margin || (margin > r.margin && !wider))) continue;
            r.others[k++] = other.add(ori_at(r, r.start - margin), r.end - r.start + 2 * margin);
        }
    }
}

bool RangePlacement::copied_at_other_margin(const Range& r, const OtherMargins& other, PairSource& pair) {
    for (const auto& id : r.others) {
        if (!id) continue;
        bool ori_changed = false;
        const bool copied = other.copied(*id, ori_changed);
        if (ori_changed) throw pair.changed(false);  // its own bytes are gone: ORI changed
        if (copied) return true;
    }
    return false;
}

bool RangePlacement::worth_counting_in_ori(const ContextIndex& index, const ContextCounter& in_target) const {
    // A range at ORI's edge, or whose context is absent from TARGET, can be placed by
    // neither proof (the anchors place a range only where TARGET holds its context): that
    // settles it. Any other count in ORI says which rule a range missed, or proves it.
    return std::none_of(ranges_.begin(), ranges_.end(), [&](const Range& r) {
        if (r.why == UnplacedRange::Why::at_edge) return true;
        if (!r.id || index.alike(*r.id)) return false;
        return in_target.seen(*r.id) == ContextCounter::Seen::none;
    });
}

RangePlacement::Contexts RangePlacement::may_want_anchors(const ContextIndex& index,
                                                          const ContextCounter& in_target) const {
    Contexts wanted;
    for (const Range& r : ranges_) {
        bool may = false;
        if (r.why) {
            may = r.why == UnplacedRange::Why::padding;
        } else {
            const ContextCounter::Seen seen = in_target.seen(*r.id);
            may = index.alike(*r.id) || seen == ContextCounter::Seen::twice || seen == ContextCounter::Seen::too_common;
        }
        if (may) wanted.emplace_back(r.context_start(), r.context_end());
    }
    return wanted;
}

void RangePlacement::check_overlaps() {
    // Contexts of ranges in ascending order start at most max_margin before their range.
    for (std::size_t i = 0; i < ranges_.size(); ++i) {
        for (std::size_t j = i + 1; j < ranges_.size() && ranges_[j].start < ranges_[i].context_end() + max_margin;
             ++j) {
            Range& a = ranges_[i];
            Range& b = ranges_[j];
            // Among ranges placed so far; one already in conflict may conflict again.
            const auto placed = [](const Range& r) { return !r.why || r.why == UnplacedRange::Why::conflicting; };
            if (!placed(a) || !placed(b)) continue;
            const bool overlap = a.context_start() < b.context_end() && b.context_start() < a.context_end();
            if (overlap && a.shift != b.shift) a.why = b.why = UnplacedRange::Why::conflicting;
        }
    }
}

std::optional<std::uint64_t> RangePlacement::repeated_in_target(const ContextIndex& index,
                                                                const ContextCounter& in_target,
                                                                const ContextCounter& in_ori,
                                                                const OtherMargins& other, PairSource& pair) const {
    using Seen = ContextCounter::Seen;
    for (const Range& r : ranges_) {
        if (copied_at_other_margin(r, other, pair)) return r.start;
        if (!r.id || index.alike(*r.id) || in_ori.seen(*r.id) == Seen::too_common || in_ori.seen(*r.id) == Seen::none)
            continue;
        const Seen seen = in_target.seen(*r.id);
        if (in_ori.seen(*r.id) == Seen::once && seen == Seen::too_common) return r.start;
        if (seen != Seen::too_common && in_target.times(*r.id) > in_ori.times(*r.id)) return r.start;
    }
    return std::nullopt;
}

bool RangePlacement::stays_in_place(const Range& r, const std::vector<std::int64_t>& offsets, const ByteImage& target,
                                    PairSource& pair) const {
    // A quarter or more of the data within 1 KiB on each side agreeing at another offset,
    // and more than where the range was found. With no other offset there is nothing to
    // hold its surroundings against, and they need not be read.
    if (std::all_of(offsets.begin(), offsets.end(), [&](std::int64_t d) { return d == r.shift; })) return false;
    const SurroundingsAt around(pair, len_, r.start, r.end);
    const SurroundingsAt::Sides s = around.at(r.shift, target);
    if (s.data[0] + s.data[1] < 64) return false;
    const std::uint64_t here = s.agreeing();
    for (const std::int64_t d : offsets) {
        if (d == r.shift) continue;
        const std::uint64_t agree = around.at(d, target).agreeing();
        if (4 * agree >= s.data[0] + s.data[1] && agree > here) return true;
    }
    return false;
}

std::optional<UnplacedRange::Why> RangePlacement::judge(const Range& r, const OriMap& map,
                                                        const std::vector<std::int64_t>& offsets,
                                                        const ByteImage& target, PairSource& pair) const {
    if (const auto why = against_map(map, r.start, r.end, r.shift, target, pair, len_)) return why;
    if (stays_in_place(r, offsets, target, pair)) return UnplacedRange::Why::stays_in_place;
    return std::nullopt;
}

std::optional<std::pair<UnplacedRange::Why, std::uint64_t>> RangePlacement::against_map_at(
    const OriMap& map, std::int64_t shift, const ByteImage& target, PairSource& pair) const {
    for (const Range& r : ranges_) {
        if (const auto why = against_map(map, r.start, r.end, shift, target, pair, len_)) return std::pair{*why, r.start};
        pair.meter().add(0);
    }
    return std::nullopt;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> RangePlacement::bounds() const {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> b;
    b.reserve(ranges_.size());
    for (const Range& r : ranges_) b.emplace_back(r.start, r.end);
    return b;
}

bool RangePlacement::can_be_anchored(const Range& r) {
    using Why = UnplacedRange::Why;
    switch (*r.why) {
        case Why::twice_in_ori:
        case Why::padding: return true;
        case Why::too_common: return !r.doubled;
        // The anchors place a range only where TARGET holds its context.
        case Why::not_in_target:
        // Found elsewhere than where ORI's data around it lies: two places already, and
        // no third proof is taken.
        case Why::stays_in_place:
        case Why::twice_in_target:
        case Why::at_edge:
        case Why::conflicting:
        case Why::disagrees:
        case Why::copied: return false;
    }
    return false;
}

void RangePlacement::place_by_anchors(AnchorChain& anchors, const OriMap& map, const ByteImage& target,
                                      PairSource& pair) {
    using Why = UnplacedRange::Why;
    for (Range& r : ranges_) {
        if (r.why && !can_be_anchored(r)) continue;
        const AnchorChain::Verdict v = anchors.place(r.context_start(), r.context_end(), target, pair);
        pair.meter().add(0);
        if (!r.why) {
            // Placed by its context: the data around it must not say otherwise.
            if (v.shift && *v.shift != r.shift) r.why = Why::disagrees;
            continue;
        }
        if (!v.shift) {
            r.around = v.why;
            continue;
        }
        r.shift = *v.shift;
        // The map decides here too: a place the anchors propose may be a copy.
        if (const auto why = against_map(map, r.start, r.end, r.shift, target, pair, len_)) {
            r.why = why;
            r.around.reset();
            continue;
        }
        r.why.reset();
        const AnchoredSpan span = anchors.span(v.first, v.last);
        if (anchored_.empty() || anchored_.back().from != span.from || anchored_.back().to != span.to)
            anchored_.push_back(span);
        r.anchored = anchored_.size() - 1;
    }
}

bool RangePlacement::decide(const ContextIndex& index, const ContextCounter& in_target, const ContextCounter* in_ori,
                            const OtherMargins& other, const OriMap& map, const std::vector<std::int64_t>& offsets, const ByteImage& target,
                            PairSource& pair, const std::function<AnchorChain&(const Contexts&)>& anchors,
                            PlacementSearch& out) {
    using Seen = ContextCounter::Seen;
    using Why = UnplacedRange::Why;
    for (Range& r : ranges_) {
        // The bytes around it at another margin found once in ORI and more often in TARGET: a
        // copy ORI does not explain, however the range would be placed.
        if (in_ori && r.why != Why::at_edge && copied_at_other_margin(r, other, pair)) {
            r.why = Why::copied;
            continue;
        }
        if (r.why) continue;
        const std::uint32_t id = *r.id;
        // Contexts alike enough to share a key with many others: a repeated table.
        if (index.alike(id)) {
            r.why = Why::twice_in_ori;
            continue;
        }
        if (in_ori) {
            const Seen seen = in_ori->seen(id);
            if (seen == Seen::none) throw pair.changed(false);  // its own bytes are gone: ORI changed
            if (seen == Seen::too_common) r.why = Why::too_common;
            if (seen == Seen::twice) r.why = Why::twice_in_ori;
            // Repeated in ORI, and more often still in TARGET: none of TARGET's copies can be
            // told for the one meant, by the data around it or otherwise.
            if (seen == Seen::twice && in_target.seen(id) != Seen::too_common &&
                in_target.times(id) > in_ori->times(id))
                r.why = Why::copied;
            if (r.why) continue;
        }
        switch (in_target.seen(id)) {
            case Seen::none: r.why = Why::not_in_target; break;
            // Once in ORI, more often in TARGET: a copy ORI does not explain, which the data
            // around the range cannot rule out either.
            case Seen::twice:
                r.why = Why::twice_in_target;
                r.doubled = true;
                break;
            case Seen::too_common:
                r.why = Why::too_common;
                r.doubled = true;
                break;
            case Seen::once: {
                r.shift = static_cast<std::int64_t>(in_target.at(id)) - static_cast<std::int64_t>(r.context_start());
                // Where its surroundings may lie, besides where the map says: where a flank is,
                // and, where the map has no link next to it, where ORI as a whole may.
                std::vector<std::int64_t> around;
                const OriMap::Neighbours n = map.neighbours(r.start, r.end);
                if (!n.before && !n.after) around = offsets;
                for (std::size_t side = 0; side < 2; ++side) {
                    if (!r.flanks[side] || index.alike(*r.flanks[side]) || in_target.seen(*r.flanks[side]) != Seen::once)
                        continue;
                    const std::uint64_t from = side == 0 ? r.context_start() - flank : r.context_end();
                    around.push_back(static_cast<std::int64_t>(in_target.at(*r.flanks[side])) -
                                     static_cast<std::int64_t>(from));
                }
                r.why = judge(r, map, around, target, pair);
                pair.meter().add(0);
                break;
            }
        }
    }
    // The anchors are counted only where they can decide it: some range needs them, and
    // none is beyond their help (then nothing is placed anyway).
    Contexts wanted;
    bool hopeless = false;
    for (const Range& r : ranges_) {
        if (!r.why) continue;
        if (can_be_anchored(r)) {
            wanted.emplace_back(r.context_start(), r.context_end());
        } else {
            hopeless = true;
        }
    }
    if (in_ori && !wanted.empty() && !hopeless) {
        place_by_anchors(anchors(wanted), map, target, pair);
    } else {
        for (Range& r : ranges_) {
            if (r.why && can_be_anchored(r)) r.around = UnplacedRange::Around::not_looked_at;
        }
    }
    // Without ORI's count (some range can be placed by neither proof) a range found once
    // in TARGET is neither proven nor refused: only the others are named.
    if (in_ori) check_overlaps();
    for (const Range& r : ranges_) {
        if (!r.why) continue;
        ++out.unplaced_total;
        if (out.unplaced.size() < kept_ranges)
            out.unplaced.push_back(UnplacedRange{r.start, r.end - r.start, *r.why, r.around});
    }
    if (out.unplaced_total > 0 || !in_ori) return false;

    // In ORI's order, none on the one before.
    std::int64_t free_from = 0;
    for (const Range& r : ranges_) {
        const std::int64_t at = static_cast<std::int64_t>(r.start) + r.shift;
        if (at < free_from) {
            out.out_of_order = true;
            return false;
        }
        free_from = at + static_cast<std::int64_t>(r.end - r.start);
    }
    return true;
}

Placement RangePlacement::write(ByteImage& target) const {
    Placement p;
    p.kind = Placement::Kind::moved_ranges;
    p.changed_ranges = ranges_.size();
    std::map<std::int64_t, std::uint64_t> moves;
    p.anchored = anchored_;
    for (const Range& r : ranges_) {
        ++moves[r.shift];
        std::optional<ChangeRange> run;
        const auto close = [&] {
            if (!run) return;
            ++p.written_total;
            if (p.written.size() < kept_ranges) p.written.push_back(*run);
            run.reset();
        };
        for_each_change(mod_.data() + r.mod_at, ori_at(r, r.start), r.start, r.start, r.end, [&](const Change& c) {
            const auto tgt = static_cast<std::uint64_t>(static_cast<std::int64_t>(c.addr) + r.shift);
            target[tgt] = c.new_val;  // the context, ORI byte included, was found here
            ++p.count;
            if (r.anchored) ++p.anchored[*r.anchored].changes;
            if (run && c.addr == run->pair_addr + run->length) {
                ++run->length;
            } else {
                close();
                run = ChangeRange{c.addr, tgt, 1, ChangeRange::Kind::written, r.shift};
            }
            return true;
        });
        close();
    }
    p.moves.assign(moves.begin(), moves.end());
    std::stable_sort(p.moves.begin(), p.moves.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    return p;
}

void RangePlacement::each_change(const std::function<void(const Change&)>& visit) const {
    for (const Range& r : ranges_) {
        ori::for_each_change(mod_.data() + r.mod_at, ori_at(r, r.start), r.start, r.start, r.end, [&](const Change& c) {
            visit(c);
            return true;
        });
    }
}

std::vector<MovedSpan> RangePlacement::spans() const {
    std::vector<MovedSpan> s;
    s.reserve(ranges_.size());
    for (const Range& r : ranges_) s.push_back(MovedSpan{r.start, r.end, r.shift});
    return s;
}

}  // namespace ori
