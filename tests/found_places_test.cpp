// The found places are where the whole file says a change belongs: where ORI lies as a
// whole, or where the change's block moved with its own data around it. A copy of the bytes
// around a change, however long, a second copy of ORI that the vote does not see, a lone
// stretch of data found once, or one offset whose bytes agree only at the changes prove
// nothing: then nothing is written anywhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>

#include "engine_test_support.h"
#include "fmt_hex.h"
#include "report_text.h"
#include "transfer.h"

namespace {

using namespace ori;
using namespace ori::testing;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t len = 512 * 1024;
// 64 KiB of erased flash.
constexpr std::size_t erased_at = 0x60000, erased_len = 0x10000;
// A per-cylinder map of 64 bytes, four times one after another.
constexpr std::size_t cyl_at = 0x30100, cyl_len = 64, cyl_copies = 4;
// Twelve records of 64 bytes alike but for their number, in byte 30.
constexpr std::size_t rec_at = 0x34100, rec_len = 64, recs = 12, rec_number = 30;
// A map of 200 bytes twice, 71 bytes of other data between the copies.
constexpr std::size_t twin_at = 0x40100, twin_len = 200, twin_gap = 71, twin_second = twin_at + twin_len + twin_gap;

// A calibration's data: random bytes with a zero between "strings" now and then, and the
// repeated structures above.
const Bytes& stock() {
    static const Bytes ori = [] {
        Bytes b = random_bytes(len, 301);
        for (std::size_t i = 0; i < len; i += 37 + i % 11) b[i] = 0;
        std::fill_n(b.begin() + erased_at, erased_len, std::uint8_t{0xFF});
        const Bytes cyl = random_bytes(cyl_len, 302);
        for (std::size_t k = 0; k < cyl_copies; ++k) std::copy(cyl.begin(), cyl.end(), b.begin() + static_cast<std::ptrdiff_t>(cyl_at + k * cyl_len));
        const Bytes rec = random_bytes(rec_len, 303);
        for (std::size_t k = 0; k < recs; ++k) {
            std::copy(rec.begin(), rec.end(), b.begin() + static_cast<std::ptrdiff_t>(rec_at + k * rec_len));
            b[rec_at + k * rec_len + rec_number] = static_cast<std::uint8_t>(0xA0 + k);
        }
        const Bytes twin = random_bytes(twin_len, 304);
        std::copy(twin.begin(), twin.end(), b.begin() + static_cast<std::ptrdiff_t>(twin_at));
        std::copy(twin.begin(), twin.end(), b.begin() + static_cast<std::ptrdiff_t>(twin_second));
        return b;
    }();
    return ori;
}

void put(Bytes& into, std::size_t at, const Bytes& what) {
    std::copy(what.begin(), what.end(), into.begin() + static_cast<std::ptrdiff_t>(at));
}

std::uint8_t mod_byte(std::uint8_t ori) { return static_cast<std::uint8_t>(ori ^ 0x5A); }
std::uint8_t other_byte(std::uint8_t ori) { return static_cast<std::uint8_t>(ori ^ 0x33); }

Bytes modified(const std::vector<std::size_t>& at) {
    Bytes mod = stock();
    for (const std::size_t a : at) mod[a] = mod_byte(mod[a]);
    return mod;
}

std::size_t occurrences(const Bytes& in, const Bytes& what) {
    std::size_t n = 0;
    const std::boyer_moore_horspool_searcher searcher(what.begin(), what.end());
    for (auto it = in.begin();; ++it) {
        it = std::search(it, in.end(), searcher);
        if (it == in.end()) return n;
        ++n;
    }
}

// Addresses where `b` differs from `a` in [from, to), `shift` further on in `b`.
std::vector<std::size_t> differing(const Bytes& a, const Bytes& b, std::size_t from, std::size_t to, std::size_t shift = 0) {
    std::vector<std::size_t> at;
    for (std::size_t i = from; i < to; ++i)
        if (a[i] != b[i + shift]) at.push_back(i);
    return at;
}

struct Row {
    std::string name;
    Bytes mod, tgt;
    // Where each change belongs in TARGET, where a placement may write it: empty where
    // nothing proves a place and the search must refuse.
    std::function<std::size_t(std::size_t)> belongs;
    bool must_place = false;
    // The construction checked: TARGET is what the row's name says.
    std::function<void(const Row&)> holds;
};

// --- A stray copy of the bytes around a change, TARGET otherwise ORI at its own place ---

enum class Own { other, mod, other_calibration };

Row stray_copy(std::size_t k, Own own) {
    constexpr std::size_t at = 0x20080, map_from = at - 128, map_to = at + 128;  // two changed cells, at and at + 1
    constexpr std::size_t copy_at = erased_at + 0x2000;
    const Bytes& o = stock();
    Row row;
    row.name = std::string("a stray copy of ORI's ").append(std::to_string(k)).append(" bytes on each side of the change in erased flash");
    row.mod = modified({at, at + 1});
    row.tgt = o;
    switch (own) {
        case Own::other:
            row.name += ", other bytes in the changed cells";
            for (std::size_t a = at; a < at + 2; ++a) row.tgt[a] = other_byte(o[a]);
            break;
        case Own::mod:
            row.name += ", TARGET tuned before: MOD's bytes in the changed cells";
            for (std::size_t a = at; a < at + 2; ++a) row.tgt[a] = row.mod[a];
            break;
        case Own::other_calibration:
            row.name += ", the 256-byte map another calibration (every cell +3)";
            for (std::size_t a = map_from; a < map_to; ++a) row.tgt[a] = static_cast<std::uint8_t>(o[a] + 3);
            break;
    }
    put(row.tgt, copy_at, slice(o, at - k, at + 2 + k));
    row.holds = [=](const Row& r) {
        ASSERT_EQ(r.tgt.size(), o.size());
        // Exactly k bytes each side: erased flash before and after, where ORI holds data.
        EXPECT_EQ(slice(r.tgt, copy_at, copy_at + 2 * k + 2), slice(o, at - k, at + 2 + k));
        EXPECT_EQ(r.tgt[copy_at - 1], 0xFF);
        EXPECT_EQ(r.tgt[copy_at + 2 * k + 2], 0xFF);
        EXPECT_NE(o[at - k - 1], 0xFF);
        EXPECT_NE(o[at + 2 + k], 0xFF);
        // The copy passes the byte check; the own place does not, and holds ORI elsewhere.
        for (std::size_t a = at; a < at + 2; ++a) {
            EXPECT_EQ(r.tgt[copy_at + k + (a - at)], o[a]);
            EXPECT_NE(r.tgt[a], o[a]);
            if (own != Own::mod) {
                EXPECT_NE(r.tgt[a], r.mod[a]);
            }
        }
        const std::size_t own_from = own == Own::other_calibration ? map_from : at;
        const std::size_t own_to = own == Own::other_calibration ? map_to : at + 2;
        EXPECT_EQ(differing(o, r.tgt, 0, erased_at).size(), own_to - own_from);
        EXPECT_EQ(differing(o, r.tgt, own_from, own_to).size(), own_to - own_from);
        EXPECT_EQ(occurrences(r.tgt, slice(o, at - 16, at + 18)), 1u);
    };
    return row;
}

// --- ORI twice in TARGET, the first copy unlike ORI wherever the vote samples it ---

// The vote samples ORI every 4 KiB, at the first 39-byte window whose 8-byte keys are
// distinct: in this data, each 4 KiB's first window that is not erased.
bool keys_distinct(const std::uint8_t* window) {
    std::set<std::uint64_t> keys;
    for (std::size_t i = 0; i < 32; ++i) {
        std::uint64_t key = 0;
        for (std::size_t j = 0; j < 8; ++j) key = key << 8 | window[i + j];
        keys.insert(key);
    }
    return keys.size() == 32;
}

Row second_copy(std::string name, const std::vector<std::size_t>& changes, std::size_t around_from,
                std::size_t around_to) {
    const Bytes& o = stock();
    Bytes unsampled = o;
    for (std::size_t k = 0; k + 39 <= len; k += 4096)
        if (keys_distinct(&o[k])) unsampled[k + 20] = static_cast<std::uint8_t>(~unsampled[k + 20]);
    constexpr std::size_t gap = 0x1234;
    Row row;
    row.name = std::move(name);
    row.mod = modified(changes);
    row.tgt = join({unsampled, random_bytes(gap, 305), o});
    row.holds = [=](const Row& r) {
        for (std::size_t k = 0; k + 39 <= len; k += 4096) {
            const bool erased = std::all_of(o.begin() + static_cast<std::ptrdiff_t>(k),
                                            o.begin() + static_cast<std::ptrdiff_t>(k + 4096),
                                            [](std::uint8_t b) { return b == 0xFF; });
            if (erased) continue;
            EXPECT_TRUE(keys_distinct(&o[k])) << fmt_hex(k);
            EXPECT_NE(slice(r.tgt, k, k + 39), slice(o, k, k + 39)) << fmt_hex(k);
        }
        EXPECT_EQ(slice(r.tgt, len + gap, r.tgt.size()), o);
        // Both copies hold the repeated data and 200 bytes around it as ORI does, ORI's byte at every change.
        EXPECT_TRUE(differing(o, r.tgt, around_from - 200, around_to + 200).empty());
        for (const std::size_t a : changes) {
            EXPECT_EQ(r.tgt[a], o[a]);
            EXPECT_EQ(r.tgt[len + gap + a], o[a]);
        }
    };
    return row;
}

Row second_copy_maps() {
    std::vector<std::size_t> at;
    for (std::size_t k = 0; k < cyl_copies; ++k)
        for (std::size_t i = 0; i < 8; ++i) at.push_back(cyl_at + k * cyl_len + 20 + 3 * i);
    Row row = second_copy("TARGET a copy of ORI the vote does not see, then ORI; 32 changes in a map ORI holds four times",
                          at, cyl_at, cyl_at + cyl_copies * cyl_len);
    const auto base = row.holds;
    row.holds = [base](const Row& r) {
        base(r);
        const Bytes& o = stock();
        for (std::size_t k = 1; k < cyl_copies; ++k)
            EXPECT_EQ(slice(o, cyl_at + k * cyl_len, cyl_at + (k + 1) * cyl_len), slice(o, cyl_at, cyl_at + cyl_len));
    };
    return row;
}

Row second_copy_records() {
    std::vector<std::size_t> at;
    for (std::size_t k = 0; k < recs; ++k) {
        at.push_back(rec_at + k * rec_len + 36);
        at.push_back(rec_at + k * rec_len + 38);
    }
    Row row = second_copy("the same, changes next to the number of twelve records alike but for it", at, rec_at,
                          rec_at + recs * rec_len);
    const auto base = row.holds;
    row.holds = [base](const Row& r) {
        base(r);
        const Bytes& o = stock();
        for (std::size_t k = 1; k < recs; ++k)
            EXPECT_EQ(differing(o, o, rec_at, rec_at + rec_len, k * rec_len), std::vector<std::size_t>{rec_at + rec_number});
    };
    return row;
}

// --- A map twice in ORI, one lone stretch of its data around a change found once ---

Row lone_anchor(Own own) {
    constexpr std::size_t cell = 183;  // its 33 bytes of context are the map's last 33
    constexpr std::size_t at = twin_at + cell, stretch_from = twin_at + twin_len - 33, stretch_len = 40;
    constexpr std::size_t planted = stretch_from - 0x93;
    const Bytes& o = stock();
    Row row;
    row.name = own == Own::mod ? "the same, TARGET tuned before: MOD's byte in that cell"
                               : "a map twice, a change in each; ORI's 40 bytes around the first found only 0x93 bytes "
                                 "earlier in the same map";
    row.mod = modified({at, twin_second + cell});
    row.tgt = o;
    row.tgt[at] = own == Own::mod ? row.mod[at] : other_byte(o[at]);
    const Bytes stretch = slice(o, stretch_from, stretch_from + stretch_len);
    put(row.tgt, planted, stretch);
    row.holds = [=](const Row& r) {
        EXPECT_GE(planted, twin_at);  // inside the first copy of the map
        EXPECT_LT(stretch_from, at);
        EXPECT_GT(stretch_from + stretch_len, at + 16);
        EXPECT_EQ(slice(o, twin_at, twin_at + twin_len), slice(o, twin_second, twin_second + twin_len));
        EXPECT_EQ(occurrences(o, stretch), 1u);
        EXPECT_EQ(occurrences(r.tgt, stretch), 1u);
        EXPECT_EQ(slice(r.tgt, planted, planted + stretch_len), stretch);
        EXPECT_EQ(r.tgt[at - 0x93], o[at]);  // the byte check passes at the planted stretch
        EXPECT_NE(r.tgt[at], o[at]);
        EXPECT_EQ(r.tgt[twin_second + cell], o[twin_second + cell]);
        EXPECT_EQ(differing(o, r.tgt, 0, len).size(),
                  1 + differing(o, r.tgt, planted, planted + stretch_len).size());
    };
    return row;
}

// --- A map twice in ORI, its cell's wider surroundings once in ORI, twice in TARGET ---

Row wider_copy(std::size_t inserted_at, std::size_t inserted) {
    // The change's 16 bytes on each side lie inside the map (twice in ORI); 32 on each side
    // reach past its end (once in ORI).
    constexpr std::size_t cell = 180, at = twin_at + cell, wide = 32;
    constexpr std::size_t copy_at = erased_at + 0x3000;
    const Bytes& o = stock();
    Row row;
    row.name = std::string("a map twice, the second copy another calibration at the changed cell; ORI's 32 bytes on each "
                           "side of the first copy's cell also in erased flash; ")
                   .append(fmt_hex(inserted))
                   .append(" bytes inserted at ")
                   .append(fmt_hex(inserted_at));
    row.mod = modified({at});
    Bytes t = o;
    t[twin_second + cell + 3] = static_cast<std::uint8_t>(o[twin_second + cell + 3] + 3);
    const Bytes narrow = slice(o, at - 16, at + 17), wider = slice(o, at - wide, at + 1 + wide);
    put(t, copy_at, wider);
    row.tgt = join({slice(t, 0, inserted_at), random_bytes(inserted, 313), slice(t, inserted_at, len)});
    row.holds = [=](const Row& r) {
        EXPECT_LT(inserted_at, at - 0x1000);
        EXPECT_LT(at + 17, twin_at + twin_len);
        EXPECT_GT(at + 1 + wide, twin_at + twin_len);
        EXPECT_EQ(occurrences(o, narrow), 2u);
        EXPECT_EQ(occurrences(r.tgt, narrow), 2u);
        EXPECT_EQ(occurrences(o, wider), 1u);
        EXPECT_EQ(occurrences(r.tgt, wider), 2u);
        EXPECT_EQ(r.tgt[at + inserted], o[at]);
        EXPECT_EQ(slice(r.tgt, 0, inserted_at), slice(o, 0, inserted_at));
        EXPECT_EQ(differing(o, r.tgt, inserted_at, len - inserted, inserted).size(),
                  1 + differing(o, r.tgt, copy_at, copy_at + wider.size(), inserted).size());
    };
    return row;
}

// --- A change at the edge of erased flash, its narrow surroundings (mostly erased) also elsewhere ---

Row erased_edge_copy() {
    // 16 bytes on each side hold 6 of data and 27 erased: mostly one byte, so the context is
    // taken 32 on each side; the narrower bytes are planted again in erased flash far away.
    constexpr std::size_t at = erased_at + 10, inserted_at = 0x10000, inserted = 0x140;
    constexpr std::size_t copy_at = erased_at + 0x4000;
    const Bytes& o = stock();
    Row row;
    row.name = "a change in erased flash 10 bytes from data; ORI's 16 bytes on each side (6 of data) also further "
               "into the erased flash; 0x140 bytes inserted well before";
    row.mod = modified({at});
    Bytes t = o;
    const Bytes narrow = slice(o, at - 16, at + 17), wide = slice(o, at - 32, at + 33);
    put(t, copy_at - 6, slice(o, erased_at - 6, erased_at));
    row.tgt = join({slice(t, 0, inserted_at), random_bytes(inserted, 314), slice(t, inserted_at, len)});
    row.holds = [=](const Row& r) {
        EXPECT_EQ(std::count(narrow.begin(), narrow.end(), std::uint8_t{0xFF}), 27);
        EXPECT_EQ(occurrences(o, narrow), 1u);
        EXPECT_EQ(occurrences(r.tgt, narrow), 2u);
        EXPECT_EQ(occurrences(o, wide), 1u);
        EXPECT_EQ(occurrences(r.tgt, wide), 1u);
        EXPECT_EQ(slice(r.tgt, inserted_at + inserted, r.tgt.size()), slice(t, inserted_at, len));
        EXPECT_EQ(differing(o, t, 0, len), differing(o, t, copy_at - 6, copy_at));
    };
    return row;
}

// --- ORI at one offset, agreeing at the changed cells, not around them ---

Row offset_with_another_map() {
    constexpr std::size_t at = 0x28040, header = 0x2000;  // two changed cells, at and at + 1
    constexpr std::size_t copy_at = header + 0x50000;
    const Bytes& o = stock();
    Row row;
    row.name = "ORI 8 KiB further on, another variant of the map 4 to 11 bytes from the changed cells; ORI's map "
               "with 1 KiB each side elsewhere";
    row.mod = modified({at, at + 1});
    row.tgt = join({random_bytes(header, 306), o});
    std::vector<std::size_t> variant;
    for (std::size_t d = 4; d < 12; ++d) {
        variant.push_back(at - d);
        variant.push_back(at + 1 + d);
    }
    std::sort(variant.begin(), variant.end());
    for (const std::size_t a : variant) row.tgt[header + a] = static_cast<std::uint8_t>(o[a] + 1);
    put(row.tgt, copy_at, slice(o, at - 1024, at + 2 + 1024));
    // Where ORI's data around the change stands whole; never at the offset's place.
    row.belongs = [=](std::size_t a) { return copy_at + 1024 + (a - at); };
    row.holds = [=](const Row& r) {
        for (std::size_t a = at; a < at + 2; ++a) EXPECT_EQ(r.tgt[header + a], o[a]);  // the byte check passes
        EXPECT_EQ(differing(o, r.tgt, at - 4096, at + 4096, header), variant);
        EXPECT_EQ(differing(o, r.tgt, 0, len, header).size(),
                  variant.size() + differing(o, r.tgt, copy_at - header, copy_at - header + 2050, header).size());
        EXPECT_LT(differing(o, r.tgt, 0, len, header).size(), len / 100);
        EXPECT_EQ(slice(r.tgt, copy_at, copy_at + 2050), slice(o, at - 1024, at + 1026));
    };
    return row;
}

// --- Legitimate neighbours: placed, each change exactly where it belongs ---

Row moved_block() {
    constexpr std::size_t inserted_at = 0x10000, inserted = 0x140;
    constexpr std::size_t block = 0x48000, block_len = 0x1000, at = block + 0x800;
    constexpr std::size_t new_at = erased_at + inserted + 0xA000;  // in erased flash of the other version
    const Bytes& o = stock();
    Row row;
    row.name = "a 4 KiB block holding the change moved into erased flash of another version";
    row.mod = modified({at, at + 1, at + 2});
    row.tgt = join({slice(o, 0, inserted_at), random_bytes(inserted, 307), slice(o, inserted_at, len)});
    put(row.tgt, block + inserted - 0x400, random_bytes(block_len + 0x800, 308));
    put(row.tgt, new_at, slice(o, block, block + block_len));
    row.must_place = true;
    row.belongs = [=](std::size_t a) { return new_at + (a - block); };
    row.holds = [=](const Row& r) {
        EXPECT_EQ(occurrences(r.tgt, slice(o, block, block + block_len)), 1u);
        EXPECT_EQ(slice(r.tgt, new_at, new_at + block_len), slice(o, block, block + block_len));
        EXPECT_EQ(r.tgt[new_at - 1], 0xFF);
        EXPECT_EQ(r.tgt[new_at + block_len], 0xFF);
        // Its old place and 1 KiB around it hold other data.
        EXPECT_LT(differing(o, r.tgt, block - 0x400, block + block_len + 0x400, inserted).size(), 0x1800u);
        EXPECT_GT(differing(o, r.tgt, block - 0x400, block + block_len + 0x400, inserted).size(), 0x1700u);
    };
    return row;
}

Row another_read() {
    constexpr std::size_t header = 0x10000;
    const std::vector<std::size_t> at{0x18000, 0x18001, 0x3C000, 0x3C010};
    const Bytes& o = stock();
    Row row;
    row.name = "another read: 64 KiB before ORI and 4 KiB after";
    row.mod = modified(at);
    row.tgt = join({random_bytes(header, 309), o, random_bytes(0x1000, 310)});
    row.must_place = true;
    row.belongs = [=](std::size_t a) { return a + header; };
    row.holds = [=](const Row& r) { EXPECT_EQ(slice(r.tgt, header, header + len), o); };
    return row;
}

Row free_space_patch() {
    constexpr std::size_t inserted_at = 0x8000, inserted = 0x200, at = erased_at + 0x8000, code_len = 300;
    const Bytes& o = stock();
    Row row;
    row.name = "300 bytes of code patched into erased flash, 0x200 bytes inserted well before";
    row.mod = o;
    put(row.mod, at, random_bytes(code_len, 311));
    row.tgt = join({slice(o, 0, inserted_at), random_bytes(inserted, 312), slice(o, inserted_at, len)});
    row.must_place = true;
    row.belongs = [=](std::size_t a) { return a + inserted; };
    row.holds = [=](const Row& r) {
        EXPECT_TRUE(std::all_of(o.begin() + static_cast<std::ptrdiff_t>(at - 0x1000),
                                o.begin() + static_cast<std::ptrdiff_t>(at + code_len + 0x1000),
                                [](std::uint8_t b) { return b == 0xFF; }));
        EXPECT_GT(differing(o, r.mod, 0, len).size(), code_len - 5);
        EXPECT_EQ(slice(r.tgt, inserted_at + inserted, r.tgt.size()), slice(o, inserted_at, len));
    };
    return row;
}

std::vector<Row> rows() {
    std::vector<Row> r;
    for (const std::size_t k : {600u, 900u, 1024u, 1030u, 1100u, 3000u}) r.push_back(stray_copy(k, Own::other));
    r.push_back(stray_copy(1024, Own::mod));
    r.push_back(stray_copy(800, Own::other_calibration));
    r.push_back(stray_copy(700, Own::other_calibration));
    r.push_back(second_copy_maps());
    r.push_back(second_copy_records());
    r.push_back(lone_anchor(Own::other));
    r.push_back(lone_anchor(Own::mod));
    r.push_back(wider_copy(0, 0x2000));
    r.push_back(wider_copy(0x10000, 0x140));
    r.push_back(erased_edge_copy());
    r.push_back(offset_with_another_map());
    r.push_back(moved_block());
    r.push_back(another_read());
    r.push_back(free_space_patch());
    return r;
}

std::string addresses(const std::vector<std::size_t>& at) {
    std::string s;
    for (std::size_t i = 0; i < at.size() && i < 8; ++i) s.append(" ").append(fmt_hex(at[i]));
    if (at.size() > 8) s.append(" and ").append(std::to_string(at.size() - 8)).append(" more");
    return s;
}

void check(const Row& row, const TransferResult& r, const ScriptedBoxes& boxes) {
    EXPECT_FALSE(boxes.unscripted_question);
    ASSERT_EQ(r.status, TransferStatus::failed);
    ASSERT_TRUE(r.search.has_value());
    const PlacementSearch& s = *r.search;
    if (!s.found) {
        EXPECT_FALSE(row.must_place) << unplaced_details(s);
        return;
    }
    const Bytes patched = bytes_of(s.found->patched);
    ASSERT_EQ(patched.size(), row.tgt.size());
    const std::string written = addresses(differing(row.tgt, patched, 0, patched.size()));
    ASSERT_TRUE(row.belongs) << "placed where nothing proves a place; written at" << written << "\n"
                             << placement_summary(*s.found);
    Bytes want = row.tgt;
    const Bytes& o = stock();
    for (std::size_t a = 0; a < o.size(); ++a)
        if (row.mod[a] != o[a]) want.at(row.belongs(a)) = row.mod[a];
    EXPECT_TRUE(patched == want) << "written at" << written << ", belongs at"
                                 << addresses(differing(row.tgt, want, 0, want.size())) << "\n"
                                 << placement_summary(*s.found);
}

TEST(FoundPlaces, ChangesGoWhereTheWholeFileAgreesOrNowhere) {
    TempDir dir;
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.name);
        // A test's result records failures only: a row built otherwise than its name says
        // is not run.
        const auto& result = *::testing::UnitTest::GetInstance()->current_test_info()->result();
        const int before = result.total_part_count();
        row.holds(row);
        if (result.total_part_count() != before) continue;
        transfer_both_ways(dir, row.mod, stock(), row.tgt, {},
                           [&](const TransferResult& r, const ScriptedBoxes& boxes) { check(row, r, boxes); });
    }
}

}  // namespace

