#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <random>

#include "changes.h"
#include "engine_test_support.h"
#include "transfer.h"

namespace {

using namespace ori;
using namespace ori::testing;
using Bytes = std::vector<std::uint8_t>;
using Why = UnplacedRange::Why;

constexpr std::size_t len = 896 * 1024;
constexpr std::size_t padding_at = 0x20000, padding_len = 0x1000;
constexpr std::size_t table_at = 0x30000, table_copy_at = 0x50000, table_len = 0x200;

// One stock image with erased flash in one place and a table that occurs twice.
const Bytes& stock() {
    static const Bytes ori = [] {
        Bytes b = random_bytes(len, 1);
        std::fill_n(b.begin() + padding_at, padding_len, std::uint8_t{0xFF});
        std::copy_n(b.begin() + table_at, table_len, b.begin() + table_copy_at);
        return b;
    }();
    return ori;
}

// Twelve changed ranges of 1 to 20 bytes, spread over the image away from its edges.
std::vector<std::size_t> change_addresses() {
    std::vector<std::size_t> at;
    for (std::size_t k = 0; k < 12; ++k) {
        const std::size_t start = 0x18000 + k * 0xA000;
        // The limit grows with k, and odd k changes every other byte only. For k = 6 it is 1 + 114
        // / 11 = 11, so eleven adjacent bytes from 0x54000; the case with the absent context names
        // exactly that range, so a new formula here means a new expectation there.
        for (std::size_t i = 0; i < 1 + k * 19 / 11; i += 1 + k % 2) at.push_back(start + i);
    }
    return at;
}

Bytes modified(const std::vector<std::size_t>& at) {
    Bytes mod = stock();
    // The XOR value runs from 33 to 232: it is never zero and fits a byte, so each listed address
    // really differs from ORI. The counts in the checks depend on that.
    for (const std::size_t a : at) mod[a] = static_cast<std::uint8_t>(mod[a] ^ (0x21 + a % 200));
    return mod;
}

// Another software version: 0x140 bytes inserted at 0x3A000 and 0x200 removed at 0x60000.
Bytes two_shifts() {
    const Bytes& o = stock();
    return join({slice(o, 0, 0x3A000), random_bytes(0x140, 7), slice(o, 0x3A000, 0x60000), slice(o, 0x60200, len)});
}
// The three moves follow from the two edits: 0x18000 stays, 0x40000 goes to 0x40140, and 0x68000
// goes to 0x67F40. Addresses from 0x60000 to 0x601FF have no counterpart in TARGET, so no change
// may lie there.
std::int64_t two_shifts_move(std::size_t a) { return a < 0x3A000 ? 0 : a < 0x60000 ? 0x140 : 0x140 - 0x200; }

// `fraction` of TARGET's bytes changed, none within 256 bytes of a change.
Bytes damaged(Bytes tgt, std::int64_t offset, double fraction, const std::vector<std::size_t>& changes) {
    std::mt19937 rng(3);
    std::vector<bool> near(tgt.size());
    for (const std::size_t a : changes) {
        // The offset turns an ORI address into one of TARGET: with -0x10000 the change at 0x18000
        // is protected around 0x8000. The window is clamped to the image at both ends.
        const std::int64_t t = static_cast<std::int64_t>(a) + offset;
        for (std::int64_t i = std::max<std::int64_t>(0, t - 256); i < std::min<std::int64_t>(static_cast<std::int64_t>(tgt.size()), t + 256); ++i)
            near[static_cast<std::size_t>(i)] = true;
    }
    for (auto n = static_cast<std::size_t>(static_cast<double>(tgt.size()) * fraction); n > 0;) {
        const std::size_t i = rng() % tgt.size();
        if (near[i]) continue;
        tgt[i] = static_cast<std::uint8_t>(tgt[i] ^ 0x5A);
        // Marking the byte as used keeps a second draw from undoing the XOR, so exactly n distinct
        // bytes end up damaged. The loop ends only if at least n bytes lie outside the protected
        // windows.
        near[i] = true;
        --n;
    }
    return tgt;
}

struct Case {
    const char* name;
    std::vector<std::size_t> changes;
    Bytes tgt;
    std::deque<bool> answers;
    std::vector<std::string> box_titles;
    // The expected placement: its kind and where each change goes, or nothing.
    std::optional<Placement::Kind> kind;
    // Gives the distance from an ORI address to its place in TARGET. It may stay empty when no
    // kind is expected, as the check returns before calling it.
    std::function<std::int64_t(std::size_t)> move;
    std::optional<std::int64_t> offset;
    // Must be set whenever `kind` is empty, because the check then dereferences it.
    std::optional<UnplacedRange> unplaced;  // one range that must be named, when nothing is placed
};

std::vector<Case> cases() {
    const Bytes& o = stock();
    const auto base = change_addresses();
    const auto plus = [&](std::initializer_list<std::size_t> more) {
        auto at = base;
        at.insert(at.end(), more);
        std::sort(at.begin(), at.end());
        return at;
    };
    const std::vector<std::string> unsupported{"unsupported_sizes"};
    std::vector<Case> c;
    c.push_back({"another read without the first 64 KiB (896/832 KiB)", base,
                 damaged(slice(o, 0x10000, len), -0x10000, 0.0001, base), {}, unsupported,
                 Placement::Kind::one_offset, [](std::size_t) { return -0x10000; }, -0x10000, {}});
    c.push_back({"ORI inside a larger TARGET, not at its end", base,
                 join({random_bytes(0x8000, 4), o, random_bytes(0x1234, 5)}), {}, unsupported,
                 Placement::Kind::one_offset, [](std::size_t) { return 0x8000; }, 0x8000, {}});
    c.push_back({"ORI at the start of a TARGET twice its size", base, join({o, random_bytes(len, 6)}), {true},
                 {"pair_smaller"}, Placement::Kind::one_offset, [](std::size_t) { return 0; }, 0, {}});
    c.push_back({"bytes inserted before the changes", base,
                 join({slice(o, 0, 0x16000), random_bytes(0x140, 8), slice(o, 0x16000, len - 0x140)}), {}, {},
                 Placement::Kind::moved_ranges, [](std::size_t) { return 0x140; }, {}, {}});
    c.push_back({"bytes inserted in one place and removed in another", base, two_shifts(), {}, unsupported,
                 Placement::Kind::moved_ranges, two_shifts_move, {}, {}});
    // Their own surroundings prove nothing; the unique data on either side does.
    c.push_back({"a change inside a table that occurs twice", plus({table_at + 0x100}), two_shifts(), {}, unsupported,
                 Placement::Kind::moved_ranges, two_shifts_move, {}, {}});
    c.push_back({"a change in the middle of erased flash", plus({padding_at + 0x800}), two_shifts(), {}, unsupported,
                 Placement::Kind::moved_ranges, two_shifts_move, {}, {}});
    Bytes absent = two_shifts();
    const std::size_t gone = 0x54000 + 0x140;  // where the range at 0x54000 would have moved
    const Bytes noise = random_bytes(64, 9);
    std::copy(noise.begin(), noise.end(), absent.begin() + static_cast<std::ptrdiff_t>(gone) - 8);
    c.push_back({"one range whose ORI context is absent from TARGET", base, absent, {}, unsupported, {}, {}, {},
                 UnplacedRange{0x54000, 11, Why::not_in_target, {}}});
    // 98 % agreement is no proof of one offset; each range on its own still is.
    c.push_back({"TARGET agreeing on 98 % of the overlap", base, damaged(slice(o, 0x10000, len), -0x10000, 0.02, base),
                 {}, unsupported, Placement::Kind::moved_ranges, [](std::size_t) { return -0x10000; }, {}, {}});
    c.push_back({"TARGET agreeing on 99.5 % of the overlap", base,
                 damaged(slice(o, 0x10000, len), -0x10000, 0.005, base), {}, unsupported, Placement::Kind::one_offset,
                 [](std::size_t) { return -0x10000; }, -0x10000, {}});
    return c;
}

void check(const Case& c, const Bytes& mod, const TransferResult& r, const ScriptedBoxes& boxes) {
    std::vector<std::string> titles;
    for (const BoxEvent& e : boxes.events) titles.push_back(kind_name(e));
    EXPECT_EQ(titles, c.box_titles);
    ASSERT_EQ(r.status, TransferStatus::failed);
    ASSERT_TRUE(r.search.has_value());
    const PlacementSearch& s = *r.search;
    if (!c.kind) {
        EXPECT_FALSE(s.found.has_value());
        EXPECT_NE(std::find(s.unplaced.begin(), s.unplaced.end(), *c.unplaced), s.unplaced.end());
        return;
    }
    ASSERT_TRUE(s.found.has_value());
    const Placement& p = *s.found;
    EXPECT_EQ(p.kind, *c.kind);
    if (c.offset) {
        EXPECT_EQ(p.offset, *c.offset);
    }
    // The reference: TARGET with each MOD byte at the address the construction moved it to.
    Bytes want = c.tgt;
    for (const std::size_t a : c.changes) want.at(static_cast<std::size_t>(static_cast<std::int64_t>(a) + c.move(a))) = mod[a];
    EXPECT_EQ(p.count, c.changes.size());
    EXPECT_TRUE(bytes_of(p.patched) == want);
    std::size_t differ = 0;
    for (std::size_t i = 0; i < want.size(); ++i) differ += c.tgt[i] != p.patched[i];
    EXPECT_EQ(differ, c.changes.size());  // nothing outside the changes
    for (const ChangeRange& w : p.written) {
        EXPECT_EQ(w.shift, c.move(w.pair_addr));
        EXPECT_EQ(static_cast<std::int64_t>(w.tgt_addr), static_cast<std::int64_t>(w.pair_addr) + c.move(w.pair_addr));
    }
}

TEST(Placement, AnotherReadOrAnotherVersionIsPlacedOnlyWhenEveryChangeIsProven) {
    TempDir dir;
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const Bytes mod = modified(c.changes);
        transfer_both_ways(dir, mod, stock(), c.tgt, c.answers,
                           [&](const TransferResult& r, const ScriptedBoxes& boxes) { check(c, mod, r, boxes); });
    }
}

