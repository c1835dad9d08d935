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
    std::optional<std::int64_t> shifted;      // where they lie unbroken nearby, when that says it
};

// Changes less than 32 bytes apart form a range. TARGET at `offset` (pair addresses [lo, hi)
// lie in it) holds the ORI byte at every change. The data moved when, for some range:
//  - of the bytes within 1,024 before and after it (inside [lo, hi)), at least 16 in all,
//    more than a quarter differ; or, for none of them so,
//  - some byte within 1,024 of it (or between its changes) differs, and ORI's bytes from 32
//    before its first change to 32 after it (the change included), or else from 1,024 before
//    to 1,024 after, occur once in TARGET, not at the change's own place, and once in ORI,
//    where they hold a run of 16 distinct 8-byte keys, none one repeated byte; or, for none
//    of them so,
//  - for some range with a byte within 8,192 of it that differs (the first 2,048 with one
//    within 1,024 and the first 2,048 with one only further out), ORI's bytes next to its
//    first change (within 8,192 on each side,
//    the change's own byte not asked) lie unbroken in TARGET at a distance d other than 0,
//    found by 16 ORI bytes near the change (on each side the nearest, 8 bytes apart and within
//    256, with 4 distinct values) occurring in TARGET within 4,096 of their place (the 64
//    nearest distances tried, ties the lower first), for more than 64 bytes longer than the
//    stretch at the change's own address; the stretch at d holds some TARGET byte that
//    differs from ORI at the change's own address (within 8,192 of it); and it is longer by
//    half the stretch at the change's own address too, or every TARGET byte of that stretch
//    agrees with ORI at d as well (the ORI byte for it within 8,192 of the change).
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
    std::vector<std::pair<std::uint64_t, std::uint64_t>> near, far;
    for (const auto& [s, e] : ranges) {
        std::uint64_t compared = 0, diff = 0;
        for (std::uint64_t a = std::max(lo, s >= 1024 ? s - 1024 : 0); a < s; ++a, ++compared) diff += differs(a);
        for (std::uint64_t a = e; a < std::min(hi, e + 1024); ++a, ++compared) diff += differs(a);
        if (compared >= 16 && 4 * diff > compared) return MovedVerdict{s, std::nullopt, std::nullopt};
        bool around = diff > 0;
        for (std::uint64_t a = std::max(lo, s >= 16 ? s - 16 : 0); a < std::min(hi, e + 16); ++a) around |= differs(a);
        if (around) {
            if (near.size() < 2048) near.emplace_back(s, e);
            continue;
        }
        bool further = false;
        for (std::uint64_t a = std::max(lo, s >= 8192 ? s - 8192 : 0); a < std::min(hi, e + 8192); ++a) further |= differs(a);
        if (further && far.size() < 2048) far.emplace_back(s, e);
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
            first = MovedVerdict{s, shift, std::nullopt};
            break;
        }
    }
    if (first) return first;

    // The stretch around s that TARGET holds unbroken at s + offset + d.
    const auto run = [&](std::uint64_t s, std::int64_t d) {
        const std::uint64_t from = s >= 8192 ? s - 8192 : 0, to = std::min<std::uint64_t>(ori.size(), s + 8193);
        const std::int64_t t = static_cast<std::int64_t>(s) + offset + d;
        const auto holds = [&](std::uint64_t a, std::int64_t at) {
            return at >= 0 && at < static_cast<std::int64_t>(tgt.size()) && tgt[static_cast<std::size_t>(at)] == ori[a];
        };
        std::pair<std::uint64_t, std::uint64_t> r{0, 0};
        while (s - r.first > from && holds(s - r.first - 1, t - static_cast<std::int64_t>(r.first) - 1)) ++r.first;
        while (s + r.second + 1 < to && holds(s + r.second + 1, t + static_cast<std::int64_t>(r.second) + 1)) ++r.second;
        return r;
    };
    std::vector<std::pair<std::uint64_t, std::uint64_t>> any = near;
    any.insert(any.end(), far.begin(), far.end());
    std::sort(any.begin(), any.end());
    for (std::size_t i = 0; i < any.size(); ++i) {
        const std::uint64_t s = any[i].first;
        const std::uint64_t from = s >= 8192 ? s - 8192 : 0, to = std::min<std::uint64_t>(ori.size(), s + 8193);
        const auto here = run(s, 0);
        const std::int64_t at = static_cast<std::int64_t>(s) + offset;
        std::vector<std::int64_t> shifts;
        const auto probe_at = [&](std::uint64_t p) {
            bool seen[256] = {};
            int distinct = 0;
            for (std::uint64_t j = 0; j < 16; ++j) {
                if (!seen[ori[p + j]]) ++distinct;
                seen[ori[p + j]] = true;
            }
            if (distinct < 4) return false;
            const std::int64_t base = static_cast<std::int64_t>(p) + offset;
            for (std::int64_t q = std::max<std::int64_t>(0, base - 4096);
                 q <= std::min<std::int64_t>(static_cast<std::int64_t>(tgt.size()) - 16, base + 4096); ++q) {
                if (q != base && std::memcmp(tgt.data() + q, ori.data() + p, 16) == 0) shifts.push_back(q - base);
            }
            return true;
        };
        for (std::uint64_t k = 0; k + 16 <= 256 && s >= from + 16 + k; k += 8)
            if (probe_at(s - 16 - k)) break;
        for (std::uint64_t k = 0; k + 16 <= 256 && s + 1 + k + 16 <= to; k += 8)
            if (probe_at(s + 1 + k)) break;
        std::sort(shifts.begin(), shifts.end(), [](std::int64_t a, std::int64_t b) {
            const std::int64_t x = a < 0 ? -a : a, y = b < 0 ? -b : b;
            return x < y || (x == y && a < b);
        });
        shifts.erase(std::unique(shifts.begin(), shifts.end()), shifts.end());
        if (shifts.size() > 64) shifts.resize(64);
        const std::uint64_t here_len = here.first + here.second;
        for (const std::int64_t d : shifts) {
            const auto there = run(s, d);
            if (there.first + there.second <= here_len + 64) continue;
            const bool much_longer = there.first + there.second > here_len + std::max<std::uint64_t>(64, here_len / 2);
            const std::int64_t lo_t = at + d - static_cast<std::int64_t>(there.first);
            const std::int64_t hi_t = at + d + static_cast<std::int64_t>(there.second);
            bool explains = false;
            for (std::int64_t t = lo_t; t <= hi_t; ++t) {
                const std::int64_t a = t - offset;
                if (t == at + d || a < static_cast<std::int64_t>(from) || a >= static_cast<std::int64_t>(to)) continue;
                explains |= tgt[static_cast<std::size_t>(t)] != ori[static_cast<std::size_t>(a)];
            }
            bool covers = true;
            for (std::int64_t t = at - static_cast<std::int64_t>(here.first); t <= at + static_cast<std::int64_t>(here.second); ++t) {
                const std::int64_t a = t - offset - d;
                if (t == at || t == at + d) continue;
                covers = covers && a >= static_cast<std::int64_t>(from) && a < static_cast<std::int64_t>(to) &&
                         tgt[static_cast<std::size_t>(t)] == ori[static_cast<std::size_t>(a)];
            }
            if (explains && (much_longer || covers)) return MovedVerdict{s, std::nullopt, d};
        }
    }
    return std::nullopt;
}

}  // namespace ori::testing
