/*
 * Collects 8-byte keys per owner, drops the owners whose keys are too common, and builds a bit
 * filter over the rest. Every add must come before build, which sorts the entries and fills the
 * filter from them.
 */
#include "key_index.h"

namespace ori {

// Reads step_ + 7 bytes from run_at on, as the last key starts at run_at + step_ - 1.
void KeyIndex::add(std::uint32_t owner, const std::uint8_t* bytes, std::uint64_t run_at) {
    for (std::uint64_t k = run_at; k < run_at + step_; ++k) {
        entries_.push_back(Entry{load64(bytes + k), owner, static_cast<std::uint32_t>(k)});
    }
}

void KeyIndex::build(std::size_t max_owners, std::vector<bool>& crowded) {
    std::sort(entries_.begin(), entries_.end());
    for (auto lo = entries_.begin(); lo != entries_.end();) {
        const auto hi = std::upper_bound(lo, entries_.end(), *lo);
        if (static_cast<std::size_t>(hi - lo) > max_owners) {
            for (auto it = lo; it != hi; ++it) crowded[it->owner] = true;
        }
        lo = hi;
    }
    // One crowded key removes all its owner's entries, so this waits until every group has been
    // counted.
    std::erase_if(entries_, [&](const Entry& e) { return crowded[e.owner]; });
    filter_.assign(std::size_t{1} << (filter_bits - 6), 0);
    for (const Entry& e : entries_) {
        const std::uint64_t s = slot(e.key);
        filter_[s >> 6] |= std::uint64_t{1} << (s & 63);
    }
}

KeyRun distinctive_run(const std::uint8_t* bytes, std::uint64_t len, std::uint64_t max_run) {
    std::vector<std::uint64_t> keys;
    for (std::uint64_t k = 0; k + 8 <= len; ++k) keys.push_back(load64(bytes + k));
    KeyRun best;
    for (std::uint64_t a = 0; a < keys.size(); ++a) {
        std::uint64_t b = a;
        while (b < keys.size() && b - a < max_run && !uniform_key(keys[b]) &&
               std::find(keys.begin() + static_cast<std::ptrdiff_t>(a), keys.begin() + static_cast<std::ptrdiff_t>(b),
                         keys[b]) == keys.begin() + static_cast<std::ptrdiff_t>(b)) {
            ++b;
        }
        // Strictly longer, so the earliest of equal runs wins; fewer than 8 bytes give no keys.
        if (b - a > best.len) best = KeyRun{a, b - a};
        if (best.len == max_run) break;  // none can be longer
    }
    return best;
}

}  // namespace ori