// More changed ranges than the search holds: one offset is still found, as it needs no
// range's bytes; ranges moved apart are not looked for, and the search says so.
TEST(Placement, TooManyRangesStillAllowOneOffsetOnly) {
    std::vector<std::size_t> many;
    // Steps of 160 bytes keep the single-byte changes apart, so each is a range of its own. The
    // addresses must stay below the image's end at 0xE0000, which leaves room for 5120 of them; a
    // limit of 5120 ranges or more would need a smaller step or a larger image.
    for (std::size_t a = 0x18000; many.size() < placement_max_ranges + 1; a += 160) many.push_back(a);
    const Bytes mod = modified(many);
    const Bytes& o = stock();
    {
        SCOPED_TRACE("another read");
        const Bytes tgt = slice(o, 0x10000, len);
        ScriptedBoxes boxes;
        const TransferResult r = transfer_images(image_of(mod), image_of(o), image_of(tgt), boxes, test_buffer());
        ASSERT_TRUE(r.search && r.search->found);
        EXPECT_EQ(r.search->found->kind, Placement::Kind::one_offset);
        EXPECT_EQ(r.search->found->count, many.size());
        Bytes want = tgt;
        // The lowest change is at 0x18000, above the 0x10000 bytes cut off, so the subtraction
        // cannot wrap.
        for (const std::size_t a : many) want[a - 0x10000] = mod[a];
        EXPECT_TRUE(bytes_of(r.search->found->patched) == want);
    }
    {
        SCOPED_TRACE("another version");
        ScriptedBoxes boxes;
        const TransferResult r = transfer_images(image_of(mod), image_of(o), image_of(two_shifts()), boxes, test_buffer());
        ASSERT_TRUE(r.search.has_value());
        EXPECT_FALSE(r.search->found.has_value());
        // This reports ranges, and matches the number of addresses only because each range here is
        // one byte long.
        EXPECT_EQ(r.search->too_many_ranges, many.size());
        EXPECT_TRUE(r.search->unplaced.empty());
    }
}

}  // namespace

