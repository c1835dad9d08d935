#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <vector>

#include "byte_image.h"
#include "changes.h"
#include "pair_source.h"
#include "range_placement.h"
#include "stage_meter.h"

namespace ori {

// A fault of the program's own, never of the files: the engine refuses to hand out what
// it cannot vouch for, and nothing is written.
class ProgramError : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

// Every change of the pair, in ascending order, to the visitor given.
using ChangeSource = std::function<void(const std::function<void(const Change&)>&)>;

// The last check of a placement, apart from the search that found it: a fingerprint of
// TARGET as read, taken before anything is written into its copy, then held against the
// patched copy and the changes.
class PlacementCheck {
public:
    PlacementCheck(const ByteImage& target, StageMeter& meter);

    // Throws ProgramError unless `patched` differs from TARGET as read exactly at the
    // changes' places, as `spans` move them (ascending, every change inside one), TARGET
    // held the ORI byte at each and `patched` holds the MOD byte. `changes` must give the
    // changes of the pair's first pass, `first`; if they differ, a file changed: `pair`'s error.
    void verify(const ChangeSource& changes, const PairSource& pair, const std::vector<MovedSpan>& spans,
                const ByteImage& patched, const ChangeDigest& first, StageMeter& meter) const;

private:
    std::uint64_t fingerprint_;
};

}  // namespace ori
