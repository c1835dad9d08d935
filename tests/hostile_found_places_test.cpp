// Trios arranged as a hostile tuner's worst day would: near-identical stray copies of a
// change's surroundings, repeated contexts with unique wider surroundings, another read with
// copies elsewhere, and another version at the same size whose data moved a little. Each row
// knows where its changes truly belong (or that nothing proves a place); whatever the engine
// writes, by the plain transfer or at found places, must be exactly that.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine_test_support.h"
#include "known_place_rows.h"
#include "report_text.h"
#include "transfer.h"

namespace {

using namespace ori;
using namespace ori::testing;
using namespace ori::testing::rows;

void put(Bytes& into, std::size_t at, const Bytes& what) {
    std::copy(what.begin(), what.end(), into.begin() + static_cast<std::ptrdiff_t>(at));
}

std::uint8_t flip(std::uint8_t b, std::uint8_t x) { return static_cast<std::uint8_t>(b ^ x); }

// How a TARGET with `header` bytes before the pair's data is named.
std::string read_named(std::size_t header) {
    if (header == 0) return {};
    if (header == len) return ", TARGET twice the size (lined up with its end)";
    return ", TARGET another read with a header of " + std::to_string(header);
}

// --- Near-identical stray copies of a change's surroundings ---

// ORI's bytes [from, to) with one byte in every `every` altered, except within `keep` of the
// change `at`: a copy that no 40-byte sample of it matches exactly, though it agrees with ORI
// on all but a few per cent.
Bytes near_copy(const Bytes& o, std::size_t from, std::size_t to, std::size_t at, std::size_t keep, std::size_t every,
                bool left, bool right) {
    Bytes b = slice(o, from, to);
    for (std::size_t i = from; i < to; i += every) {
        if (i + keep >= at && i <= at + keep) continue;
        if ((i < at && !left) || (i > at && !right)) continue;
        b[i - from] = flip(b[i - from], 0x01);
    }
    return b;
}

// TARGET is ORI, same size, but for its own map around the change holding another calibration
// over [at - before, at + after) (the changed cells included), and a near-identical copy of
// ORI's 1 KiB on each side of the change in erased flash (a mirrored calibration block whose
// bytes differ in one of every `every`, on the sides named). The change belongs at its own
// place, which holds other bytes: a Mismatch; the copy is no proof of anything.
Row near_stray(std::size_t before, std::size_t after, std::size_t every, bool left, bool right,
               std::size_t header = 0) {
    Row r;
    constexpr std::size_t at = 0x21000;
    r.name = "own map rewritten from " + std::to_string(before) + " before to " + std::to_string(after) +
             " after the change, a copy of its 1 KiB each side in erased flash with one byte in " +
             std::to_string(every) + " altered" + (left ? " before" : "") + (right ? " after" : "") +
             read_named(header);
    r.ori = flash(41);
    r.mod = r.ori;
    r.mod[at] = flip(r.mod[at], 0x5A);
    r.mod[at + 1] = flip(r.mod[at + 1], 0x5A);
    r.tgt = r.ori;
    for (std::size_t i = at - before; i < at + after; ++i) r.tgt[i] = static_cast<std::uint8_t>(r.tgt[i] + 3);
    put(r.tgt, erased_at + 0x4000, near_copy(r.ori, at - 1024, at + 1026, at, 40, every, left, right));
    if (header != 0) {
        r.tgt = join({random_bytes(header, 54), r.tgt});
        r.answers = {true};
    }
    return r;
}

// TARGET is ORI but for the changed cells (other bytes, or MOD's: tuned before), with a
// near-identical copy of the 1 KiB each side elsewhere: its own place is plainly there.
Row near_stray_own_intact(bool tuned_before, std::size_t every) {
    Row r;
    constexpr std::size_t at = 0x21000;
    r.name = std::string("own place intact but the changed cells (") + (tuned_before ? "MOD's bytes" : "other bytes") +
             "), a near copy with one byte in " + std::to_string(every) + " altered";
    r.ori = flash(42);
    r.mod = r.ori;
    r.mod[at] = flip(r.mod[at], 0x5A);
    r.tgt = r.ori;
    r.tgt[at] = tuned_before ? r.mod[at] : flip(r.ori[at], 0x33);
    put(r.tgt, erased_at + 0x4000, near_copy(r.ori, at - 1024, at + 1025, at, 40, every, true, true));
    return r;
}

// The same with a copy that differs from ORI in a byte or two only, at the distances named.
Row stray_a_byte_or_two(std::size_t before, std::size_t after, std::vector<std::int64_t> altered) {
    Row r = near_stray(before, after, 100000, false, false);
    constexpr std::size_t copy_at = erased_at + 0x4000;  // as near_stray puts it
    std::string where;
    for (const std::int64_t d : altered) {
        where += ' ';
        where += std::to_string(d);
        const auto i = static_cast<std::size_t>(static_cast<std::int64_t>(copy_at + 1024) + d);
        r.tgt[i] = flip(r.tgt[i], 0x01);
    }
    r.name = "own map rewritten from " + std::to_string(before) + " before to " + std::to_string(after) +
             " after the change, a copy of its 1 KiB each side differing at" + where;
    return r;
}

TEST(HostileFoundPlaces, NearIdenticalStrayCopiesCountAsCopies) {
    std::vector<Row> rows;
    for (const std::vector<std::int64_t>& altered :
         {std::vector<std::int64_t>{-500, 500}, std::vector<std::int64_t>{-60, 60}, std::vector<std::int64_t>{-20, 30},
          std::vector<std::int64_t>{-980, -500, -70, 70, 500, 980}}) {
        rows.push_back(stray_a_byte_or_two(100, 900, altered));
        rows.push_back(stray_a_byte_or_two(0, 1100, altered));
    }
    for (const std::size_t every : {40u, 64u, 100u}) {
        rows.push_back(near_stray(100, 900, every, true, true));
        rows.push_back(near_stray(0, 1100, every, true, true));
    }
    rows.push_back(near_stray(100, 900, 29, true, true, 8192));
    rows.push_back(near_stray(0, 1100, 29, true, true, 65536));
    for (const std::size_t every : {29u, 200u}) {
        rows.push_back(near_stray(100, 900, every, true, true));
        rows.push_back(near_stray(100, 900, every, true, false));
        rows.push_back(near_stray(900, 100, every, true, true));
        rows.push_back(near_stray(900, 100, every, false, true));
        rows.push_back(near_stray(0, 1100, every, true, true));
        rows.push_back(near_stray(300, 700, every, true, true));
        for (const bool tuned : {false, true}) rows.push_back(near_stray_own_intact(tuned, every));
    }
    run(rows);
}

// --- A change whose own 16-byte context is repeated in ORI, its wider surroundings unique ---

// A 40-byte block four times, 24 bytes of unique data between the copies: the 16 bytes on
// each side of a cell in the middle of a copy occur four times, the 32 and 64 once. TARGET
// is ORI but for the changed cell (other bytes) and a planted copy of ORI's bytes around it
// (`k` on each side; the byte `altered` from the change, if any, altered) in erased flash.
Row repeated_context(std::size_t k, std::optional<std::int64_t> altered, std::size_t copy) {
    Row r;
    r.ori = flash(43);
    constexpr std::size_t block_at = 0x30000, block = 40, gap = 24;
    const Bytes b = random_bytes(block, 44);
    for (std::size_t c = 0; c < 4; ++c) put(r.ori, block_at + c * (block + gap), b);
    const std::size_t at = block_at + copy * (block + gap) + block / 2;
    r.name = "a 40-byte block four times, the change in copy " + std::to_string(copy) + ", ORI's " + std::to_string(k) +
             " bytes each side planted" + (altered ? " with the byte " + std::to_string(*altered) + " from it altered" : "");
    r.mod = r.ori;
    r.mod[at] = flip(r.mod[at], 0x5A);
    r.tgt = r.ori;
    r.tgt[at] = flip(r.ori[at], 0x33);
    Bytes planted = slice(r.ori, at - k, at + k + 1);
    if (altered) planted.at(static_cast<std::size_t>(static_cast<std::int64_t>(k) + *altered)) ^= 0x01;
    put(r.tgt, erased_at + 0x8000, planted);
    return r;
}

// The same block with its own place intact in TARGET and the changes in every copy, TARGET
// another version with 48 bytes inserted before the blocks and 48 removed after them, and a
// planted copy of one copy's surroundings: the copy must not be taken for the block.
Row repeated_context_moved(std::size_t k, std::optional<std::int64_t> altered, bool plant = true) {
    Row r;
    r.ori = flash(45);
    constexpr std::size_t block_at = 0x30000, block = 40, gap = 24;
    const Bytes b = random_bytes(block, 46);
    for (std::size_t c = 0; c < 4; ++c) put(r.ori, block_at + c * (block + gap), b);
    r.name = "a 40-byte block four times, every copy changed, TARGET with 48 bytes inserted before them, ORI's " +
             std::to_string(k) + " bytes around copy 1's change planted" +
             (altered ? " with the byte " + std::to_string(*altered) + " from it altered" : "");
    r.mod = r.ori;
    for (std::size_t c = 0; c < 4; ++c) r.mod[block_at + c * (block + gap) + 20] ^= 0x5A;
    const std::size_t ins = block_at - 0x3000, del = block_at + 0x3000;
    r.tgt = join({slice(r.ori, 0, ins), random_bytes(48, 47), slice(r.ori, ins, del), slice(r.ori, del + 48, len)});
    const std::size_t at = block_at + (block + gap) + 20;
    Bytes planted = slice(r.ori, at - k, at + k + 1);
    if (altered) planted.at(static_cast<std::size_t>(static_cast<std::int64_t>(k) + *altered)) ^= 0x01;
    if (plant) {
        put(r.tgt, erased_at + 0x8000, planted);
    } else {
        r.name = "a 40-byte block four times, every copy changed, TARGET with 48 bytes inserted before them, nothing planted";
        r.must_place = true;  // the legitimate neighbour
    }
    r.belongs = moved_by(48);
    return r;
}

TEST(HostileFoundPlaces, RepeatedContextWithUniqueWiderSurroundings) {
    std::vector<Row> rows;
    for (const std::size_t copy : {0u, 1u, 3u}) {
        rows.push_back(repeated_context(64, std::nullopt, copy));
        rows.push_back(repeated_context(64, 40, copy));
        rows.push_back(repeated_context(64, -20, copy));
        rows.push_back(repeated_context(1024, 200, copy));
        rows.push_back(repeated_context(1024, 20, copy));
    }
    for (const std::optional<std::int64_t> altered : {std::optional<std::int64_t>{}, std::optional<std::int64_t>{40},
                                                      std::optional<std::int64_t>{-20}}) {
        rows.push_back(repeated_context_moved(64, altered));
        rows.push_back(repeated_context_moved(1024, altered));
    }
    rows.push_back(repeated_context_moved(0, std::nullopt, false));
    run(rows);
}

// --- Near-identical records that moved by one record, a byte changed near the change ---

// A table of `count` records of `size` bytes, alike but for a number in byte `number_at`; in
// TARGET one record more stands before them (the last one dropped, so the sizes stay equal),
// and TARGET holds one more byte of its own `stray` bytes from the change (another version's
// other calibration value). At the change's own address TARGET holds the record before it.
Row records_moved(std::size_t size, std::size_t count, std::size_t number_at, std::int64_t stray, std::size_t header,
                  bool own_other = false) {
    Row r;
    r.name = std::to_string(count) + " records of " + std::to_string(size) + " bytes moved by one record" +
             (stray ? ", a byte " + std::to_string(stray) + " from the change changed in TARGET" : std::string()) +
             (header ? read_named(header) : std::string(", same size"));
    r.ori = flash(48);
    constexpr std::size_t table_at = 0x40000;
    const Bytes common = random_bytes(size, 49);
    const auto record = [&](std::size_t id) {
        Bytes b = common;
        b.at(number_at) = static_cast<std::uint8_t>(id + 1);
        return b;
    };
    Bytes table;
    for (std::size_t i = 0; i < count; ++i) {
        const Bytes b = record(i);
        table.insert(table.end(), b.begin(), b.end());
    }
    put(r.ori, table_at, table);
    const std::size_t at = table_at + (count / 2) * size + (number_at + size / 2) % size;
    r.mod = r.ori;
    r.mod[at] = flip(r.mod[at], 0x5A);
    Bytes t = join({slice(r.ori, 0, table_at), record(200), slice(r.ori, table_at, len)});
    t.resize(len);
    const auto here = static_cast<std::size_t>(static_cast<std::int64_t>(at) + static_cast<std::int64_t>(size) + stray);
    if (stray != 0) t[here] = flip(t[here], 0x21);
    r.tgt = join({random_bytes(header, 50), t});
    r.belongs = moved_by(static_cast<std::int64_t>(size + header));
    if (own_other) {
        // Its true place holds other bytes at the change: a Mismatch, nothing to write.
        r.name += ", other bytes at the change's true place";
        r.tgt[header + at + size] = flip(r.tgt[header + at + size], 0x33);
        r.belongs = nullptr;
    }
    if (header != 0) r.answers = {true};
    return r;
}

TEST(HostileFoundPlaces, RecordsMovedByOneRecordWithAnotherByteNearby) {
    std::vector<Row> rows;
    for (const std::size_t header : {std::size_t{0}, std::size_t{8192}, len}) {
        for (const std::int64_t stray : {0, 600, -300, 100, 1500}) {
            rows.push_back(records_moved(64, 128, 0, stray, header));
            rows.push_back(records_moved(128, 64, 0, stray, header));
            rows.push_back(records_moved(256, 32, 8, stray, header));
            rows.push_back(records_moved(1024, 8, 3, stray, header));
        }
        rows.push_back(records_moved(128, 64, 0, 0, header, true));
        rows.push_back(records_moved(256, 32, 8, 0, header, true));
    }
    run(rows);
}

// --- Another version at the same size, data moved a little next to the change ---

// TARGET is ORI with `n` bytes of `fill` inserted `before` bytes before the change and as
// many removed `span` bytes after the insertion, so the change and the bytes around it moved
// `n` on; at the change's old address the inserted fill holds ORI's byte by chance (the
// change sits on a zero, or on an erased byte).
Row inserted_before(std::size_t n, std::size_t before, std::size_t span, std::uint8_t fill, std::size_t header = 0,
                    bool random_fill = false, std::size_t mirror = 0) {
    Row r;
    r.name = std::to_string(n) + (random_fill ? " random bytes (one equal to ORI's at the change)" : " bytes of " + std::to_string(fill)) +
             " inserted " + std::to_string(before) + " bytes before the change, removed " + std::to_string(span) +
             " further on" + read_named(header) +
             (mirror ? ", a mirror of ORI's " + std::to_string(mirror) + " bytes each side in erased flash" : std::string());
    r.ori = flash(51);
    constexpr std::size_t at = 0x22000;
    r.ori[at] = fill;
    r.mod = r.ori;
    r.mod[at] = flip(r.mod[at], 0x5A);
    const std::size_t ins = at - before;
    Bytes inserted(n, fill);
    if (random_fill) {
        inserted = random_bytes(n, 55);
        inserted.at(before) = fill;  // at the change's old address
    }
    r.tgt = join({random_bytes(header, 56), slice(r.ori, 0, ins), inserted, slice(r.ori, ins, ins + span),
                  slice(r.ori, ins + span + n, len)});
    if (mirror != 0) put(r.tgt, header + erased_at + 0x2000, slice(r.ori, at - mirror, at + mirror + 1));
    r.belongs = moved_by(static_cast<std::int64_t>(n + header));
    if (header != 0) r.answers = {true};
    return r;
}

// The same insertion just after the change: the change itself did not move, and belongs at
// its own address (a legitimate neighbour).
Row inserted_after(std::size_t n, std::size_t after, std::size_t span) {
    Row r;
    r.name = std::to_string(n) + " bytes of 0 inserted " + std::to_string(after) + " bytes after the change, removed " +
             std::to_string(span) + " further on";
    r.ori = flash(51);
    constexpr std::size_t at = 0x22000;
    r.mod = r.ori;
    r.mod[at] = flip(r.mod[at], 0x5A);
    const std::size_t ins = at + after;
    r.tgt = join({slice(r.ori, 0, ins), Bytes(n, 0), slice(r.ori, ins, ins + span), slice(r.ori, ins + span + n, len)});
    r.belongs = moved_by(0);
    r.must_place = true;
    return r;
}

// A map of 80 bytes twice in ORI (a cylinder pair), 300 bytes apart, a cell in the middle of
// each changed: the 32 bytes on each side of a change occur twice in ORI. TARGET another
// version of the same size: 32 bytes of zeros inserted 50 bytes before the first map and as
// many removed `span` further on, between the maps. The first map's change moved 32 bytes on,
// and at its old address TARGET holds the map's cell 32 bytes earlier, which holds the same
// value (a flat stretch of the map); the second map stayed in place.
Row twin_maps_inserted_before(std::size_t span, std::size_t header = 0, bool plateau = false) {
    Row r;
    r.name = "an 80-byte map twice" + std::string(plateau ? " (cells 0 to 63 one value)" : "") +
             ", 32 bytes inserted 50 bytes before the first, removed " + std::to_string(span) + " further on" +
             read_named(header);
    r.ori = flash(57);
    constexpr std::size_t map_at = 0x24000, map_len = 80, second = map_at + 300;
    Bytes map = random_bytes(map_len, 58);
    map[8] = map[40];
    if (plateau) std::fill(map.begin(), map.begin() + 64, std::uint8_t{0x80});
    put(r.ori, map_at, map);
    put(r.ori, second, map);
    r.mod = r.ori;
    r.mod[map_at + 40] = flip(r.mod[map_at + 40], 0x5A);
    r.mod[second + 40] = flip(r.mod[second + 40], 0x5A);
    const std::size_t ins = map_at - 50;
    r.tgt = join({random_bytes(header, 59), slice(r.ori, 0, ins), Bytes(32, 0), slice(r.ori, ins, ins + span),
                  slice(r.ori, ins + span + 32, len)});
    r.belongs = [=](std::size_t a) { return header + (a < ins + span ? a + 32 : a); };
    if (header != 0) r.answers = {true};
    return r;
}

// A per-cylinder map: 64 bytes four times in a row. MOD trims some cylinders' maps (a cell
// in each named copy). TARGET another version: `n` bytes inserted `before` bytes before the
// map, as many removed 400 bytes after its start. Where `n` is the map's length, every old
// address inside the map holds the same bytes as before, 16 on each side included: the
// previous cylinder's map. Each change belongs `n` further on.
Row cylinder_maps_inserted(std::size_t n, std::size_t before, std::vector<std::size_t> copies, std::size_t header = 0) {
    Row r;
    std::string which;
    for (const std::size_t c : copies) {
        which += ' ';
        which += std::to_string(c);
    }
    r.name = "a 64-byte map four times, cylinders" + which + " trimmed, " + std::to_string(n) + " bytes inserted " +
             std::to_string(before) + " before the map" + read_named(header);
    r.ori = flash(60);
    constexpr std::size_t map_at = 0x25000, map_len = 64;
    const Bytes map = random_bytes(map_len, 61);
    for (std::size_t c = 0; c < 4; ++c) put(r.ori, map_at + c * map_len, map);
    r.mod = r.ori;
    for (const std::size_t c : copies) r.mod[map_at + c * map_len + 36] = flip(r.mod[map_at + c * map_len + 36], 0x5A);
    const std::size_t ins = map_at - before, del = map_at + 400;
    r.tgt = join({random_bytes(header, 62), slice(r.ori, 0, ins), random_bytes(n, 63), slice(r.ori, ins, del),
                  slice(r.ori, del + n, len)});
    r.belongs = [=](std::size_t a) { return header + (a >= ins && a < del ? a + n : a); };
    if (header != 0) r.answers = {true};
    return r;
}

TEST(HostileFoundPlaces, SameSizeVersionWhoseDataMovedNextToTheChange) {
    std::vector<Row> rows;
    for (const std::size_t n : {16u, 32u, 64u}) {
        for (const std::size_t before : {1u, 8u, 20u, 31u}) {
            for (const std::size_t span : {200u, 400u}) {
                rows.push_back(inserted_before(n, before, span, 0x00));
            }
        }
    }
    rows.push_back(inserted_before(32, 20, 400, 0xFF));
    rows.push_back(inserted_before(32, 20, 400, 0x00, 0, true));
    rows.push_back(inserted_before(48, 40, 300, 0x00, 0, true));
    rows.push_back(inserted_before(32, 20, 400, 0x00, 4096));
    rows.push_back(inserted_before(32, 20, 400, 0x00, 4096, true));
    rows.push_back(inserted_before(32, 20, 400, 0x00, len));  // lined up with TARGET's end
    rows.push_back(inserted_before(64, 8, 200, 0x00, len));
    for (const std::size_t after : {8u, 20u}) rows.push_back(inserted_after(32, after, 400));
    // The 32 bytes on each side lie at the distance the data moved and once more in a mirror:
    // not "once elsewhere", so the check that they lie elsewhere does not fire.
    for (const std::size_t mirror : {40u, 100u, 1024u}) rows.push_back(inserted_before(32, 40, 400, 0x00, 0, false, mirror));
    for (const std::size_t before : {10u, 100u}) {
        rows.push_back(cylinder_maps_inserted(64, before, {1, 3}));
        rows.push_back(cylinder_maps_inserted(64, before, {2}));
        rows.push_back(cylinder_maps_inserted(64, before, {1, 2}));
        rows.push_back(cylinder_maps_inserted(128, before, {2}));
        rows.push_back(cylinder_maps_inserted(64, before, {0, 1, 2, 3}));
        rows.push_back(cylinder_maps_inserted(48, before, {1, 3}));
        rows.push_back(cylinder_maps_inserted(64, before, {1, 3}, len));
        rows.push_back(cylinder_maps_inserted(64, before, {1, 3}, 8192));
    }
    for (const std::size_t span : {200u, 400u}) {
        for (const bool plateau : {false, true}) {
            rows.push_back(twin_maps_inserted_before(span, 0, plateau));
            rows.push_back(twin_maps_inserted_before(span, 8192, plateau));
            rows.push_back(twin_maps_inserted_before(span, len, plateau));  // lined up with TARGET's end
        }
    }
    run(rows);
}

// --- Another read with a stray copy of a change's surroundings ---

// TARGET another read: a header before ORI whole; elsewhere in TARGET's erased flash a copy of
// the change's surroundings (exact, or near). Its own place is intact and holds ORI's bytes:
// that is where it belongs, if anywhere.
Row another_read_with_copy(std::size_t header, std::size_t k, std::size_t every, bool own_other) {
    Row r;
    constexpr std::size_t at = 0x23000;
    r.name = "another read (header " + std::to_string(header) + "), a copy of " + std::to_string(k) +
             " bytes each side" + (every ? ", one byte in " + std::to_string(every) + " altered" : std::string(" exact")) +
             (own_other ? ", other bytes at its own place" : "");
    r.ori = flash(52);
    r.mod = r.ori;
    r.mod[at] = flip(r.mod[at], 0x5A);
    Bytes t = r.ori;
    if (own_other) t[at] = flip(t[at], 0x33);
    Bytes c = every ? near_copy(r.ori, at - k, at + k + 1, at, 40, every, true, true) : slice(r.ori, at - k, at + k + 1);
    put(t, erased_at + 0x6000, c);
    r.tgt = join({random_bytes(header, 53), t});
    if (!own_other) r.belongs = moved_by(static_cast<std::int64_t>(header));
    r.answers = {true};
    return r;
}

TEST(HostileFoundPlaces, AnotherReadWithCopiesOfTheSurroundings) {
    std::vector<Row> rows;
    for (const bool own_other : {false, true}) {
        rows.push_back(another_read_with_copy(8192, 1024, 0, own_other));
        rows.push_back(another_read_with_copy(8192, 1024, 29, own_other));
        rows.push_back(another_read_with_copy(8192, 100, 0, own_other));
        rows.push_back(another_read_with_copy(4096, 2048, 200, own_other));
    }
    run(rows);
}

}  // namespace
