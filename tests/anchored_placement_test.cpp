#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "engine_test_support.h"
#include "placement/anchor_chain.h"
#include "fmt_hex.h"
#include "pair_source.h"
#include "report_text.h"
#include "transfer.h"

namespace {

using namespace ori;
using namespace ori::testing;
using Bytes = std::vector<std::uint8_t>;
using Why = UnplacedRange::Why;
using Around = UnplacedRange::Around;

// One random ORI of 64 KiB with
//  - four identical per-cylinder maps one after another, at maps_at;
//  - four identical maps with 160 bytes of code between them, at apart_at;
//  - 16 KiB of erased flash at free_at.
constexpr std::size_t len = 0x10000;
constexpr std::size_t map_len = 0x200, maps_at = 0x4000;
constexpr std::size_t apart_len = 0x100, apart_gap = 160, apart_at = 0x6000;
constexpr std::size_t free_at = 0x8000, free_len = 0x4000;
// 100 records of 64 bytes alike but for their number, in byte 30.
constexpr std::size_t records_at = 0xC000, record_len = 64, records = 100;

std::size_t copy_at(std::size_t k) { return maps_at + k * map_len; }
std::size_t apart_copy_at(std::size_t k) { return apart_at + k * (apart_len + apart_gap); }

const Bytes& stock() {
    static const Bytes ori = [] {
        Bytes b = random_bytes(len, 2024);
        const Bytes map = random_bytes(map_len, 1), apart = random_bytes(apart_len, 2);
        for (std::size_t k = 0; k < 4; ++k) {
            std::copy(map.begin(), map.end(), b.begin() + static_cast<std::ptrdiff_t>(copy_at(k)));
            std::copy(apart.begin(), apart.end(), b.begin() + static_cast<std::ptrdiff_t>(apart_copy_at(k)));
        }
        std::fill_n(b.begin() + free_at, free_len, std::uint8_t{0xFF});
        const Bytes record = random_bytes(record_len, 3);
        for (std::size_t i = 0; i < records; ++i) {
            std::copy(record.begin(), record.end(), b.begin() + static_cast<std::ptrdiff_t>(records_at + i * record_len));
            b[records_at + i * record_len + 30] = static_cast<std::uint8_t>(i);
        }
        return b;
    }();
    return ori;
}

Bytes modified(const std::vector<std::size_t>& at) {
    Bytes mod = stock();
    for (const std::size_t a : at) mod[a] = static_cast<std::uint8_t>(mod[a] ^ (0x21 + a % 200));
    return mod;
}

// `n` new bytes inserted at ORI address `at`.
Bytes inserted(const Bytes& b, std::size_t at, const Bytes& bytes) {
    return join({slice(b, 0, at), bytes, slice(b, at, b.size())});
}

struct Row {
    const char* name;
    std::vector<std::size_t> changes;
    Bytes tgt;
    // Placed: where each change goes. Otherwise the range that must be named, and why.
    std::function<std::int64_t(std::size_t)> move;
    std::optional<UnplacedRange> unplaced;
    // Where no anchor of a placement may lie: [from, to) of ORI.
    std::pair<std::size_t, std::size_t> no_anchor_in{0, 0};
};

std::vector<Row> rows() {
    const Bytes& o = stock();
    const std::size_t second = copy_at(1) + 0x40;
    std::vector<Row> r;
    r.push_back({"a change in the second of four maps, bytes inserted before them", {second, second + 2},
                 inserted(o, 0x2000, random_bytes(0x100, 3)),
                 [](std::size_t a) { return a >= 0x2000 ? 0x100 : 0; }, {}});
    // No unique data between the copies: the data around them moved apart.
    r.push_back({"the same, bytes inserted between the second and third copies", {second},
                 inserted(o, copy_at(2), random_bytes(0x100, 4)), {},
                 UnplacedRange{second, 1, Why::twice_in_ori, Around::uneven}});
    // Code between the copies: each copy lies between data of its own, the bytes inserted
    // midway between the second and third.
    const std::size_t midway = apart_copy_at(2) - apart_gap / 2 - 8;
    r.push_back({"maps with code between them, bytes inserted between the second and third",
                 {apart_copy_at(1) + 0x10, apart_copy_at(2) + 0x10}, inserted(o, midway, random_bytes(0x80, 5)),
                 [=](std::size_t a) { return a >= midway ? 0x80 : 0; }, {}});
    r.push_back({"the same, inserted just before the third copy", {apart_copy_at(2) + 0x10},
                 inserted(o, apart_copy_at(2) - 8, random_bytes(0x80, 5)), {},
                 UnplacedRange{apart_copy_at(2) + 0x10, 1, Why::twice_in_ori, Around::uneven}});
    r.push_back({"a patch in free space between unique code", {free_at + 0x2000, free_at + 0x2001, free_at + 0x2002},
                 inserted(o, 0x1000, random_bytes(0x80, 6)),
                 [](std::size_t a) { return a >= 0x1000 ? 0x80 : 0; }, {}});
    r.push_back({"the same with erased bytes inserted in the free space before the patch", {free_at + 0x2000},
                 inserted(o, free_at + 0x1000, Bytes(0x100, 0xFF)), {},
                 UnplacedRange{free_at + 0x2000, 1, Why::padding, Around::uneven}});
    // The 64 bytes before the maps also stand elsewhere in TARGET: they hold no anchor.
    Bytes twice = inserted(o, 0x2000, random_bytes(0x100, 3));
    const Bytes before_maps = slice(o, maps_at - 0x40, maps_at);
    std::copy(before_maps.begin(), before_maps.end(), twice.begin() + 0xF000);
    r.push_back({"the data just before the maps twice in TARGET", {second}, twice,
                 [](std::size_t a) { return a >= 0x2000 ? 0x100 : 0; }, {}, {maps_at - 0x40 - 23, maps_at}});
    // A block holding the maps swapped with the block after it: the anchors around the maps
    // keep their order in the chain (those of the other block, fewer near the maps, are
    // dropped), and the change moves with the block, whichever is the larger.
    const std::size_t b_from = 0x3000, b_to = 0x5000, c_to = 0x5800;
    r.push_back({"the block with the maps swapped with a smaller one after it", {second},
                 join({slice(o, 0, b_from), slice(o, b_to, c_to), slice(o, b_from, b_to), slice(o, c_to, len)}),
                 [=](std::size_t a) {
                     return a >= b_from && a < b_to ? static_cast<std::int64_t>(c_to - b_to) : 0;
                 },
                 {}});
    const std::size_t s_from = 0x3C00, s_to = 0x4C00, l_to = 0x7800;
    r.push_back({"the block with the maps swapped with a larger one after it", {second},
                 join({slice(o, 0, s_from), slice(o, s_to, l_to), slice(o, s_from, s_to), slice(o, l_to, len)}),
                 [=](std::size_t a) {
                     return a >= s_from && a < s_to ? static_cast<std::int64_t>(l_to - s_to) : 0;
                 },
                 {}});
    // Bytes inserted before everything, record 20 removed and another inserted after record
    // 70: the records between sit one record earlier, and differ from ORI only in their numbers. A change in record 50 is
    // refused, never written into record 51.
    const std::size_t rec = [](std::size_t i) { return records_at + i * record_len; }(0);
    Bytes new_record = slice(o, rec, rec + record_len);
    new_record[30] = 0xEE;
    Bytes moved_records = join({slice(o, 0, 0x1000), random_bytes(0x140, 7), slice(o, 0x1000, rec + 20 * record_len),
                                slice(o, rec + 21 * record_len, rec + 71 * record_len), new_record,
                                slice(o, rec + 71 * record_len, len)});
    r.push_back({"a record removed and another inserted around the changed one", {rec + 50 * record_len + 50},
                 moved_records, {}, UnplacedRange{rec + 50 * record_len + 50, 1, Why::twice_in_ori, Around::differs}});
    return r;
}

void check(const Row& row, const Bytes& mod, const TransferResult& r) {
    ASSERT_TRUE(r.search.has_value());
    const PlacementSearch& s = *r.search;
    if (!row.move) {
        EXPECT_FALSE(s.found.has_value());
        EXPECT_NE(std::find(s.unplaced.begin(), s.unplaced.end(), *row.unplaced), s.unplaced.end())
            << unplaced_details(s);
        return;
    }
    ASSERT_TRUE(s.found.has_value()) << unplaced_details(s);
    const Placement& p = *s.found;
    EXPECT_EQ(p.kind, Placement::Kind::moved_ranges);
    EXPECT_FALSE(p.anchored.empty());
    // The reference: TARGET with each MOD byte where the construction moved its ORI byte.
    Bytes want = row.tgt;
    for (const std::size_t a : row.changes) want.at(static_cast<std::size_t>(static_cast<std::int64_t>(a) + row.move(a))) = mod[a];
    EXPECT_TRUE(bytes_of(p.patched) == want);
    std::size_t differ = 0;
    for (std::size_t i = 0; i < want.size(); ++i) differ += row.tgt[i] != p.patched[i];
    EXPECT_EQ(differ, row.changes.size());
    for (const AnchoredSpan& span : p.anchored) {
        for (const std::uint64_t a : span.anchors) {
            EXPECT_TRUE(a < row.no_anchor_in.first || a >= row.no_anchor_in.second) << "anchor at " << a;
        }
    }
}

TEST(AnchoredPlacement, ChangesAreProvenByTheUniqueDataAroundThemOrRefused) {
    TempDir dir;
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.name);
        const Bytes mod = modified(row.changes);
        transfer_both_ways(dir, mod, stock(), row.tgt, {},
                           [&](const TransferResult& r, const ScriptedBoxes&) { check(row, mod, r); });
    }
}