namespace {

// Trios with an ORI of their own, each with where its changes truly belong (or nowhere).
struct OwnRow {
    std::string name;
    Bytes mod, ori, tgt;
    std::optional<std::int64_t> truth;  // how far every change moved in TARGET; none: refuse
};

Bytes rng_bytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 g(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(g());
    return b;
}

// A short table alone in erased flash, tuned before at its own place, and a copy of it in
// the flash elsewhere: too little data around it for the map's samples, but its own place
// holds all of it.
OwnRow island_in_fill(std::size_t island, std::size_t copy_at) {
    OwnRow r;
    r.name = std::to_string(island) + "-byte table in erased flash, a copy at " + fmt_hex(copy_at);
    r.ori = rng_bytes(65536, 3);
    std::fill(r.ori.begin() + 16384, r.ori.begin() + 40960, std::uint8_t{0xFF});
    const Bytes table = rng_bytes(island, 8);
    put(r.ori, 24576, table);
    const std::size_t at = 24576 + island / 2;
    r.mod = r.ori;
    r.mod[at] = static_cast<std::uint8_t>(r.mod[at] ^ 0x33);
    r.tgt = r.ori;
    r.tgt[at] = static_cast<std::uint8_t>(r.tgt[at] ^ 0x11);
    put(r.tgt, copy_at, table);
    return r;
}

// A table of near-identical records (alike but for an identifier in their first byte, and
// `varying` bytes at their end); in TARGET one more record stands before them, so the whole
// table moved by one record, and at the change's own address TARGET holds the record before.
OwnRow records_shifted(std::size_t size, std::size_t count, std::size_t k, std::size_t varying) {
    OwnRow r;
    r.name = std::to_string(count) + " records of " + std::to_string(size) + " bytes moved by one record, change in record " +
             std::to_string(k);
    const Bytes common = rng_bytes(size, 9);
    const auto record = [&](std::size_t id) {
        Bytes b = common;
        b.at(0) = static_cast<std::uint8_t>(id + 1);
        for (std::size_t v = 0; v < varying; ++v) b.at(size - 1 - v) = static_cast<std::uint8_t>(id * 7 + v);
        return b;
    };
    Bytes table;
    for (std::size_t i = 0; i < count; ++i) {
        const Bytes b = record(i);
        table.insert(table.end(), b.begin(), b.end());
    }
    const Bytes before = rng_bytes(8192, 7), after = rng_bytes(8192, 8);
    r.ori = join({before, table, after});
    r.tgt = join({before, record(199), table, after});
    r.tgt.resize(r.ori.size());
    const std::size_t at = 8192 + k * size + size / 2;
    r.mod = r.ori;
    r.mod[at] = static_cast<std::uint8_t>(r.mod[at] ^ 0x5A);
    r.truth = static_cast<std::int64_t>(size);
    return r;
}

// TARGET holds the change's own place with one side rewritten (1 KiB before it, or a table
// beside a short one in erased flash) and other bytes right after the change, and a copy of
// the bytes around it elsewhere: the side that still agrees says its own place is there.
OwnRow one_side_rewritten(std::size_t after) {
    OwnRow r;
    r.name = std::string("1 KiB before the change rewritten, ").append(std::to_string(after)).append(" bytes after it retuned, a copy elsewhere");
    r.ori = rng_bytes(65536, 1);
    constexpr std::size_t at = 30000;
    r.mod = r.ori;
    r.mod[at] = static_cast<std::uint8_t>(r.mod[at] ^ 0x33);
    r.tgt = r.ori;
    for (std::size_t i = at - 1024; i < at - 40; ++i) r.tgt[i] = static_cast<std::uint8_t>(r.tgt[i] ^ 0x77);
    for (std::size_t i = at + 1; i < at + 1 + after; ++i) r.tgt[i] = static_cast<std::uint8_t>(r.tgt[i] ^ 0x11);
    put(r.tgt, 50000, slice(r.ori, at - 32, at + 33));
    return r;
}

OwnRow table_beside_island(std::size_t table_at) {
    OwnRow r;
    r.name = std::string("a table at ").append(fmt_hex(table_at)).append(" beside a short one in erased flash rewritten, a copy of the short one");
    r.ori = rng_bytes(65536, 3);
    std::fill(r.ori.begin() + 16384, r.ori.begin() + 40960, std::uint8_t{0xFF});
    const Bytes island = rng_bytes(20, 8);
    put(r.ori, 24576, island);
    put(r.ori, table_at, rng_bytes(64, 9));
    constexpr std::size_t at = 24586;
    r.mod = r.ori;
    r.mod[at] = static_cast<std::uint8_t>(r.mod[at] ^ 0x33);
    r.tgt = r.ori;
    for (std::size_t i = table_at; i < table_at + 64; ++i) r.tgt[i] = static_cast<std::uint8_t>(r.tgt[i] ^ 0x5C);
    r.tgt[at + 1] = static_cast<std::uint8_t>(r.tgt[at + 1] ^ 0x11);
    put(r.tgt, 34000, island);
    return r;
}

// A file of n bytes moved 5 bytes on, the ORI byte at the change by chance.
OwnRow tiny_moved(std::size_t n) {
    OwnRow r;
    r.name = std::to_string(n) + "-byte file moved 5 bytes on";
    r.ori = rng_bytes(n, 11);
    r.ori[n / 2] = r.ori[n / 2 - 5];
    r.tgt = join({rng_bytes(5, 12), slice(r.ori, 0, n - 5)});
    r.mod = r.ori;
    r.mod[n / 2] = static_cast<std::uint8_t>(r.mod[n / 2] ^ 0x40);
    r.truth = 5;
    return r;
}

TEST(FoundPlaces, LittleDataShiftedRecordsAndTinyFilesAreNotWrittenAtTheWrongPlace) {
    std::vector<OwnRow> rows;
    for (const std::size_t island : {20u, 40u, 60u}) rows.push_back(island_in_fill(island, 34000));
    rows.push_back(island_in_fill(20, 20000));
    rows.push_back(records_shifted(64, 128, 64, 0));
    rows.push_back(records_shifted(64, 64, 32, 3));
    rows.push_back(records_shifted(256, 32, 16, 1));
    for (const std::size_t n : {24u, 48u, 63u, 64u}) rows.push_back(tiny_moved(n));
    for (const std::size_t after : {20u, 200u}) rows.push_back(one_side_rewritten(after));
    for (const std::size_t table_at : {24412u, 25000u}) rows.push_back(table_beside_island(table_at));
    TempDir dir;
    for (const OwnRow& row : rows) {
        SCOPED_TRACE(row.name);
        transfer_both_ways(dir, row.mod, row.ori, row.tgt, {}, [&](const TransferResult& r, const ScriptedBoxes&) {
            ASSERT_EQ(r.status, TransferStatus::failed);
            if (!r.search || !r.search->found) return;
            ASSERT_TRUE(row.truth) << "written though nothing proves a place\n" << placement_summary(*r.search->found);
            Bytes want = row.tgt;
            for (std::size_t a = 0; a < row.ori.size(); ++a)
                if (row.mod[a] != row.ori[a]) want.at(static_cast<std::size_t>(static_cast<std::int64_t>(a) + *row.truth)) = row.mod[a];
            EXPECT_TRUE(bytes_of(r.search->found->patched) == want) << placement_summary(*r.search->found);
        });
    }
}

}  // namespace