namespace {

// One offset is proven on how many bytes differ from ORI: each counted, whichever chunk,
// eighth of a chunk or block it falls in, and however the length ends.
TEST(Placement, DifferingBytesAreCountedWhereverTheyLie) {
    struct Differing {
        std::size_t len;
        std::vector<std::size_t> differ;
    };
    const std::vector<Differing> cases{
        {0, {}},
        {1, {0}},
        {7, {6}},
        {63, {0, 8, 62}},
        {64, {63}},
        {65, {64}},
        {4096, {}},
        {4096, {4095}},
        {4096, {511, 512, 4032}},
        {4097, {4096}},
        // Under a chunk: the bytes are compared sixteen at a time over more than 255 steps.
        {4095, {}},
        {4095, {0, 4079, 4080, 4094}},
        {8192 + 100, {0, 4095, 4096, 4607, 4608, 8191, 8192, 8291}},
        {3 * 4096, {}},
    };
    for (const Differing& c : cases) {
        const Bytes a = random_bytes(c.len, 40);
        Bytes b = a;
        for (const std::size_t at : c.differ) b[at] = static_cast<std::uint8_t>(b[at] ^ (1u << (at % 8)));
        SCOPED_TRACE(std::to_string(c.len) + " bytes, " + std::to_string(c.differ.size()) + " differing");
        EXPECT_EQ(count_differing(a.data(), b.data(), c.len), c.differ.size());
    }
    // Every byte of a block and of a whole chunk.
    const Bytes zero(3 * 4096 + 5, 0), ones(3 * 4096 + 5, 1);
    EXPECT_EQ(count_differing(zero.data(), ones.data(), zero.size()), zero.size());
    EXPECT_EQ(count_differing(zero.data(), ones.data(), 4095), 4095u);
    Bytes some = zero;
    std::fill_n(some.begin() + 4096 + 512, 64, std::uint8_t{7});
    EXPECT_EQ(count_differing(zero.data(), some.data(), some.size()), 64u);
}

}  // namespace
