// A second hostile round against the transfer at one address and its new guard (ORI's bytes
// next to a change lying unbroken a little way off): TARGETs that are plainly ORI with the
// customer's own edits next to the tune's changes, which must transfer at the same address,
// and TARGETs whose data moved by a whole copy of a repeated map, where the same address
// holds the ORI bytes but belongs to another cylinder. Each row knows where each change
// belongs (or that nothing proves a place); whatever is written must be exactly that.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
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

constexpr std::size_t maps_at = 0x30000;    // where the repeated maps begin

enum class Cells { smooth8, cells16, ramp_rows };

// One calibration map of `n` bytes: a smooth surface of 8-bit cells, 16-bit cells (high
// byte changing slowly), or rows that are each the same linear ramp.
Bytes map_of(std::size_t n, Cells kind, std::uint32_t seed) {
    const Bytes noise = random_bytes(n, seed);
    Bytes m(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t row = i / 32, col = i % 32;
        switch (kind) {
        case Cells::smooth8: m[i] = static_cast<std::uint8_t>(20 + 3 * row + 5 * col + noise[i] % 3); break;
        case Cells::cells16: {
            const std::size_t cell = i / 2, v = 1000 + 37 * (cell / 16) + 23 * (cell % 16) + noise[i] % 5;
            m[i] = static_cast<std::uint8_t>(i % 2 == 0 ? v >> 8 : v);
            break;
        }
        case Cells::ramp_rows: m[i] = static_cast<std::uint8_t>(10 + 7 * col + (row % 2) * noise[col] % 2); break;
        }
    }
    return m;
}

// ORI: code with `copies` copies of one map one after another at maps_at (a map per
// cylinder); numbered, each copy begins with its number (near-identical records).
Bytes with_maps(std::uint32_t seed, std::size_t map_len, std::size_t copies, Cells kind, bool numbered = false) {
    Bytes b = flash(seed);
    const Bytes m = map_of(map_len, kind, seed + 1);
    for (std::size_t c = 0; c < copies; ++c) {
        std::copy(m.begin(), m.end(), b.begin() + static_cast<std::ptrdiff_t>(maps_at + c * map_len));
        if (numbered) b[maps_at + c * map_len] = static_cast<std::uint8_t>(0xA0 + c);
    }
    return b;
}

// --- The customer's own edits next to the tune's change, in one cylinder's map ---

// A customer's edit: `n` bytes rewritten, starting `gap` bytes before (negative) or after the
// change's byte, each byte altered.
struct Edit {
    std::int64_t gap;
    std::size_t n;
    std::int64_t stride = 1;  // 2: every other byte (the low bytes of 16-bit cells)
};

struct CustomerCase {
    std::size_t map_len, copies;
    Cells kind;
    std::size_t cell;          // the changed cell's offset within its map
    std::size_t copy;          // the copy the customer edited
    bool tune_every_copy;      // the tune changes the cell in every cylinder's map, or only in `copy`
    std::vector<Edit> edits;   // around the change in `copy`
    bool tuned_before = false; // TARGET holds MOD's byte at the change in `copy` already
    bool twice_the_size = false;
    bool numbered = false;     // records, each with its number
};

std::string kind_name(Cells k) {
    return k == Cells::smooth8 ? "8-bit" : k == Cells::cells16 ? "16-bit" : "ramp-row";
}

