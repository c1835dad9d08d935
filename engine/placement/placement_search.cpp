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

namespace {

// One search, its evidence held between the steps that gather and weigh it.
class Search {
public:
    Search(PairSource& pair, std::uint64_t len, ByteImage& target, std::optional<std::int64_t> tried_offset)
        : pair_(pair), len_(len), target_(target), tried_(tried_offset), ranges_(len), vote_(len, target.size(), tried_offset),
          map_(len) {}

    PlacementSearch run() {
        first_pass();
        if (ranges_.changes() == 0) return std::move(out_);  // nothing to transfer anywhere
        read_the_ranges();
        count_in_target();
        count_in_ori();
        one_offset();
        moved_ranges();
        last_check();
        return std::move(out_);
    }

private:
    // 1. The pair: the changed ranges, and samples of ORI for the vote and the map. Everything
    //    the search reads of ORI from here on is held against this pass.
    void first_pass() {
        pair_.keep_block_digests();
        std::uint64_t base = 0;
        const std::uint8_t *m = nullptr, *o = nullptr;
        pair_.rewind();
        while (const std::size_t n = pair_.next(m, o)) {
            for_each_change(m, o, base, base, base + n, [&](const Change& c) {
                ranges_.add(c);
                return true;
            });
            vote_.sample(o, base, base + n);
            vote_.measure(o, base, base + n, target_);
            map_.sample(o, base, base + n);
            base += n;
        }
    }

    // 2. Each range's bytes again by address, its context chosen, the map's samples around it.
    void read_the_ranges() {
        if (!ranges_.holds()) {
            out_.too_many_ranges = ranges_.total_ranges();
            out_.too_many_bytes = ranges_.span_bytes();
            ranges_.use_spots();
        }
        ranges_.read_contexts(pair_);
        ranges_.choose_contexts(contexts_);
        contexts_.build();
        map_.sample_around(ranges_.bounds(), pair_);
        map_.build();
    }

    // 3. TARGET: the map's samples, each context, each sample's votes.
    void count_in_target() {
        map_.count_in_target(target_, pair_.meter());
        in_target_.emplace(contexts_, target_.size());
        in_target_->look_whole(target_.data(), pair_.meter());
        ranges_.choose_other_margins(contexts_, *in_target_, other_margins_);
        other_margins_.count_in_target(target_, pair_.meter());
        vote_.vote(target_, pair_.meter());
    }

    // 4. ORI once more: the map's samples, and where wanted the contexts, the anchors and the
    //    comparison at each offset with votes. ORI's count of the contexts places ranges, or
    //    says why not; an offset the vote may prove is held against it too.
    void count_in_ori() {
        const bool wants_comparing = vote_.wants_comparing(tried_);
        const bool worth_counting = ranges_.holds() && ranges_.worth_counting_in_ori(contexts_, *in_target_);
        if (worth_counting || wants_comparing) {
            // The flanks were wanted in TARGET only.
            contexts_.drop_keys(ContextIndex::Asked::whether_once);
            in_ori_.emplace(contexts_, len_, ContextCounter::max_times, false);
            other_margins_.start_ori(len_);
        }
        // Where TARGET's count already shows a range its own context may not place, the
        // anchors are counted in ORI along with the contexts, in the same pass.
        if (worth_counting) early_ = ranges_.may_want_anchors(contexts_, *in_target_);
        if (!early_.empty()) {
            anchors_.emplace(len_);
            anchors_->sample_around(early_, pair_);
            anchors_->build();
            pair_.meter().add(0);
            anchors_->count_in_target(target_, pair_.meter());
        }
        ori_keys_pass(
            pair_,
            [&](const std::uint8_t* text, std::uint64_t text_base, std::uint64_t text_end, std::uint64_t from,
                std::uint64_t to) {
                map_.count_in_ori(text, text_base, text_end, from, to);
                if (in_ori_) in_ori_->look(text, text_base, text_end, from, to);
                other_margins_.look_in_ori(text, text_base, text_end, from, to);
                if (anchors_) anchors_->count_in_ori(text, text_base, text_end, from, to);
            },
            [&](const std::uint8_t* ori, std::uint64_t at, std::uint64_t end) {
                if (wants_comparing) vote_.compare(ori, at, end, target_, pair_.meter());
            });
        if (wants_comparing) vote_.finish(pair_, target_);
        map_.finish_ori(pair_);
        map_.link();
        if (in_ori_) {
            const auto reread = [&](std::uint64_t at, std::uint8_t* bytes, std::size_t n) {
                pair_.ori_bytes(at, bytes, n);
                pair_.meter().add(0);  // a stop is heard between rereads too
            };
            in_ori_->finish(reread);
            other_margins_.finish_ori(reread);
            if (anchors_) {
                anchors_->finish_ori(pair_);
                anchors_->link();
            }
        }
    }

