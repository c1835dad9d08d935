#pragma once

#include <cstdint>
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

// The last check of a placement, independent of the search that found it: taken of TARGET
// as read before anything is written into its copy, then held against the patched copy
// and the pair read once more.
class PlacementCheck {
public:
    PlacementCheck(const ByteImage& target, StageMeter& meter);

    // Throws ProgramError unless `patched` differs from TARGET as read exactly at the
    // changes' places, as `spans` move them (ascending, every change inside one), TARGET
    // held the ORI byte at each and `patched` holds the MOD byte. The pair must give the
    // changes of its first pass, `first`; if it does not, a file changed: the pair's error.
    void verify(PairSource& pair, const std::vector<MovedSpan>& spans, const ByteImage& patched,
                const ChangeDigest& first) const;

private:
    std::uint64_t fingerprint_;
};

}  // namespace ori
