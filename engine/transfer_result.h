#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "byte_image.h"
#include "change_report.h"
#include "file_io.h"
#include "placement/placement_types.h"
#include "refusal.h"

namespace ori {

enum class TransferStatus {
    applied,  // every change was written into the copy of TARGET
    failed,   // the files do not fit together, or TARGET does not carry the ORI bytes
    cancel,   // the user declined a size question, or stopped the work
};

struct TransferResult {
    TransferStatus status = TransferStatus::failed;
    ByteImage patched;        // the patched TARGET; meaningful only when applied
    std::uint64_t count = 0;  // number of changes written; meaningful only when applied
    // Applied: where the changes went, the first `kept_ranges` runs and how many in all.
    std::vector<ChangeRange> written;
    std::uint64_t written_total = 0;
    TargetDifferences target_vs_ori;  // applied
    // Failed because TARGET does not hold the ORI byte at some changed position.
    std::optional<MismatchReport> mismatch;
    // Failed because, though TARGET holds the ORI byte at every change, its surroundings of
    // some change show that the data moved.
    std::optional<MovedSurroundings> moved;
    // Failed because the engine refused the sizes or a change's place (told to the boxes too).
    std::optional<Refusal> refusal;
    // Failed because the files do not line up or TARGET disagrees: where the ORI data was
    // looked for in TARGET, and what was found.
    std::optional<PlacementSearch> search;
    // MOD, ORI and TARGET as they were opened (from files only): the save checks that each is
    // still that file, unchanged, before the output is put in place.
    std::vector<InputRecord> inputs;
};

}  // namespace ori
