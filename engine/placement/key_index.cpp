#include "key_index.h"

#include <array>

namespace ori {

namespace {

// Up to this many keys are told distinct through a table at most half full.
constexpr unsigned table_bits = 7;
constexpr std::uint64_t table_slots = std::uint64_t{1} << table_bits, few_keys = table_slots / 2;

}  // namespace

void KeyIndex::add(std::uint32_t owner, const std::uint8_t* bytes, std::uint64_t run_at) {
    for (std::uint64_t k = run_at; k < run_at + step_; ++k) {
        entries_.push_back(Entry{hash(load64(bytes + k)), owner, static_cast<std::uint32_t>(k)});
    }
}

namespace {

using Entry = KeyIndex::Entry;

// Sorts [lo, hi) by hash, the `above` top bits of which they share: moved in place by the
// next 8 bits or fewer (`remaining` are left to tell apart), each part then on its own. The
// entries in flight go to at most 256 places at a time, which stay in the cache.
void sort_part(Entry* lo, Entry* hi, unsigned above, unsigned remaining) {
    const auto by_key = [](const Entry& a, const Entry& b) { return a.key < b.key; };
    if (remaining == 0 || hi - lo <= 32) {
        std::sort(lo, hi, by_key);
        return;
    }
    const unsigned bits = std::min(remaining, 8u);
    const unsigned shift = 64 - above - bits;
    const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
    const std::size_t parts = std::size_t{1} << bits;
    std::array<std::uint32_t, 257> start{};
    for (const Entry* e = lo; e != hi; ++e) ++start[(e->key >> shift & mask) + 1];
    for (std::size_t b = 1; b <= parts; ++b) start[b] += start[b - 1];
    std::array<std::uint32_t, 256> next{};
    std::copy_n(start.begin(), parts, next.begin());
    for (std::size_t b = 0; b < parts; ++b) {
        while (next[b] < start[b + 1]) {
            Entry& e = lo[next[b]];
            const std::uint64_t t = e.key >> shift & mask;
            if (t == b) {
                ++next[b];
            } else {
                std::swap(e, lo[next[t]++]);
            }
        }
    }
    for (std::size_t b = 0; b < parts; ++b) sort_part(lo + start[b], lo + start[b + 1], above + bits, remaining - bits);
}

}  // namespace

void KeyIndex::sort_by_hash() {
    // In place, in linear time (the hashes are spread evenly): by their top bits as far as
    // the buckets go, then each bucket of a few entries sorted.
    sort_part(entries_.data(), entries_.data() + entries_.size(), 0, bucket_bits_for(entries_.size()));
}

void KeyIndex::build(std::size_t max_owners, std::vector<bool>& crowded) {
    sort_by_hash();
    for (auto lo = entries_.begin(); lo != entries_.end();) {
        auto hi = lo + 1;
        while (hi != entries_.end() && hi->key == lo->key) ++hi;
        if (static_cast<std::size_t>(hi - lo) > max_owners) {
            for (auto it = lo; it != hi; ++it) crowded[it->owner] = true;
        }
        lo = hi;
    }
    std::erase_if(entries_, [&](const Entry& e) { return crowded[e.owner]; });
    fill_lookup();
}

unsigned KeyIndex::bucket_bits_for(std::size_t n) {
    unsigned bits = 1;
    while (bits < 31 && (std::uint64_t{bucket_keys} << bits) < n) ++bits;
    return bits;
}

void KeyIndex::fill_lookup() {
    unsigned bits = least_filter_bits;
    while (bits < most_filter_bits && (std::uint64_t{1} << bits) < filter_bits_per_key * entries_.size()) ++bits;
    shift_ = 64 - (bits - 6);
    filter_.assign(std::size_t{1} << (bits - 6), 0);
    for (const Entry& e : entries_) filter_[e.key >> shift_] |= filter_bits(e.key);
    const unsigned bucket_bits = bucket_bits_for(entries_.size());
    bucket_shift_ = 64 - bucket_bits;
    buckets_.assign((std::size_t{1} << bucket_bits) + 1, 0);
    // Entries are sorted by hash: each bucket's first entry is where the hashes reach it.
    std::size_t i = 0;
    for (std::size_t b = 0; b + 1 < buckets_.size(); ++b) {
        buckets_[b] = static_cast<std::uint32_t>(i);
        while (i < entries_.size() && (entries_[i].key >> bucket_shift_) == b) ++i;
    }
    buckets_.back() = static_cast<std::uint32_t>(entries_.size());
}

void KeyIndex::drop(const std::vector<bool>& dropped) {
    std::erase_if(entries_, [&](const Entry& e) { return dropped[e.owner]; });  // stays sorted
    fill_lookup();
}

KeyIndex KeyIndex::without(const std::vector<bool>& dropped) const {
    KeyIndex copy(step_);
    copy.entries_.reserve(entries_.size());
    for (const Entry& e : entries_) {
        if (!dropped[e.owner]) copy.entries_.push_back(e);  // stays sorted
    }
    copy.fill_lookup();
    return copy;
}

KeyRun distinctive_run(const std::uint8_t* bytes, std::uint64_t len, std::uint64_t max_run) {
    // Most windows of data have no repeat at all: then the run is the first max_run keys.
    if (max_run > 0 && max_run + 7 <= len && all_keys_distinct(bytes, max_run)) return KeyRun{0, max_run};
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
        if (b + 1 - a > best.len) best = KeyRun{a, b + 1 - a};
        if (best.len == max_run) break;  // none can be longer
    }
    return best;
}

bool all_keys_distinct(const std::uint8_t* bytes, std::uint64_t keys) {
    if (keys <= few_keys) {
        // Each key put in a small open table: a repeat meets its first occurrence there.
        std::array<std::uint64_t, table_slots> table;
        std::array<std::uint64_t, table_slots / 64> used{};
        for (std::uint64_t b = 0; b < keys; ++b) {
            const std::uint64_t key = load64(bytes + b);
            if (uniform_key(key)) return false;
            std::uint64_t h = (key * 0x9E3779B97F4A7C15ULL) >> (64 - table_bits);
            while ((used[h >> 6] >> (h & 63) & 1) != 0) {
                if (table[h] == key) return false;
                h = (h + 1) & (table_slots - 1);
            }
            used[h >> 6] |= std::uint64_t{1} << (h & 63);
            table[h] = key;
        }
        return true;
    }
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
