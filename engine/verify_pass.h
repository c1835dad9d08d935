#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "alignment.h"
#include "byte_image.h"
#include "pair_source.h"
#include "surroundings_check.h"
#include "change_report.h"

namespace ori {

struct PassOutcome {
    enum class End {
        applied,    // every change verified and written
        below_cut,  // a change lies below the cut; nothing was compared
        mismatch,   // TARGET does not hold the ORI byte at some change; the copy is as read
        moved,      // it does at every change, but its surroundings of some change show that
                    // the data moved (see SurroundingsCheck); the copy is as read
    };
    End end = End::applied;
    std::uint64_t below_cut_addr = 0;  // the lowest change below the cut
    std::uint64_t count = 0;           // changes written
    std::vector<ChangeRange> written;  // the first `kept_ranges` runs written ...
    std::uint64_t written_total = 0;   // ... and how many in all
    std::optional<MismatchReport> mismatch;
    std::optional<MovedSurroundings> moved;
    TargetDifferences target_vs_ori;
};

// One pass over the pair in ascending order that verifies each change in TARGET's copy
// and writes it at once. Should a later change fail, the copy is put back as it was read
// before anything looks at it, so the outcome is as if everything had been verified
// before anything was written. With `report`, a mismatch is followed to the end of the
// pair to tell the user the whole story. With `surroundings`, TARGET's surroundings of each
// change are checked in the same pass.
//
// Changes written before a disagreement are logged, up to `undo_capacity` of them (9 bytes
// each), to be put back; past that the pair is read again up to the disagreement instead.
inline constexpr std::size_t default_undo_capacity = std::size_t{1} << 18;
PassOutcome verify_and_write(PairSource& pair, std::uint64_t len_pair, const Alignment& alignment,
                             ByteImage& target, bool report, std::size_t undo_capacity = default_undo_capacity,
                             SurroundingsCheck* surroundings = nullptr);

}  // namespace ori
