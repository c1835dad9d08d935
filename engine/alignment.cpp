#include "alignment.h"

namespace ori {

std::optional<Alignment> align(std::uint64_t len_pair, std::uint64_t len_tgt) {
    if (len_tgt == len_pair) return Alignment{Mode::same, 0, 0};
    // An empty pair or an empty TARGET beside a non-empty one has no alignment.
    if (len_pair > 0 && len_tgt > len_pair && len_tgt % len_pair == 0) {
        return Alignment{Mode::small_to_big_end, static_cast<std::int64_t>(len_tgt - len_pair), 0};
    }
    if (len_tgt > 0 && len_pair > len_tgt && len_pair % len_tgt == 0) {
        const std::uint64_t cut = len_pair - len_tgt;
        return Alignment{Mode::big_to_small_end, -static_cast<std::int64_t>(cut), cut};
    }
    return std::nullopt;
}

}  // namespace ori
