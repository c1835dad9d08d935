#include "transfer.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "alignment.h"
#include "changes.h"
#include "pair_source.h"
#include "placement/placement_search.h"
#include "placement/shift_search.h"
#include "stage_meter.h"
#include "surroundings_check.h"
#include "verify_pass.h"

namespace ori {

namespace {

TransferResult cancelled() {
    TransferResult r;
    r.status = TransferStatus::cancel;
    return r;
}

TransferResult failed(std::optional<PlacementSearch> search = std::nullopt) {
    TransferResult r;
    r.status = TransferStatus::failed;
    r.search = std::move(search);
    return r;
}

TransferResult refused(const Refusal& refusal, std::optional<PlacementSearch> search = std::nullopt) {
    TransferResult r = failed(std::move(search));
    r.refusal = refusal;
    return r;
}

// Looks for the ORI data in TARGET after a failed transfer, first for the ranges of the
// mismatch report when there is one, as one stage of progress.
PlacementSearch search(PairSource& pair, std::uint64_t len_pair, ByteImage& target,
                       std::optional<std::int64_t> tried_offset, MessageBoxes& boxes,
                       std::vector<ChangeRange>* mismatched = nullptr) {
    // The plan for the bar: the pair twice, ORI once more, TARGET once and once more for
    // the report. A place found is verified in one more pass, past the plan.
    const std::uint64_t len_tgt = target.size();
    StageMeter searching(boxes, Stage::searching, 3 * len_pair + len_tgt + (mismatched ? len_tgt : 0));
    const Watching watching(pair, searching);
    if (mismatched) find_shifts(pair, len_pair, target, *tried_offset, *mismatched);
    PlacementSearch found = search_placement(pair, len_pair, target, tried_offset);
    searching.finish();
    return found;
}

// The copy as it was read again after a pass that wrote `count` changes at `at`
// (`back`), or those changes written into it once more: the pair must give exactly those
// changes, with the byte to replace at each place.
void rewrite(PairSource& pair, const Alignment& at, std::uint64_t count, ByteImage& target, bool back) {
    std::uint64_t base = 0, seen = 0;
    bool as_expected = true;
    const std::uint8_t *m = nullptr, *o = nullptr;
    pair.rewind();
    while (const std::size_t n = pair.next(m, o)) {
        for_each_change(m, o, base, base, base + n, [&](const Change& c) {
            ++seen;
            const auto t = static_cast<std::uint64_t>(static_cast<std::int64_t>(c.addr) + at.offset);
            if (t >= target.size() || target[t] != (back ? c.new_val : c.ori_val)) {
                as_expected = false;
                return false;
            }
            target[t] = back ? c.ori_val : c.new_val;
            return true;
        });
        if (!as_expected) break;
        base += n;
    }
    if (!as_expected || seen != count) throw pair.changed(std::nullopt);
}

// The whole transfer, in the order the user meets it: the pair test, the alignment and
// its question, then one pass that verifies and writes every change. Where the files do
// not line up or TARGET disagrees, the ORI data is looked for elsewhere in TARGET.
TransferResult transfer(PairSource& pair, std::uint64_t len_mod, std::uint64_t len_ori, ByteImage target,
                        MessageBoxes& boxes) {
    const std::uint64_t len_tgt = target.size();

    if (len_mod != len_ori) {
        Refusal why;
        why.kind = Refusal::Kind::size_mismatch;
        why.len_mod = len_mod;
        why.len_ori = len_ori;
        boxes.refuse(why);
        return refused(why);
    }

    const std::optional<Alignment> alignment = align(len_mod, len_tgt);
    if (!alignment) {
        Refusal why;
        why.kind = Refusal::Kind::unsupported_sizes;
        why.len_mod = len_mod;
        why.len_ori = len_ori;
        why.len_tgt = len_tgt;
        boxes.refuse(why);  // told at once: the user reads it before the search that follows
        return refused(why, search(pair, len_mod, target, std::nullopt, boxes));
    }
    if (alignment->mode == Mode::small_to_big_end &&
        !boxes.ask({Question::Kind::pair_smaller, static_cast<std::uint64_t>(alignment->offset)})) {
        return cancelled();
    }
    if (alignment->mode == Mode::big_to_small_end && !boxes.ask({Question::Kind::pair_larger, alignment->cut})) {
        return cancelled();
    }

    StageMeter comparing(boxes, Stage::comparing, len_mod);
    const Watching watching(pair, comparing);
    const std::uint64_t lo = alignment->cut;
    const std::uint64_t hi = static_cast<std::uint64_t>(
        std::clamp<std::int64_t>(static_cast<std::int64_t>(len_tgt) - alignment->offset, 0, static_cast<std::int64_t>(len_mod)));
    SurroundingsCheck surroundings(lo, std::max(lo, hi));
    PassOutcome pass = verify_and_write(pair, len_mod, *alignment, target, true, default_undo_capacity, &surroundings);
    if (pass.end == PassOutcome::End::applied &&
        !(surroundings.near_differences().empty() && surroundings.far_differences().empty())) {
        // Looked for in TARGET as read: where the data moved a few bytes, the place it went
        // overlaps the changes just written.
        rewrite(pair, *alignment, pass.count, target, true);
        if (!surroundings.near_differences().empty())
            pass.moved = surroundings_elsewhere(pair, len_mod, surroundings.near_differences(), target, alignment->offset);
        if (!pass.moved) {
            std::vector<SurroundingsCheck::Near> any = surroundings.near_differences();
            any.insert(any.end(), surroundings.far_differences().begin(), surroundings.far_differences().end());
            std::sort(any.begin(), any.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
            pass.moved = surroundings_shifted(pair, len_mod, any, target, alignment->offset);
        }
        if (pass.moved) {
            pass.end = PassOutcome::End::moved;
        } else {
            rewrite(pair, *alignment, pass.count, target, false);
        }
    }
    comparing.finish();
    switch (pass.end) {
        case PassOutcome::End::applied: {
            TransferResult r;
            r.status = TransferStatus::applied;
            r.count = pass.count;
            r.written = std::move(pass.written);
            r.written_total = pass.written_total;
            r.target_vs_ori = std::move(pass.target_vs_ori);
            r.patched = std::move(target);
            return r;
        }
        case PassOutcome::End::below_cut: {
            Refusal why;
            why.kind = Refusal::Kind::change_outside_end;
            why.len_mod = len_mod;
            why.len_ori = len_ori;
            why.len_tgt = len_tgt;
            why.change_at = pass.below_cut_addr;
            why.cut = alignment->cut;
            boxes.refuse(why);
            return refused(why, search(pair, len_mod, target, std::nullopt, boxes));
        }
        case PassOutcome::End::moved: {
            // The data moved: the changes are looked for where it went, as for a mismatch.
            TransferResult r = failed(search(pair, len_mod, target, alignment->offset, boxes));
            r.moved = std::move(pass.moved);
            return r;
        }
        case PassOutcome::End::mismatch: break;
    }
    TransferResult r = failed(search(pair, len_mod, target, alignment->offset, boxes, &pass.mismatch->ranges));
    r.mismatch = std::move(pass.mismatch);
    return r;
}

}  // namespace

SaveRules output_rules(const TransferResult& result) {
    SaveRules rules;
    rules.inputs = result.inputs;
    if (result.inputs.size() == 3) rules.new_mode = result.inputs[2].state.mode;
    return rules;
}

TransferResult transfer_images(const ByteImage& mod, const ByteImage& ori, ByteImage target, MessageBoxes& boxes,
                               std::size_t buffer_size) {
    try {
        ImagePair pair(mod, ori, buffer_size);
        return transfer(pair, mod.size(), ori.size(), std::move(target), boxes);
    } catch (const Stopped&) {
        return cancelled();
    }
}

TransferResult analyse_and_patch(const std::filesystem::path& mod_path, const std::filesystem::path& ori_path,
                                 const std::filesystem::path& target_path, MessageBoxes& boxes,
                                 std::size_t buffer_size) {
    // Opened in the order MOD, ORI, TARGET; only TARGET is read whole, into its copy.
    InputFile mod(mod_path);
    InputFile ori(ori_path);
    InputFile tgt(target_path);
    std::optional<ByteImage> target = load_bytes(tgt, boxes, Stage::reading_target, buffer_size);
    if (!target) return cancelled();
    TransferResult result;
    try {
        FilePair pair(mod, ori, buffer_size);
        result = transfer(pair, mod.size(), ori.size(), std::move(*target), boxes);
    } catch (const Stopped&) {
        return cancelled();
    }
    // Whatever the outcome, it holds only for the files as they were opened: a file written
    // meanwhile, even where it had been read already, is named instead of any result.
    if (result.status != TransferStatus::cancel) {
        for (const InputFile* file : {&mod, &ori, &tgt}) file->check_unchanged();
    }
    result.inputs = {mod.record(), ori.record(), tgt.record()};
    return result;
}

}  // namespace ori