    // 5. One offset, if the vote proves one and neither the contexts' counts nor the map
    //    forbid it: written as a transfer at that offset would, exact next to each change.
    void one_offset() {
        OffsetVote::Verdict verdict = vote_.decide();
        // The bytes around a change occur more often in TARGET than in ORI: which of those
        // places the change belongs to is not proven.
        if (verdict.offset && in_ori_) {
            if (const auto at = ranges_.repeated_in_target(contexts_, *in_target_, *in_ori_, other_margins_, pair_)) {
                verdict.doubt = OffsetDoubt{OffsetDoubt::Why::repeated, *verdict.offset, 0, 0, 0, *at};
                verdict.offset.reset();
            }
        }
        // Around no change may TARGET hold a copy ORI does not explain, nor ORI's data at
        // another distance.
        if (verdict.offset && tried_ != verdict.offset) {
            if (const auto against = ranges_.against_map_at(map_, *verdict.offset, target_, pair_)) {
                const auto why = against->first == UnplacedRange::Why::copied ? OffsetDoubt::Why::repeated
                                                                               : OffsetDoubt::Why::own_place;
                verdict.doubt = OffsetDoubt{why, *verdict.offset, 0, 0, 0, against->second};
                verdict.offset.reset();
            }
        }
        // Doubts about the offset the transfer has just verified add nothing to its report.
        if (verdict.doubt && !(verdict.doubt->why != OffsetDoubt::Why::too_much && tried_ == verdict.doubt->offset))
            out_.offset_doubt = verdict.doubt;
        if (!verdict.offset || tried_ == verdict.offset) return;  // a verified offset that failed is no news
        check_.emplace(target_, pair_.meter());  // before anything is written into the copy
        std::optional<std::uint64_t> differs_at;
        out_.found = write_at_offset(pair_, len_, *verdict.offset, target_, ranges_, differs_at);
        if (out_.found) {
            spans_.push_back(MovedSpan{0, len_, *verdict.offset});
        } else if (differs_at) {
            out_.offset_doubt = OffsetDoubt{OffsetDoubt::Why::differs_next, *verdict.offset, 0, 0, 0, *differs_at};
        } else {
            out_.offset_refused = verdict.offset;
        }
    }

    // 6. Otherwise each range on its own, by its context or the unique data around it, every
    //    place held against the map. Where ORI as a whole may lie in TARGET: each offset with
    //    a vote, and where the transfer expected it. With votes too many to weigh it is not
    //    known, and no range found elsewhere can be told from a stray copy of its context.
    void moved_ranges() {
        if (out_.found || !ranges_.holds() || vote_.too_much()) return;
        std::vector<std::int64_t> offsets = vote_.offsets();
        if (tried_) offsets.push_back(*tried_);
        const auto anchors = [this](const RangePlacement::Contexts& wanted) -> AnchorChain& {
            return linked_anchors(wanted);
        };
        if (!ranges_.decide(contexts_, *in_target_, in_ori_ ? &*in_ori_ : nullptr, other_margins_, map_, offsets, target_, pair_,
                            anchors, out_))
            return;
        if (!check_) check_.emplace(target_, pair_.meter());
        out_.found = ranges_.write(target_);
        out_.found->ori_len = len_;
        out_.found->tgt_len = target_.size();
        spans_ = ranges_.spans();
    }

    // The anchors, counted in TARGET and in ORI once some range needs them, where they were
    // not counted with the contexts.
    AnchorChain& linked_anchors(const RangePlacement::Contexts& wanted) {
        if (anchors_) {
            // Contexts of different margins need not start in their ranges' order.
            RangePlacement::Contexts have = early_, want = wanted;
            std::sort(have.begin(), have.end());
            std::sort(want.begin(), want.end());
            if (std::includes(have.begin(), have.end(), want.begin(), want.end())) return *anchors_;
        }
        anchors_.emplace(len_);
        anchors_->sample_around(wanted, pair_);
        anchors_->build();
        pair_.meter().add(0);
        anchors_->count_in_target(target_, pair_.meter());
        ori_keys_pass(
            pair_,
            [&](const std::uint8_t* text, std::uint64_t text_base, std::uint64_t text_end, std::uint64_t from,
                std::uint64_t to) { anchors_->count_in_ori(text, text_base, text_end, from, to); },
            [](const std::uint8_t*, std::uint64_t, std::uint64_t) {});
        anchors_->finish_ori(pair_);
        anchors_->link();
        return *anchors_;
    }

    // 7. The copy held against a fingerprint of TARGET as read and the changes taken again:
    //    for one offset the pair read once more; for moved ranges the ranges' bytes, held
    //    since they were read and checked against the first pass.
    void last_check() {
        if (!out_.found) return;
        const ChangeSource read_again = [&](const std::function<void(const Change&)>& visit) {
            std::uint64_t at = 0;
            const std::uint8_t *m = nullptr, *o = nullptr;
            pair_.rewind();
            while (const std::size_t n = pair_.next(m, o)) {
                for_each_change(m, o, at, at, at + n, [&](const Change& c) {
                    visit(c);
                    return true;
                });
                at += n;
            }
        };
        const ChangeSource held = [&](const std::function<void(const Change&)>& visit) { ranges_.each_change(visit); };
        const bool one = out_.found->kind == Placement::Kind::one_offset;
        check_->verify(one ? read_again : held, pair_, spans_, target_, ranges_.digest(), pair_.meter());
        out_.found->patched = std::move(target_);
    }

    PairSource& pair_;
    std::uint64_t len_;
    ByteImage& target_;
    std::optional<std::int64_t> tried_;
    PlacementSearch out_;
    RangePlacement ranges_;
    OffsetVote vote_;
    OriMap map_;
    ContextIndex contexts_;
    std::optional<ContextCounter> in_target_, in_ori_;
    OtherMargins other_margins_;
    std::optional<AnchorChain> anchors_;
    RangePlacement::Contexts early_;  // the contexts whose anchors were counted with the contexts
    std::optional<PlacementCheck> check_;
    std::vector<MovedSpan> spans_;
};

}  // namespace

PlacementSearch search_placement(PairSource& pair, std::uint64_t len, ByteImage& target,
                                 std::optional<std::int64_t> tried_offset) {
    return Search(pair, len, target, tried_offset).run();
}

}  // namespace ori
