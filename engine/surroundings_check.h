#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "byte_image.h"
#include "change_report.h"
#include "pair_source.h"
#include "placement/placement_types.h"

namespace ori {

// The transfer at one address checks the ORI byte at each change, and a byte that happens
// to match proves little: another software version whose data moved a few bytes holds
// zeros and common opcodes at many of the old addresses. So the pass also asks whether
// TARGET holds ORI's surroundings of each changed range there:
//  - in `reach` bytes on each side, at least three quarters agree;
//  - where some byte around it differs, the range is noted, so that its surroundings can be
//    looked for elsewhere in TARGET (see surroundings_elsewhere).
// Customer files with changes of their own away from the changes, the common case, pass.
//
// Fed by the pass in ascending order: each buffer's comparison first (the differing bytes),
// then its changes. Only the overlap [lo, hi) of pair addresses with TARGET is compared.
class SurroundingsCheck {
public:
    static constexpr std::uint64_t reach = 1024;
    // Differences this far from a change still ask whether the data moved next to it: maps
    // repeated copy after copy agree for kilobytes at the old address after a move by one copy.
    static constexpr std::uint64_t far_reach = 8192;
    static constexpr std::uint64_t near = 16;
    static constexpr std::uint64_t join_gap = 32;
    // Fewer bytes around a range than this (a tiny file) say nothing.
    static constexpr std::uint64_t least_compared = 16;

    // The pass compares at most this many bytes before it visits their changes.
    static constexpr std::uint64_t slice = std::uint64_t{64} << 10;

    // `exact_next`: any difference within `near` of a change fails the check too (a place
    // found, rather than the one the sizes give, must be ORI byte for byte next to each change).
    SurroundingsCheck(std::uint64_t lo, std::uint64_t hi, bool exact_next = false);

    // [from, to) is about to be compared; then differs() for each differing address in it.
    void comparing(std::uint64_t from, std::uint64_t to);
    void differs(std::uint64_t addr) { bits_[(addr & mask_) >> 6] |= std::uint64_t{1} << (addr & 63); }
    // Everything below `to` has been compared.
    void compared(std::uint64_t to);
    // A change that TARGET holds the ORI byte of, ascending.
    void change(std::uint64_t addr);
    // Once the pass has compared and visited everything.
    void finish();

    // The ranges whose surroundings mostly differ: the first and how many.
    [[nodiscard]] const std::optional<MovedSurroundings>& moved() const { return moved_; }
    // Whether the changes may not be written here, and the first range that says so.
    [[nodiscard]] bool failed() const { return moved_ || failed_at_; }
    [[nodiscard]] std::optional<std::uint64_t> failed_at() const {
        return moved_ ? std::optional<std::uint64_t>(moved_->pair_addr) : failed_at_;
    }
    // Ranges with some difference around them, the first `placement_max_ranges` of them.
    struct Near {
        std::uint64_t start = 0, end = 0;
    };
    [[nodiscard]] const std::vector<Near>& near_differences() const { return near_; }
    // Ranges with a difference within far_reach of them, but none within reach, ascending.
    [[nodiscard]] const std::vector<Near>& far_differences() const { return far_; }

private:
    struct Open {
        std::uint64_t start = 0, end = 0;
        std::uint64_t left_len = 0, left_diff = 0, near_diff = 0;
        bool left_far_diff = false;  // some difference within far_reach before it
    };
    [[nodiscard]] std::uint64_t count(std::uint64_t from, std::uint64_t to) const;
    [[nodiscard]] bool any(std::uint64_t from, std::uint64_t to) const;
    void close();
    void settle(const Open& r);

    std::uint64_t lo_, hi_;
    bool exact_next_;
    std::optional<std::uint64_t> failed_at_;  // with exact_next: the first range differing next to a change
    std::uint64_t mask_;
    std::vector<std::uint64_t> bits_;  // a ring over the recent addresses: 1 where TARGET differs
    std::uint64_t compared_ = 0;
    std::optional<Open> open_;
    std::deque<Open> waiting_;  // closed, their right side not yet compared
    std::optional<MovedSurroundings> moved_;
    std::vector<Near> near_, far_;
};

// Where TARGET differs around a change at the address written (`near`, from the check above),
// whether the ORI bytes around it (32 bytes on each side, or `reach`) lie elsewhere in TARGET,
// once, while they occur once in ORI: then the data moved, and the byte at the change matched
// by chance. `target` is TARGET as read. Reads the ORI bytes by address and, only when some are found in TARGET,
// ORI once more.
std::optional<MovedSurroundings> surroundings_elsewhere(PairSource& pair, std::uint64_t len_pair,
                                                        const std::vector<SurroundingsCheck::Near>& near,
                                                        const ByteImage& target, std::int64_t offset);

// Where TARGET differs around a change at the address written, whether ORI's bytes around it
// lie unbroken at a small distance, for clearly longer than at the address written: data
// inserted or removed next to the change (another version of the same size), a map whose
// repeated cells make the old address look right, records moved by one record. The change's
// own byte is not asked at either place. Reads the ORI bytes by address.
std::optional<MovedSurroundings> surroundings_shifted(PairSource& pair, std::uint64_t len_pair,
                                                      const std::vector<SurroundingsCheck::Near>& near,
                                                      const ByteImage& target, std::int64_t offset);

}  // namespace ori