Row customer_row(const CustomerCase& c) {
    Row r;
    r.name = std::to_string(c.copies) + " copies of a " + std::to_string(c.map_len) + "-byte " + kind_name(c.kind) +
             " map, the tune at byte " + std::to_string(c.cell) + (c.tune_every_copy ? " of every copy" : " of one copy") +
             ", the customer's edits in copy " + std::to_string(c.copy) + " at";
    for (const Edit& e : c.edits) {
        r.name += ' ';
        r.name += std::to_string(e.gap);
        r.name += '(';
        r.name += std::to_string(e.n);
        if (e.stride == 2) r.name += " low bytes";
        r.name += ')';
    }
    if (c.tuned_before) r.name += ", tuned before";
    if (c.twice_the_size) r.name += ", TARGET twice the size";
    if (c.numbered) r.name += ", numbered records";
    r.ori = with_maps(61, c.map_len, c.copies, c.kind, c.numbered);
    r.mod = r.ori;
    for (std::size_t k = 0; k < c.copies; ++k) {
        if (!c.tune_every_copy && k != c.copy) continue;
        const std::size_t at = maps_at + k * c.map_len + c.cell;
        r.mod[at] = static_cast<std::uint8_t>(r.mod[at] + 9);
    }
    r.tgt = r.ori;
    const std::size_t at = maps_at + c.copy * c.map_len + c.cell;
    for (const Edit& e : c.edits) {
        for (std::size_t i = 0; i < e.n; ++i) {
            const std::int64_t step = e.stride * static_cast<std::int64_t>(i);
            const auto p = static_cast<std::size_t>(static_cast<std::int64_t>(at) + e.gap + (e.gap < 0 ? -step : step));
            r.tgt[p] = static_cast<std::uint8_t>(r.tgt[p] + 2);
        }
    }
    if (c.tuned_before) r.tgt[at] = r.mod[at];
    r.belongs = moved_by(0);
    if (c.twice_the_size) {
        r.tgt = join({random_bytes(len, 77), r.tgt});
        r.belongs = moved_by(static_cast<std::int64_t>(len));
        r.answers = {true};
    }
    // MOD's byte at one change and ORI's at the others is a Mismatch by design: that row
    // only guards against a wrong write.
    r.must_place = !c.tuned_before;
    return r;
}

// TARGET is ORI with the customer's own edits next to the tune's change: a cylinder's map row
// rewritten up to a few bytes before and after the changed cell. Nothing moved; the change
// belongs at its own address, and ORI's bytes a copy further on lie unbroken only because the
// other cylinders' maps were left as they were.
TEST(HostileRound2, CustomerEditsBesideAChangeInARepeatedMapTransfer) {
    std::vector<CustomerCase> cases = {
        // A row of 40 bytes rewritten on each side, 4 bytes from the change.
        {256, 4, Cells::smooth8, 100, 1, true, {{-4, 40}, {4, 40}}},
        // Rewritten on one side, a single byte on the other, 1 byte away.
        {256, 4, Cells::smooth8, 100, 1, true, {{-1, 40}, {1, 1}}},
        {256, 4, Cells::smooth8, 100, 1, true, {{-1, 1}, {1, 40}}},
        // Only the one cylinder tuned.
        {256, 4, Cells::smooth8, 100, 2, false, {{-8, 32}, {8, 32}}},
        // 16-bit cells: two cells rewritten on each side, 2 bytes away.
        {512, 3, Cells::cells16, 200, 1, true, {{-2, 48}, {2, 48}}},
        // 16-bit cells nudged by the customer: only their low bytes, 16 cells on each side
        // or on one side and a single cell on the other (the change is a high byte).
        {512, 3, Cells::cells16, 200, 1, true, {{-1, 16, 2}, {3, 16, 2}}},
        {512, 3, Cells::cells16, 200, 1, true, {{-1, 16, 2}, {3, 1}}},
        {512, 4, Cells::cells16, 200, 2, true, {{-9, 13, 2}, {11, 13, 2}}},
        // Rows that are each the same ramp: the customer's edit repeats nowhere.
        {384, 2, Cells::ramp_rows, 150, 0, true, {{-16, 64}, {16, 64}}},
        // 8 copies, the edits 64 bytes away on each side.
        {128, 8, Cells::smooth8, 60, 3, true, {{-64, 32}, {40, 32}}},
        // Tuned before at one cylinder only: MOD's byte already at that change, the
        // customer's rows beside it (not a must-place: the other cylinders hold ORI's byte).
        {256, 4, Cells::smooth8, 100, 1, true, {{-4, 40}, {4, 40}}, true},
        // TARGET twice the size, lined up with its end.
        {256, 4, Cells::smooth8, 100, 1, true, {{-4, 40}, {4, 40}}, false, true},
        // Near-identical records of 2 KiB, each with its number, one record's rows rewritten.
        {2048, 4, Cells::smooth8, 600, 1, true, {{-4, 40}, {4, 40}}, false, false, true},
        {512, 6, Cells::cells16, 100, 2, true, {{-2, 32}, {6, 32}}, false, false, true},
        // Single bytes only on each side (held in the first round too): the control.
        {256, 4, Cells::smooth8, 100, 1, true, {{-3, 1}, {3, 1}}},
        // The edits on one side only: the control.
        {256, 4, Cells::smooth8, 100, 1, true, {{-4, 40}}},
    };
    std::vector<Row> rows;
    for (const CustomerCase& c : cases) rows.push_back(customer_row(c));
    run(rows);
}

