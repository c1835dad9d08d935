/*
 * Sorts each change by what TARGET holds there and builds a report from it. Each classified change
 * updates a count and the picture, and a mismatch also extends or starts a run of addresses.
 * Changes must come in ascending order for runs to join, and finish is called once, last, as it
 * moves the results out.
 */
#include "mismatch_scan.h"

#include <algorithm>
#include <tuple>

namespace ori {

void RangeCollector::add(std::uint64_t addr, ChangeRange::Kind kind) {
    if (open_ && kind == current_.kind && addr == current_.pair_addr + current_.length) {
        ++current_.length;
        return;
    }
    close();
    current_ = ChangeRange{addr, addr + shift_, 1, kind, std::nullopt};
    open_ = true;
}

std::pair<std::vector<ChangeRange>, std::uint64_t> RangeCollector::finish() {
    close();
    return {std::move(kept_), total_};
}

void RangeCollector::close() {
    if (!open_) return;
    ++total_;
    if (kept_.size() < kept_ranges) kept_.push_back(current_);
    open_ = false;
}

// Address a spans [a * 64 / len, (a + 1) * 64 / len) in slice units; in a pair shorter
// than 64 bytes one address spans several slices.
void Picture::mark(std::uint64_t addr, Cell cell) {
    __extension__ using wide = unsigned __int128;
    // Rounds the start down and the end up: with len_ 10, address 3 marks slices 19 to 25. Needs
    // len_ above zero and addr below it.
    const auto first = static_cast<std::size_t>(wide{addr} * picture_cells / len_);
    const auto end = static_cast<std::size_t>((wide{addr + 1} * picture_cells + len_ - 1) / len_);
    for (std::size_t i = first; i < end; ++i) marks_[i] = std::max(marks_[i], cell);
}

void MismatchScan::classify(const Change& change, const ByteImage& target) {
    // A negative offset wraps: address 2 with offset -5 becomes a huge value, which the size test
    // rejects.
    const std::uint64_t tgt_addr = change.addr + shift_;
    const bool inside = tgt_addr < target.size();
    if (inside && target[tgt_addr] == change.ori_val) {
        agreed(change.addr);
    } else if (inside && target[tgt_addr] == change.new_val) {
        ++report_.already_mod;
        picture_.mark(change.addr, Cell::already_mod);
        ranges_.add(change.addr, ChangeRange::Kind::already_mod);
    } else {
        ++report_.other;
        picture_.mark(change.addr, Cell::other);
        ranges_.add(change.addr, ChangeRange::Kind::other);
    }
}

// Leaves ranges_ alone: the skipped address itself splits a run, so mismatches at 10 and 12 around
// an agreement at 11 form two.
void MismatchScan::agreed(std::uint64_t addr) {
    ++report_.agree;
    picture_.mark(addr, Cell::agrees);
}

MismatchReport MismatchScan::finish() {
    std::tie(report_.ranges, report_.total_ranges) = ranges_.finish();
    report_.cells = picture_.cells();
    return std::move(report_);
}

}  // namespace ori
