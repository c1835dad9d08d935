/*
 * Builds synthetic ORI, MOD and TARGET images from a seed, together with the answer a correct
 * transfer should give. ORI is laid out piece by piece while the positions of maps and free space
 * are noted; MOD is a copy changed at those positions; TARGET is ORI shifted or edited, with each
 * surviving address recorded as it is copied. The expected result is then derived from that
 * record, not by searching. All draws share one generator state, so adding, removing or reordering
 * a draw changes everything that follows for the same seed.
 */
#include "version_corpus.h"

#include <algorithm>
#include <random>
#include <string>

namespace bench {

namespace {

// A splitmix64 generator: the standard library's distributions differ between
// implementations, so every draw is made here.
class Draw {
public:
    explicit Draw(std::uint64_t seed) : s_(seed * 0x9E3779B97F4A7C15ULL + 1) {}
    // The state only steps by a constant, and the mixing is applied to a copy. Overflow is
    // intended: unsigned arithmetic wraps modulo 2^64.
    std::uint64_t next() {
        std::uint64_t z = (s_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // In [lo, hi].
    std::uint64_t in(std::uint64_t lo, std::uint64_t hi) { return lo + next() % (hi - lo + 1); }
    std::uint8_t byte() { return static_cast<std::uint8_t>(next()); }
    // chance(25) holds for the remainders 0 to 24, so 0 is never true and 100 always is.
    bool chance(unsigned percent) { return next() % 100 < percent; }

private:
    std::uint64_t s_;
};

// Addresses are in ORI. A map that is not repeated keeps copies at 1, so its stride has no effect.
struct Map {
    std::uint64_t at = 0, len = 0;
    std::uint64_t copies = 1, stride = 0;  // copy k at at + k * stride
};

void code(Draw& d, Bytes& out, std::uint64_t n) {
    // Instruction-like: 2- and 4-byte words, some opcodes common.
    static const std::uint8_t common[] = {0x00, 0x01, 0x20, 0x40, 0x4E, 0x60, 0x80, 0xB5, 0xF0, 0xFF};
    // Each byte costs two draws, and n = 0 draws nothing, which the callers rely on for an empty
    // gap.
    for (std::uint64_t i = 0; i < n; ++i)
        out.push_back(d.chance(25) ? common[d.next() % sizeof common] : d.byte());
}

Bytes smooth_map(Draw& d, std::uint64_t len) {
    // 16-bit cells over a grid of rows, rising smoothly with some noise.
    Bytes m;
    const std::uint64_t cols = d.in(8, 16);
    const std::uint64_t base = d.in(0, 20000), dx = d.in(1, 300), dy = d.in(1, 900);
    for (std::uint64_t i = 0; m.size() < len; ++i) {
        // With 8 columns, base 20000, dx 10 and dy 100, cell 10 is column 2 of row 1: 20000 + 20 +
        // 100 = 20120 before noise, stored high byte first as 4E 98. Only the low 16 bits are
        // stored, so a long, steep map can wrap past 65535.
        const std::uint64_t v = base + (i % cols) * dx + (i / cols) * dy + d.in(0, 3);
        m.push_back(static_cast<std::uint8_t>(v >> 8));
        m.push_back(static_cast<std::uint8_t>(v));
    }
    m.resize(len);
    return m;
}

void text(Draw& d, Bytes& out) {
    static const char* const words[] = {"ECU", "SW", "CAL", "VER", "BOSCH", "MAP", "INJ", "IGN", "TQ", "LAMBDA"};
    const std::uint64_t n = d.in(3, 12);
    for (std::uint64_t i = 0; i < n; ++i) {
        // The 10 must match the number of entries in words.
        const std::string w = std::string(words[d.next() % 10]) + std::to_string(d.in(0, 9999)) + "_";
        out.insert(out.end(), w.begin(), w.end());
    }
    out.push_back(0);
}

}  // namespace

VersionPair make_version_pair(std::uint32_t seed) {
    Draw d(seed);
    VersionPair p;
    Bytes& ori = p.ori;
    const std::uint64_t size = d.in(128, 256) * 4096;  // 512 KiB to 1 MiB
    std::vector<Map> maps;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> free_space;
    while (ori.size() < size) {
        // Out of 100 pieces, about 40 are code, 25 single maps, 15 repeated maps, 10 text and 10
        // free space. These are shares of pieces, not of bytes.
        const std::uint64_t kind = d.in(0, 99);
        if (kind < 40) {
            code(d, ori, d.in(256, 8192));
        } else if (kind < 65) {
            const std::uint64_t len = d.in(64, 1024) * 2;
            const Bytes m = smooth_map(d, len);
            maps.push_back(Map{ori.size(), len, 1, 0});
            ori.insert(ori.end(), m.begin(), m.end());
        } else if (kind < 80) {
            // A per-cylinder map: copies one after another, or with a little code between.
            const std::uint64_t len = d.in(32, 512) * 2, copies = d.in(2, 6);
            const Bytes m = smooth_map(d, len);
            const std::uint64_t gap = d.chance(50) ? 0 : d.in(4, 64);
            Bytes between;
            code(d, between, gap);
            // Recorded before the insertion, while ori.size() is still the first copy's address.
            // With the map at 1000, len 200 and gap 16, the stride is 216 and the copies lie at
            // 1000, 1216 and 1432.
            maps.push_back(Map{ori.size(), len, copies, len + gap});
            for (std::uint64_t k = 0; k < copies; ++k) {
                ori.insert(ori.end(), m.begin(), m.end());
                if (k + 1 < copies) ori.insert(ori.end(), between.begin(), between.end());
            }
        } else if (kind < 90) {
            text(d, ori);
        } else {
            const std::uint64_t len = d.in(1, 16) * 1024;
            free_space.emplace_back(ori.size(), len);
            ori.insert(ori.end(), len, 0xFF);
        }
    }
    ori.resize(size);
    // The last piece usually runs past size and is cut by the resize. Entries that no longer fit
    // whole are dropped, so the code below can index any recorded map or free space without a
    // bounds check.
    std::erase_if(maps, [&](const Map& m) { return m.at + (m.copies - 1) * m.stride + m.len > size; });
    std::erase_if(free_space, [&](const auto& f) { return f.first + f.second > size; });

    // MOD: 1 to 5 maps changed (every copy alike), sometimes free space patched.
    p.mod = ori;
    // With no maps this is 0, which also keeps the modulo below from dividing by zero. Maps are
    // drawn with repetition, so fewer different ones may end up changed.
    const std::uint64_t changed = std::min<std::uint64_t>(maps.size(), d.in(1, 5));
    for (std::uint64_t i = 0; i < changed; ++i) {
        const Map& m = maps[d.next() % maps.size()];
        const std::uint64_t from = d.in(0, m.len / 2), n = d.in(1, m.len - from);
        const std::uint64_t step = d.in(1, 4);
        // The values are drawn once, before the loop over the copies, so that every copy gets the
        // same change.
        Bytes values;
        for (std::uint64_t a = 0; a < n; a += step) values.push_back(d.byte());
        for (std::uint64_t k = 0; k < m.copies; ++k) {
            std::uint64_t v = 0;
            for (std::uint64_t a = 0; a < n; a += step) {
                const std::uint64_t at = m.at + k * m.stride + from + a;
                // Adds 1 to 200 modulo 256, so one pass always alters the byte: 240 with a drawn
                // 250 gives 240 + 1 + 50 = 291, stored as 35.
                p.mod[at] = static_cast<std::uint8_t>(p.mod[at] + 1 + values[v++] % 200);
            }
        }
    }
    if (!free_space.empty() && d.chance(30)) {
        const auto& f = free_space[d.next() % free_space.size()];
        const std::uint64_t n = d.in(4, std::min<std::uint64_t>(256, f.second / 4));
        // Leaves at least n bytes of 0xFF on both sides. With 1024 bytes free and n = 256, the
        // patch starts at offset 256 to 512 and ends by 768.
        const std::uint64_t at = f.first + d.in(n, f.second - 2 * n);
        // Clearing the lowest bit rules out 0xFF, so every patched byte differs from ORI.
        for (std::uint64_t i = 0; i < n; ++i) p.mod[at + i] = static_cast<std::uint8_t>(d.byte() & 0xFE);
    }

    // TARGET, with each ORI byte's place in it.
    p.where.assign(size, std::nullopt);
    p.another_read = d.chance(30);
    Bytes& tgt = p.tgt;
    if (p.another_read) {
        // Another read: a header before ORI, or ORI's start cut off.
        const std::uint64_t shift = d.in(1, 64) * 16;
        if (d.chance(50)) {
            code(d, tgt, shift);
            // TARGET keeps ORI's size, so the last shift bytes of ORI fall off and their entries
            // in where stay empty.
            tgt.insert(tgt.end(), ori.begin(), ori.end() - static_cast<std::ptrdiff_t>(shift));
            for (std::uint64_t a = 0; a + shift < size; ++a) p.where[a] = a + shift;
        } else {
            tgt.assign(ori.begin() + static_cast<std::ptrdiff_t>(shift), ori.end());
            code(d, tgt, shift);
            for (std::uint64_t a = shift; a < size; ++a) p.where[a] = a - shift;
        }
    } else {
        // Another version: 1 to 4 insertions and removals at places in ascending order.
        const std::uint64_t edits = d.in(1, 4);
        std::vector<std::uint64_t> at;
        for (std::uint64_t i = 0; i < edits; ++i) at.push_back(d.in(0, size - 4096));
        std::sort(at.begin(), at.end());
        std::uint64_t from = 0;
        for (const std::uint64_t e : at) {
            // An edit inside a stretch already removed is skipped, since from must not run
            // backwards: after 500 bytes are removed at 1000, from is 1500 and an edit at 1200 is
            // passed over.
            if (e < from) continue;
            // Must run before the insertion below, while tgt.size() is still where this piece will
            // start.
            for (std::uint64_t a = from; a < e; ++a) p.where[a] = tgt.size() + (a - from);
            tgt.insert(tgt.end(), ori.begin() + static_cast<std::ptrdiff_t>(from), ori.begin() + static_cast<std::ptrdiff_t>(e));
            const std::uint64_t n = d.in(16, 2048);
            if (d.chance(50)) {
                code(d, tgt, n);  // inserted
                from = e;
            } else {
                from = std::min(size, e + n);  // removed
            }
        }
        for (std::uint64_t a = from; a < size; ++a) p.where[a] = tgt.size() + (a - from);
        tgt.insert(tgt.end(), ori.begin() + static_cast<std::ptrdiff_t>(from), ori.end());
        // A few calibration bytes changed elsewhere.
        const std::uint64_t tweaks = d.in(0, 8);
        for (std::uint64_t i = 0; i < tweaks && !maps.empty(); ++i) {
            const Map& m = maps[d.next() % maps.size()];
            const std::uint64_t a = m.at + d.in(0, m.len - 1);
            // Flipping a bit always changes the byte, though drawing the same address twice
            // restores it. Only a map's first copy is touched, and a tweak may land on a byte MOD
            // changes, which leaves the pair without an expected result.
            if (p.where[a]) tgt[*p.where[a]] = static_cast<std::uint8_t>(tgt[*p.where[a]] ^ 0x10);
        }
    }

    // Starts from TARGET, not ORI, so that its insertions and tweaks remain in the expected
    // result.
    Bytes expected = tgt;
    for (std::uint64_t a = 0; a < size; ++a) {
        if (p.mod[a] == ori[a]) continue;
        if (!p.where[a] || tgt[*p.where[a]] != ori[a]) return p;  // a changed place did not survive
        expected[*p.where[a]] = p.mod[a];
    }
    p.expected = std::move(expected);
    return p;
}

}  // namespace bench
