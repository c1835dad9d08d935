#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace bench {

using Bytes = std::vector<std::uint8_t>;

// One synthetic firmware version pair with its ground truth: a flash-like ORI (code, smooth
// maps, per-cylinder maps repeated 2 to 6 times, strings, 0xFF free space), MOD changing
// 1 to 5 maps (every copy of a repeated one) and sometimes patching free space, and TARGET
// either another read of ORI at an offset or another software version (1 to 4 insertions
// and removals of 16 to 2048 bytes, and a few calibration bytes changed elsewhere).
struct VersionPair {
    Bytes mod, ori, tgt;
    bool another_read = false;
    // Where each ORI address lies in TARGET, where it survives.
    std::vector<std::optional<std::uint64_t>> where;
    // TARGET with MOD's changes at their true places, when every changed place survives
    // (lies in TARGET, holding the ORI byte); otherwise none.
    std::optional<Bytes> expected;
};

// The same pair for the same seed, on every machine.
VersionPair make_version_pair(std::uint32_t seed);

}  // namespace bench