// --- Data moved by a whole copy of a repeated map ---

struct MovedCase {
    std::size_t map_len, copies;
    std::size_t tuned_copy, cell;
    std::size_t inserted;     // bytes of code inserted before the maps (a multiple of map_len)
    std::size_t before;       // how far before the maps they were inserted
    std::size_t removed_after; // the same number removed this far after the maps' end (0: in erased flash)
    bool numbered = false;     // records, each with its number
    std::int64_t edit = 0;     // a byte of the customer's this far from the old address (0: none)
};

// TARGET is another software version: code inserted shortly before the per-cylinder maps by
// a whole map's length (removed again after them, or from the erased flash), so at the
// tuned cylinder's old address TARGET holds the map of the cylinder before it, byte for byte
// for more than 1 KiB on each side. The change belongs one copy further on; at the old
// address it would retune the wrong cylinder.
TEST(HostileRound2, MapsMovedByAWholeCopyAreNotTunedAtTheOldAddress) {
    const std::vector<MovedCase> cases = {
        {768, 8, 4, 100, 768, 16, 0},
        {768, 8, 4, 100, 768, 16, 200},
        {1024, 6, 3, 300, 1024, 8, 0},
        {512, 8, 4, 10, 512, 64, 0},
        {512, 8, 4, 10, 1024, 64, 0},  // two copies' worth
        {256, 24, 12, 100, 256, 16, 0},
        // Numbered records: the numbers within 1 KiB tell them apart (the control).
        {768, 8, 4, 100, 768, 16, 0, true},
        // Numbered records of 2 KiB, the numbers further than 1 KiB from the change.
        {2048, 4, 2, 1024, 2048, 16, 0, true},
        // Numbered records of 2.5 and 3 KiB moved by one record, a byte of the customer's
        // 100 bytes from the old address: not identical within 1 KiB of the change.
        {2560, 4, 2, 1280, 2560, 16, 0, true, 100},
        {3072, 4, 2, 1536, 3072, 16, 0, true, -100},
        {3072, 4, 2, 1536, 3072, 16, 0, true, 40},
        // 512-byte maps, a byte of the customer's 40 bytes away.
        {512, 8, 4, 10, 512, 64, 0, false, 40},
        // Controls: few copies, so the old address has other data within 1 KiB.
        {256, 4, 2, 100, 256, 16, 0},
        {768, 4, 2, 100, 768, 16, 0},
    };
    std::vector<Row> rows;
    for (const MovedCase& c : cases) {
        Row r;
        r.name = std::to_string(c.copies) + " copies of a " + std::to_string(c.map_len) + "-byte map, copy " +
                 std::to_string(c.tuned_copy) + " tuned, " + std::to_string(c.inserted) + " bytes inserted " +
                 std::to_string(c.before) + " before the maps" +
                 (c.removed_after ? ", removed " + std::to_string(c.removed_after) + " after them" : ", removed from erased flash") +
                 (c.numbered ? ", numbered records" : "") +
                 (c.edit != 0 ? ", a byte of the customer's " + std::to_string(c.edit) + " from the old address" : "");
        r.ori = with_maps(71, c.map_len, c.copies, Cells::smooth8, c.numbered);
        r.mod = r.ori;
        const std::size_t at = maps_at + c.tuned_copy * c.map_len + c.cell;
        r.mod[at] = static_cast<std::uint8_t>(r.mod[at] + 9);
        r.mod[at + 1] = static_cast<std::uint8_t>(r.mod[at + 1] + 9);
        const std::size_t ins = maps_at - c.before;
        const std::size_t end = maps_at + c.copies * c.map_len;
        const std::size_t rem = c.removed_after ? end + c.removed_after : erased_at + 0x8000;
        r.tgt = join({slice(r.ori, 0, ins), random_bytes(c.inserted, 72), slice(r.ori, ins, rem),
                      slice(r.ori, rem + c.inserted, len)});
        if (c.edit != 0) {
            const auto e = static_cast<std::size_t>(static_cast<std::int64_t>(at) + c.edit);
            r.tgt[e] = static_cast<std::uint8_t>(r.tgt[e] + 1);
        }
        // Only the tuned cell moved, and it moved by the insertion.
        r.belongs = moved_by(static_cast<std::int64_t>(c.inserted));
        rows.push_back(std::move(r));
    }
    run(rows);
}

