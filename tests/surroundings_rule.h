#pragma once
// The transfer's check of a change's surroundings, written straight, one byte at a time, for
// the references that the property test and the fuzzer hold the engine against.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace ori::testing {

struct MovedVerdict {
    std::uint64_t pair_addr = 0;              // the first range that says the data moved
    std::optional<std::int64_t> elsewhere;    // where its surroundings lie, when that says it
};

// Changes less than 32 bytes apart form a range. TARGET at `offset` (pair addresses [lo, hi)
// lie in it) holds the ORI byte at every change. The data moved when, for some range:
//  - of the bytes within 1,024 before and after it (inside [lo, hi)), at least 16 in all,
//    more than a quarter differ; or, for none of them so,
//  - some byte within 1,024 of it (or between its changes) differs, and ORI's bytes from 32
//    before its first change to 32 after it (the change included), or else from 1,024 before
//    to 1,024 after, occur once in TARGET, not at the change's own place, and once in ORI,
//    where they hold a run of 16 distinct 8-byte keys, none one repeated byte.
inline std::optional<MovedVerdict> moved_surroundings(const std::vector<std::uint8_t>& mod,
                                                      const std::vector<std::uint8_t>& ori,
                                                      const std::vector<std::uint8_t>& tgt, std::int64_t offset,
                                                      std::uint64_t lo, std::uint64_t hi) {
    const auto differs = [&](std::uint64_t a) {
        return ori[a] != tgt[static_cast<std::size_t>(static_cast<std::int64_t>(a) + offset)];
    };
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    for (std::uint64_t a = 0; a < mod.size(); ++a) {
        if (mod[a] == ori[a]) continue;
        if (!ranges.empty() && a < ranges.back().second + 32) {
            ranges.back().second = a + 1;
        } else {
            ranges.emplace_back(a, a + 1);
        }
    }
    std::vector<std::pair<std::uint64_t, std::uint64_t>> near;
    for (const auto& [s, e] : ranges) {
        std::uint64_t compared = 0, diff = 0;
        for (std::uint64_t a = std::max(lo, s >= 1024 ? s - 1024 : 0); a < s; ++a, ++compared) diff += differs(a);
        for (std::uint64_t a = e; a < std::min(hi, e + 1024); ++a, ++compared) diff += differs(a);
        if (compared >= 16 && 4 * diff > compared) return MovedVerdict{s, std::nullopt};
        bool around = diff > 0;
        for (std::uint64_t a = std::max(lo, s >= 16 ? s - 16 : 0); a < std::min(hi, e + 16); ++a) around |= differs(a);
        if (around) near.emplace_back(s, e);
    }
    const auto count = [](const std::vector<std::uint8_t>& hay, const std::uint8_t* needle, std::size_t n,
                          std::size_t& at) {
        int found = 0;
        for (std::size_t i = 0; i + n <= hay.size(); ++i) {
            if (std::memcmp(hay.data() + i, needle, n) == 0) {
                ++found;
                at = i;
            }
        }
        return found;
    };
    // A run of 16 distinct keys, none one repeated byte, among the first 32 such.
    const auto has_run = [](const std::uint8_t* b, std::size_t n) {
        std::vector<std::uint64_t> keys;
        for (std::size_t i = 0; i + 8 <= n; ++i) {
            std::uint64_t k;
            std::memcpy(&k, b + i, 8);
            keys.push_back(k);
        }
        std::size_t a = 0;
        for (std::size_t e = 0; e < keys.size(); ++e) {
            if (keys[e] == (keys[e] & 0xFF) * 0x0101010101010101ULL) {
                a = e + 1;
                continue;
            }
            for (std::size_t j = e; j-- > a;) {
                if (keys[j] == keys[e]) {
                    a = j + 1;
                    break;
                }
            }
            if (e + 1 - a >= 16) return true;
        }
        return false;
    };
    std::optional<MovedVerdict> first;
    for (std::size_t i = 0; i < near.size() && i < 2048 && !first; ++i) {
        const std::uint64_t s = near[i].first;
        for (const std::uint64_t side : {std::uint64_t{32}, std::uint64_t{1024}}) {
            const std::uint64_t from = s >= side ? s - side : 0, to = std::min<std::uint64_t>(ori.size(), s + side + 1);
            const std::uint8_t* ctx = ori.data() + from;
            const auto n = static_cast<std::size_t>(to - from);
            if (!has_run(ctx, std::min<std::size_t>(n, 4096 + 7))) continue;
            std::size_t in_tgt = 0, in_ori = 0;
            if (count(tgt, ctx, n, in_tgt) != 1 || count(ori, ctx, n, in_ori) != 1) continue;
            const std::int64_t shift = static_cast<std::int64_t>(in_tgt) - (static_cast<std::int64_t>(from) + offset);
            if (shift == 0) continue;
            first = MovedVerdict{s, shift};
            break;
        }
    }
    return first;
}

}  // namespace ori::testing
