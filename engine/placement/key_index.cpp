/*
 * Builds the sorted key table and bit filter that a text scan looks its samples up in, and finds
 * runs of keys fit to go into it. Keys are collected unsorted by add, then build sorts them, drops
 * crowded owners and makes the filter, so build must run before the index is scanned or copied by
 * without. The two free functions test byte strings for distinct keys with no repeated byte, as
 * add needs.
 */
#include "key_index.h"

namespace ori {

void KeyIndex::add(std::uint32_t owner, const std::uint8_t* bytes, std::uint64_t run_at) {
    // The last key reaches 7 bytes past its offset: with a step of 32 and run_at 0, 39 bytes are
    // read.
    for (std::uint64_t k = run_at; k < run_at + step_; ++k) {
        entries_.push_back(Entry{load64(bytes + k), owner, static_cast<std::uint32_t>(k)});
    }
}

void KeyIndex::build(std::size_t max_owners, std::vector<bool>& crowded) {
    std::sort(entries_.begin(), entries_.end());
    for (auto lo = entries_.begin(); lo != entries_.end();) {
        const auto hi = std::upper_bound(lo, entries_.end(), *lo);
        // Entries are counted, which equals owners only while each owner's keys are distinct.
        if (static_cast<std::size_t>(hi - lo) > max_owners) {
            for (auto it = lo; it != hi; ++it) crowded[it->owner] = true;
        }
        lo = hi;
    }
    // Erased only once every group is counted, since an owner's keys lie scattered through the
    // table. The order survives, as the binary search needs.
    std::erase_if(entries_, [&](const Entry& e) { return crowded[e.owner]; });
    fill_filter();
}

void KeyIndex::fill_filter() {
    // For 100,000 keys, 1,600,000 bits are wanted, so 21 bits of slot are used (2,097,152). Past
    // 8,388,608 keys the cap holds and each key gets fewer than 16.
    unsigned bits = least_filter_bits;
    while (bits < most_filter_bits && (std::uint64_t{1} << bits) < 16 * entries_.size()) ++bits;
    shift_ = 64 - bits;
    filter_.assign(std::size_t{1} << (bits - 6), 0);
    for (const Entry& e : entries_) {
        const std::uint64_t s = slot(e.key);
        filter_[s >> 6] |= std::uint64_t{1} << (s & 63);
    }
}

KeyIndex KeyIndex::without(const std::vector<bool>& dropped) const {
    KeyIndex copy(step_);
    copy.entries_.reserve(entries_.size());
    for (const Entry& e : entries_) {
        if (!dropped[e.owner]) copy.entries_.push_back(e);  // stays sorted
    }
    copy.fill_filter();
    return copy;
}

KeyRun distinctive_run(const std::uint8_t* bytes, std::uint64_t len, std::uint64_t max_run) {
    // Two pointers over the keys: [a, b) is a run of distinct keys, none a repeated byte.
    // A repeat of a key in the run restarts it just after the first of the two.
    KeyRun best;
    std::uint64_t a = 0;
    for (std::uint64_t b = 0; b + 8 <= len; ++b) {
        const std::uint64_t key = load64(bytes + b);
        if (uniform_key(key)) {
            a = b + 1;
            continue;
        }
        for (std::uint64_t j = b; j-- > a;) {
            if (load64(bytes + j) == key) {
                a = j + 1;
                break;
            }
        }
        // Strictly longer, so the earliest of equally long runs is kept.
        if (b + 1 - a > best.len) best = KeyRun{a, b + 1 - a};
        if (best.len == max_run) break;  // none can be longer
    }
    return best;
}

bool all_keys_distinct(const std::uint8_t* bytes, std::uint64_t keys) {
    for (std::uint64_t b = 0; b < keys; ++b) {
        const std::uint64_t key = load64(bytes + b);
        if (uniform_key(key)) return false;
        for (std::uint64_t j = 0; j < b; ++j) {
            if (load64(bytes + j) == key) return false;
        }
    }
    return true;
}

}  // namespace ori