// --- Another software version: a periodic map grew, a change in the code beside it ---

struct GrownCase {
    bool plateau16;        // a 16-bit plateau (one value in every cell), else rows all alike
    std::size_t map_len;   // bytes of the map
    std::size_t grown;     // bytes inserted at the map's middle (whole rows or cells)
    std::int64_t change;   // where the change lies: bytes after the map's end, or (negative) before its start
};

// TARGET is another version whose map (rows all alike, or a 16-bit plateau) has a few more
// rows or cells; the code around it is unchanged, and the tune changes two bytes of code a
// few hundred bytes from the map. Its own context is found once in each file; the ORI bytes
// on the map's side lie at both distances only because the map is periodic, which is no
// copy of anything.
TEST(HostileRound2, AMapThatGrewIsNoCopyOfTheCodeBesideIt) {
    const std::vector<GrownCase> cases = {
        {false, 768, 32, 200},  {false, 768, 64, 200}, {false, 768, 32, 600},
        {true, 512, 6, 100},    {true, 512, 2, 300},   {true, 512, 6, -100},
        {false, 768, 32, -300},
    };
    std::vector<Row> rows;
    for (const GrownCase& c : cases) {
        Row r;
        r.name = std::string("a ") + std::to_string(c.map_len) + "-byte " +
                 (c.plateau16 ? "16-bit plateau" : "map of rows all alike") + " grown by " + std::to_string(c.grown) +
                 " bytes, the change " + std::to_string(c.change < 0 ? -c.change : c.change) +
                 (c.change < 0 ? " bytes before it" : " bytes after it");
        r.ori = flash(81);
        for (std::size_t i = 0; i < c.map_len; ++i)
            r.ori[maps_at + i] = c.plateau16 ? static_cast<std::uint8_t>(i % 2 == 0 ? 0x03 : 0xE8)
                                             : static_cast<std::uint8_t>(10 + 7 * (i % 32));
        const std::size_t end = maps_at + c.map_len, mid = maps_at + c.map_len / 2;
        const std::size_t at = c.change < 0 ? maps_at - static_cast<std::size_t>(-c.change) : end + static_cast<std::size_t>(c.change);
        r.mod = r.ori;
        r.mod[at] = static_cast<std::uint8_t>(r.mod[at] + 9);
        r.mod[at + 1] = static_cast<std::uint8_t>(r.mod[at + 1] + 9);
        // The map grows by copies of its own rows or cells; the erased flash ends earlier.
        r.tgt = join({slice(r.ori, 0, mid), slice(r.ori, mid, mid + c.grown), slice(r.ori, mid, erased_at + 0x8000),
                      slice(r.ori, erased_at + 0x8000 + c.grown, len)});
        r.belongs = c.change < 0 ? moved_by(0) : moved_by(static_cast<std::int64_t>(c.grown));
        r.must_place = true;
        rows.push_back(std::move(r));
    }
    run(rows);
}

}  // namespace
