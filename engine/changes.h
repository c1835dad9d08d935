#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>

namespace ori {

// One byte where MOD differs from ORI.
struct Change {
    std::uint64_t addr;
    std::uint8_t ori_val;
    std::uint8_t new_val;
};

// Images are compared a chunk at a time with memcmp, which runs at memory speed;
// only chunks that differ are looked at in blocks, and only blocks that differ byte by byte.
inline constexpr std::uint64_t chunk_size = 4096;
inline constexpr std::uint64_t block_size = 64;

inline bool same_bytes(const std::uint8_t* a, const std::uint8_t* b, std::uint64_t begin, std::uint64_t end) {
    return std::memcmp(a + begin, b + begin, static_cast<std::size_t>(end - begin)) == 0;
}

// Calls visit(change) for each address in [begin, end) where `m` differs from `o`, in
// ascending order, until visit returns false. `m` and `o` hold the bytes from address
// `base` on. Returns false if stopped.
template <class Visit>
bool for_each_change(const std::uint8_t* m, const std::uint8_t* o, std::uint64_t base, std::uint64_t begin,
                     std::uint64_t end, Visit&& visit) {
    // Positions relative to `base` index the buffers.
    const std::uint64_t from = begin - base, to = end - base;
    for (std::uint64_t c = from; c < to;) {
        const std::uint64_t c_end = std::min(to, c + chunk_size);
        if (!same_bytes(m, o, c, c_end)) {
            for (std::uint64_t k = c; k < c_end; k += block_size) {
                const std::uint64_t k_end = std::min(c_end, k + block_size);
                if (same_bytes(m, o, k, k_end)) continue;
                for (std::uint64_t i = k; i < k_end; ++i) {
                    if (m[i] != o[i] && !visit(Change{base + i, o[i], m[i]})) return false;
                }
            }
        }
        c = c_end;
    }
    return true;
}

// The changes of one pass in brief, to check that a later reading of the same bytes
// gives the same changes: their number and sums over their places and bytes.
struct ChangeDigest {
    std::uint64_t count = 0, ori = 0, mod = 0;
    void add(const Change& c) {
        ++count;
        ori += (c.addr + 1) * (c.ori_val + 0x9E3779B97F4A7C15ULL);
        mod += (c.addr + 1) * (c.new_val + 0xC2B2AE3D27D4EB4FULL);
    }
    bool operator==(const ChangeDigest&) const = default;
    // Which file a difference proves changed: MOD (true), ORI (false), or either.
    [[nodiscard]] std::optional<bool> changed_file(const ChangeDigest& again) const {
        if (again.count == count && again.ori == ori) return true;
        if (again.count == count && again.mod == mod) return false;
        return std::nullopt;
    }
};

inline std::uint64_t load64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Bytes that differ in `a[0, n)` and `b[0, n)`, sixteen at a time: the bytes that agree are
// counted lane by lane (each lane holds at most 255 before the lanes are added up).
inline std::uint64_t count_differing_words(const std::uint8_t* a, const std::uint8_t* b, std::uint64_t n) {
    using lanes [[gnu::vector_size(16)]] = std::uint8_t;
    constexpr std::uint64_t width = sizeof(lanes), most = 255 * width;
    std::uint64_t agree = 0, i = 0;
    while (i + width <= n) {
        lanes sum{};
        const std::uint64_t end = i + std::min(most, (n - i) / width * width);
        for (; i < end; i += width) {
            lanes x, y;
            std::memcpy(&x, a + i, width);
            std::memcpy(&y, b + i, width);
            sum -= std::bit_cast<lanes>(x == y);  // all ones where they agree: one more
        }
        for (std::size_t k = 0; k < width; ++k) agree += sum[k];
    }
    std::uint64_t count = i - agree;
    for (; i < n; ++i) count += a[i] != b[i];
    return count;
}

// Bytes that differ between `a` and `b`: equal chunks at memcmp's speed, and within a chunk
// that differs equal eighths and blocks too (data that mostly agrees differs in a few blocks
// of a chunk); only the blocks that differ are counted eight bytes at a time.
inline std::uint64_t count_differing(const std::uint8_t* a, const std::uint8_t* b, std::uint64_t n) {
    constexpr std::uint64_t eighth = chunk_size / 8;
    std::uint64_t count = 0, i = 0;
    for (; i + chunk_size <= n; i += chunk_size) {
        if (same_bytes(a, b, i, i + chunk_size)) continue;
        for (std::uint64_t e = i; e < i + chunk_size; e += eighth) {
            if (same_bytes(a, b, e, e + eighth)) continue;
            for (std::uint64_t k = e; k < e + eighth; k += block_size) {
                if (!same_bytes(a, b, k, k + block_size)) count += count_differing_words(a + k, b + k, block_size);
            }
        }
    }
    return count + count_differing_words(a + i, b + i, n - i);
}

// An 8-byte key made of one repeated byte: erased flash, zero fill.
inline bool uniform_key(std::uint64_t v) { return v == (v & 0xFF) * 0x0101010101010101ULL; }

}  // namespace ori
