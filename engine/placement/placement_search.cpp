#include "placement_search.h"

#include <algorithm>

#include "anchor_chain.h"
#include "changes.h"
#include "context_count.h"
#include "offset_vote.h"
#include "ori_map.h"
#include "placement_check.h"
#include "range_placement.h"
#include "surroundings_check.h"
#include "verify_pass.h"

namespace ori {

namespace {

// Every change verified and written exactly as a transfer at offset `d` would, with TARGET
// equal to ORI next to each change and holding most of its surroundings. Where it does not,
// `differs_at` names the first change that says so.
std::optional<Placement> write_at_offset(PairSource& pair, std::uint64_t len, std::int64_t d, ByteImage& target,
                                         const RangePlacement& ranges, std::optional<std::uint64_t>& differs_at) {
    const bool covered = static_cast<std::int64_t>(ranges.first_change()) + d >= 0 &&
                         static_cast<std::int64_t>(ranges.last_change()) + d < static_cast<std::int64_t>(target.size());
    if (!covered) return std::nullopt;
    const Alignment at{Mode::same, d, d < 0 ? static_cast<std::uint64_t>(-d) : 0};
    pair.rewind();
    // A short undo log: the ranges' bytes are held beside it, and memory stays within
    // TARGET and a few MiB.
    const std::uint64_t lo = at.cut;
    const std::int64_t hi = std::clamp<std::int64_t>(static_cast<std::int64_t>(target.size()) - d, 0,
                                                     static_cast<std::int64_t>(len));
    SurroundingsCheck surroundings(lo, std::max(lo, static_cast<std::uint64_t>(hi)), true);
    PassOutcome pass = verify_and_write(pair, len, at, target, false, std::size_t{1} << 16, &surroundings);
    if (pass.end == PassOutcome::End::moved) differs_at = surroundings.failed_at();
    if (pass.end != PassOutcome::End::applied) return std::nullopt;
    Placement p;
    p.kind = Placement::Kind::one_offset;
    p.offset = d;
    p.count = pass.count;
    p.written = std::move(pass.written);
    for (ChangeRange& r : p.written) r.shift = d;
    p.written_total = pass.written_total;
    p.changed_ranges = ranges.total_ranges();
    p.target_vs_ori = std::move(pass.target_vs_ori);
    return p;
}

}  // namespace

// The passes the two proofs share, in order:
//  1. the pair: the changed ranges, and samples of ORI for the offset vote;
//  2. each range's bytes again by address, its context and flanks chosen (past the bound
//     on ranges, single changes spread over the pair stand in);
//  3. TARGET: where each context occurs, and where each sample votes;
//  4. ORI, where that can still prove or refuse anything: where each context occurs, and
//     how ORI's data compares with TARGET at each offset with votes;
//  5. the verdict: one offset if proven, else the ranges if every one is, each by its own
//     context or by the unique data around it (anchors, taken around the contexts that
//     need them and counted in TARGET and in ORI: in step 4 where TARGET's count already
//     shows such a range, else once the verdict asks for them);
//  6. the copy written, and held against a fingerprint of TARGET as read and the changes
//     taken again.
PlacementSearch search_placement(PairSource& pair, std::uint64_t len, ByteImage& target,
                                 std::optional<std::int64_t> tried_offset) {
    PlacementSearch out;
    RangePlacement ranges(len);
    OffsetVote vote(len, target.size());
    OriMap map(len);
    std::optional<AnchorChain> anchors;

    // Everything the search reads of ORI from here on is held against this first pass.
    pair.keep_block_digests();
    std::uint64_t base = 0;
    const std::uint8_t *m = nullptr, *o = nullptr;
    pair.rewind();
    while (const std::size_t n = pair.next(m, o)) {
        for_each_change(m, o, base, base, base + n, [&](const Change& c) {
            ranges.add(c);
            return true;
        });
        vote.sample(o, base, base + n);
        map.sample(o, base, base + n);
        base += n;
    }
    if (ranges.changes() == 0) return out;  // nothing to transfer anywhere

    ContextIndex contexts;
    if (!ranges.holds()) {
        out.too_many_ranges = ranges.total_ranges();
        out.too_many_bytes = ranges.span_bytes();
        ranges.use_spots();
    }
    ranges.read_contexts(pair);
    ranges.choose_contexts(contexts);
    contexts.build();
    map.sample_around(ranges.bounds(), pair);
    map.build();
    map.count_in_target(target, pair.meter());

    ContextCounter in_target(contexts, target.size());
    in_target.look_whole(target.data(), pair.meter());
    vote.vote(target, pair.meter());
    const bool by_ranges = ranges.holds();

    // ORI's count of the contexts and anchors places ranges, or says why not. An offset
    // the vote may prove is held against that count too.
    std::optional<ContextCounter> in_ori;
    const bool wants_comparing = vote.wants_comparing(tried_offset);
    const bool worth_counting = by_ranges && ranges.worth_counting_in_ori(contexts, in_target);
    if (worth_counting || wants_comparing) in_ori.emplace(contexts, len);
    // Where TARGET's count already shows a range its own context may not place, the anchors
    // are counted in ORI along with the contexts, in the same pass.
    const RangePlacement::Contexts early = worth_counting ? ranges.may_want_anchors(contexts, in_target)
                                                          : RangePlacement::Contexts{};
    if (!early.empty()) {
        anchors.emplace(len);
        anchors->sample_around(early, pair);
        anchors->build();
        pair.meter().add(0);
        anchors->count_in_target(target, pair.meter());
    }
    // ORI once more: the map's samples, and where wanted the contexts, the anchors and
    // the comparison at each offset with votes.
    ori_keys_pass(
        pair,
        [&](const std::uint8_t* text, std::uint64_t text_base, std::uint64_t text_end, std::uint64_t from,
            std::uint64_t to) {
            map.count_in_ori(text, text_base, text_end, from, to);
            if (in_ori) in_ori->look(text, text_base, text_end, from, to);
            if (anchors) anchors->count_in_ori(text, text_base, text_end, from, to);
        },
        [&](const std::uint8_t* ori, std::uint64_t at, std::uint64_t end) {
            if (wants_comparing) vote.compare(ori, at, end, target, pair.meter());
        });
    map.finish_ori(pair);
    map.link();
    if (in_ori) {
        in_ori->finish([&](std::uint64_t at, std::uint8_t* bytes, std::size_t n) {
            pair.ori_bytes(at, bytes, n);
            pair.meter().add(0);  // a stop is heard between rereads too
        });
        if (anchors) {
            anchors->finish_ori(pair);
            anchors->link();
        }
    }
    // The anchors, counted in TARGET and in ORI once some range needs them, where they
    // were not counted with the contexts.
    const auto linked_anchors = [&](const RangePlacement::Contexts& wanted) -> AnchorChain& {
        if (anchors) {
            // Contexts of different margins need not start in their ranges' order.
            RangePlacement::Contexts have = early, want = wanted;
            std::sort(have.begin(), have.end());
            std::sort(want.begin(), want.end());
            if (std::includes(have.begin(), have.end(), want.begin(), want.end())) return *anchors;
        }
        anchors.emplace(len);
        anchors->sample_around(wanted, pair);
        anchors->build();
        pair.meter().add(0);
        anchors->count_in_target(target, pair.meter());
        ori_keys_pass(
            pair,
            [&](const std::uint8_t* text, std::uint64_t text_base, std::uint64_t text_end, std::uint64_t from,
                std::uint64_t to) { anchors->count_in_ori(text, text_base, text_end, from, to); },
            [](const std::uint8_t*, std::uint64_t, std::uint64_t) {});
        anchors->finish_ori(pair);
        anchors->link();
        return *anchors;
    };

    OffsetVote::Verdict verdict = vote.decide();
    // ORI at one offset, but the bytes around a change, once in ORI, more than once in
    // TARGET: which of those places the change belongs to is not proven.
    if (verdict.offset && in_ori) {
        if (const auto at = ranges.repeated_in_target(contexts, in_target, *in_ori)) {
            verdict.doubt = OffsetDoubt{OffsetDoubt::Why::repeated, *verdict.offset, 0, 0, 0, *at};
            verdict.offset.reset();
        }
    }
    std::vector<MovedSpan> spans;
    // Taken before anything is written into the copy.
    std::optional<PlacementCheck> check;
    // The map decides for one offset too: around no change may TARGET hold a copy ORI does
    // not explain, nor ORI's data at another distance.
    if (verdict.offset && tried_offset != verdict.offset) {
        if (const auto against = ranges.against_map_at(map, *verdict.offset, target, pair)) {
            const auto why = against->first == UnplacedRange::Why::copied ? OffsetDoubt::Why::repeated
                                                                           : OffsetDoubt::Why::own_place;
            verdict.doubt = OffsetDoubt{why, *verdict.offset, 0, 0, 0, against->second};
            verdict.offset.reset();
        }
    }
    if (verdict.doubt && !(verdict.doubt->why != OffsetDoubt::Why::too_much && tried_offset == verdict.doubt->offset))
        out.offset_doubt = verdict.doubt;
    if (verdict.offset && tried_offset != verdict.offset) {  // a verified offset that failed is no news
        check.emplace(target, pair.meter());
        std::optional<std::uint64_t> differs_at;
        out.found = write_at_offset(pair, len, *verdict.offset, target, ranges, differs_at);
        if (out.found) {
            spans.push_back(MovedSpan{0, len, *verdict.offset});
        } else if (differs_at) {
            out.offset_doubt = OffsetDoubt{OffsetDoubt::Why::differs_next, *verdict.offset, 0, 0, 0, *differs_at};
        } else {
            out.offset_refused = verdict.offset;
        }
    }
    // Where ORI as a whole may lie in TARGET: each offset with a vote, and where the
    // transfer expected it. With votes too many to weigh it is not known, and no range
    // found elsewhere can be told from a stray copy of its context.
    std::vector<std::int64_t> offsets = vote.offsets();
    if (tried_offset) offsets.push_back(*tried_offset);
    if (!out.found && by_ranges && !vote.too_much() &&
        ranges.decide(contexts, in_target, in_ori ? &*in_ori : nullptr, map, offsets, target, pair, linked_anchors,
                      out)) {
        if (!check) check.emplace(target, pair.meter());
        out.found = ranges.write(target);
        spans = ranges.spans();
    }
    if (out.found) {
        // The changes again: for one offset the pair read once more; for moved ranges the
        // ranges' bytes, held since they were read and checked against the first pass.
        const ChangeSource read_again = [&](const std::function<void(const Change&)>& visit) {
            std::uint64_t at = 0;
            pair.rewind();
            while (const std::size_t n = pair.next(m, o)) {
                for_each_change(m, o, at, at, at + n, [&](const Change& c) {
                    visit(c);
                    return true;
                });
                at += n;
            }
        };
        const ChangeSource held = [&](const std::function<void(const Change&)>& visit) { ranges.each_change(visit); };
        const bool one_offset = out.found->kind == Placement::Kind::one_offset;
        check->verify(one_offset ? read_again : held, pair, spans, target, ranges.digest(), pair.meter());
        out.found->patched = std::move(target);
    }
    return out;
}

}  // namespace ori
