#pragma once

#include <algorithm>
#include <cstring>
#include <cstdint>
#include <vector>

#include "changes.h"

namespace ori {

// Finds many short byte strings in one pass over a long text. Each string (an owner) is
// indexed by its 8-byte keys at `step` consecutive offsets, and the text is sampled every
// `step` bytes: every occurrence of a string then holds exactly one sampled position whose
// key is indexed, so each occurrence is met exactly once. A filter (two bits of one word
// for each key) turns most samples away; the rest look in one bucket of keys of the same
// hash, found through a directory, instead of searching all keys.
class KeyIndex {
public:
    struct Entry {
        std::uint64_t key;  // hashed (see hash()): one to one, so it stands for the key
        std::uint32_t owner;
        std::uint32_t at;  // where the key starts in its owner's string
    };

    explicit KeyIndex(std::uint64_t step) : step_(step) {}
    [[nodiscard]] std::uint64_t step() const { return step_; }

    // Room for this many owners, so that the index takes no more memory than it needs.
    void reserve(std::size_t owners) { entries_.reserve(owners * step_); }

    // Indexes owner's keys at offsets [run_at, run_at + step) of `bytes`, none of them one
    // repeated byte.
    void add(std::uint32_t owner, const std::uint8_t* bytes, std::uint64_t run_at);

    // Sorts the keys. A key shared by more than `max_owners` owners marks them all in
    // `crowded` (they are alike, such as repeated tables) and their keys are dropped.
    void build(std::size_t max_owners, std::vector<bool>& crowded);

    [[nodiscard]] bool empty() const { return entries_.empty(); }

    // A copy without the keys of the owners marked in `dropped`, once built.
    [[nodiscard]] KeyIndex without(const std::vector<bool>& dropped) const;
    // The same in place.
    void drop(const std::vector<bool>& dropped);

    // Calls hit(entry, p) for each sampled position p in [from, to) whose key is indexed.
    // `text` holds the bytes from address `text_base` on, at least up to to + 7.
    template <class Hit>
    void scan(const std::uint8_t* text, std::uint64_t text_base, std::uint64_t from, std::uint64_t to,
              Hit&& hit) const {
        // Plain pointers and inlined arithmetic in the loop: it runs once per sample of the
        // whole text, and unoptimised test builds would otherwise pay for calls per step.
        const std::uint64_t* filter = filter_.data();
        const std::uint32_t* buckets = buckets_.data();
        const Entry* entries = entries_.data();
        const std::uint8_t* at = text + ((from + step_ - 1) / step_ * step_ - text_base);
        const std::uint8_t* end = text + (to - text_base);
        for (; at < end; at += step_) {
            std::uint64_t v;
            std::memcpy(&v, at, sizeof v);
            if (uniform_key(v)) continue;  // fill: never indexed, and often half the text
            const std::uint64_t h = hash(v);
            const std::uint64_t bits = filter_bits(h);
            if ((filter[h >> shift_] & bits) != bits) continue;
            const std::uint64_t b = h >> bucket_shift_;
            for (std::uint32_t i = buckets[b], n = buckets[b + 1]; i < n; ++i) {
                if (entries[i].key == h) hit(entries[i], text_base + static_cast<std::uint64_t>(at - text));
            }
        }
    }

private:
    // Entries by hash, equal keys together.
    void sort_by_hash();
    // The number of bucket bits for `n` entries.
    static unsigned bucket_bits_for(std::size_t n);
    // The filter and the buckets' directory, for entries sorted by hash.
    void fill_lookup();

    // At least 8 filter bits per key, so that few samples get past it by chance (a few in a
    // hundred).
    static constexpr unsigned least_filter_bits = 16, most_filter_bits = 27;
    static constexpr std::uint64_t filter_bits_per_key = 8;
    // A key's two bits in its word, from hash bits below those that choose the word and
    // the bucket.
    [[gnu::always_inline]] static std::uint64_t filter_bits(std::uint64_t h) {
        return std::uint64_t{1} << (h >> 20 & 63) | std::uint64_t{1} << (h >> 26 & 63);
    }
    // At most this many keys to a bucket on average: a directory much smaller than the keys,
    // and a bucket read in a few cache lines.
    static constexpr std::uint64_t bucket_keys = 16;
    // One to one on 64-bit keys: equal keys have equal hashes, and only they.
    [[gnu::always_inline]] static std::uint64_t hash(std::uint64_t v) { return v * 0x9E3779B97F4A7C15ULL; }

    std::uint64_t step_;
    std::vector<Entry> entries_;  // by hash, so equal keys lie together, and each bucket too
    std::vector<std::uint64_t> filter_;
    std::vector<std::uint32_t> buckets_{0, 0, 0};  // the first entry of each bucket, and the end
    unsigned shift_ = 64 - (least_filter_bits - 6);  // from a hash to its filter word
    unsigned bucket_shift_ = 63;
};

// The longest run of distinct keys in `bytes[0, len)`, none a repeated byte, at most
// `max_run` long: where it starts and how many keys it has.
struct KeyRun {
    std::uint64_t at = 0;
    std::uint64_t len = 0;
};
KeyRun distinctive_run(const std::uint8_t* bytes, std::uint64_t len, std::uint64_t max_run);

// Whether the `keys` keys at the start of `bytes` are all distinct and none a repeated
// byte: distinctive_run(bytes, keys + 7, keys).len == keys, told at the first repeat.
bool all_keys_distinct(const std::uint8_t* bytes, std::uint64_t keys);

}  // namespace ori