// What the details say of a placement by the data around the changes, and of a refusal.
TEST(AnchoredPlacement, DetailsNameTheKindAndTheRuleMissed) {
    const std::size_t second = copy_at(1) + 0x40;
    const Bytes mod = modified({second, second + 2});
    ScriptedBoxes boxes;
    const TransferResult placed =
        transfer_images(image_of(mod), image_of(stock()), image_of(inserted(stock(), 0x2000, random_bytes(0x100, 3))), boxes);
    ASSERT_TRUE(placed.search && placed.search->found);
    const Placement& p = *placed.search->found;
    ASSERT_EQ(p.anchored.size(), 1u);
    const std::string summary = placement_summary(p), details = placement_details(p);
    EXPECT_NE(summary.find("the one changed range was placed (1 moved 0x000100 bytes further on), 2 changes by the "
                           "unique data around them"),
              std::string::npos)
        << summary;
    EXPECT_NE(details.find("Placed by the unique data around it: 2 changes between " + fmt_hex(p.anchored[0].from) +
                           " and " + fmt_hex(p.anchored[0].to - 1) + ", moved 0x000100 bytes further on."),
              std::string::npos)
        << details;
    EXPECT_LT(p.anchored[0].from + 16, second);
    EXPECT_GT(p.anchored[0].to, second + 3 + 16);

    const Bytes refused_mod = modified({second});
    const TransferResult refused = transfer_images(image_of(refused_mod), image_of(stock()),
                                                   image_of(inserted(stock(), copy_at(2), random_bytes(0x100, 4))), boxes);
    ASSERT_TRUE(refused.search && !refused.search->found);
    EXPECT_NE(unplaced_details(*refused.search)
                  .find(fmt_hex(second) + ", 1 byte, ORI context found more than once in ORI; the unique data on its "
                                          "two sides moved by different distances\n"),
              std::string::npos)
        << unplaced_details(*refused.search);

    // Another change whose context TARGET lacks: nothing can be placed, and the anchors are
    // not looked at.
    const std::size_t lost = 0xE000;
    Bytes lacking = inserted(stock(), 0x2000, random_bytes(0x100, 3));
    lacking[lost + 0x100 + 5] ^= 0x01;
    const TransferResult none =
        transfer_images(image_of(modified({second, lost})), image_of(stock()), image_of(lacking), boxes);
    ASSERT_TRUE(none.search && !none.search->found);
    const std::string said = unplaced_details(*none.search);
    EXPECT_NE(said.find(fmt_hex(lost) + ", 1 byte, ORI context not found in TARGET\n"), std::string::npos) << said;
    EXPECT_NE(said.find(fmt_hex(second) + ", 1 byte, ORI context found more than once in ORI; the unique data around "
                                          "it was not looked at, as another range cannot be placed either way\n"),
              std::string::npos)
        << said;
}

// However many ranges want them, the anchors stay within their bound: each side of each
// context gets its share of it, one at least.
TEST(AnchoredPlacement, AnchorsStayWithinTheirBoundForAnyNumberOfRanges) {
    const Bytes ori = random_bytes(std::size_t{8} << 20, 5);
    const ByteImage mod_image = image_of(ori), ori_image = image_of(ori);
    for (const std::size_t ranges : {std::size_t{1}, std::size_t{100}, std::size_t{512}, placement_max_ranges}) {
        SCOPED_TRACE(std::to_string(ranges) + " ranges");
        ImagePair pair(mod_image, ori_image, pair_buffer_size);
        std::vector<std::pair<std::uint64_t, std::uint64_t>> contexts;
        const std::uint64_t stride = ori.size() / (ranges + 1);
        for (std::size_t k = 1; k <= ranges; ++k) contexts.emplace_back(k * stride, k * stride + 40);
        AnchorChain anchors(ori.size());
        anchors.sample_around(contexts, pair);
        EXPECT_LE(anchors.size(), AnchorChain::max_anchors);
        EXPECT_GE(anchors.size(), 2 * ranges);  // random data: a distinctive window everywhere
    }
}

}  // namespace
