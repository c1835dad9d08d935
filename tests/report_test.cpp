// What the user is told about where TARGET disagrees, and where the changes went.
#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "engine_test_support.h"
#include "report_text.h"
#include "transfer.h"

namespace {

using namespace ori;
using namespace ori::testing;
using Bytes = std::vector<std::uint8_t>;
using Kind = ChangeRange::Kind;

// What TARGET holds at a changed position.
enum class Holds { ori, mod, other };

// MOD and ORI are always given the same length here, because a change is defined as an address
// where the two differ. TARGET may later be lengthened, cut or shifted by a test to reach the
// other alignments.
struct Trio {
    Bytes mod, ori, tgt;
};

// A same-size trio whose MOD changes the given addresses, with TARGET holding what each says.
Trio trio(std::size_t len, const std::vector<std::pair<std::size_t, Holds>>& changes) {
    // The fixed seed gives each test the same ORI bytes on every run, so a failure can be
    // repeated. MOD and TARGET start out empty and are then copied from ORI, which leaves the
    // listed addresses as the only differences.
    Trio t{{}, random_bytes(len, 7), {}};
    t.mod = t.ori;
    t.tgt = t.ori;
    for (const auto& [addr, holds] : changes) {
        // Flipping bit 0 for MOD and bit 1 for a foreign TARGET byte keeps the three values
        // distinct whatever ORI holds: 0x00 gives 0x01 and 0x02, 0xFF gives 0xFE and 0xFD. Each
        // address must lie below `len`, since the indexing is unchecked. `Holds::ori` needs no
        // branch, as TARGET is already a copy of ORI.
        t.mod[addr] = static_cast<std::uint8_t>(t.ori[addr] ^ 0x01);
        if (holds == Holds::mod) t.tgt[addr] = t.mod[addr];
        if (holds == Holds::other) t.tgt[addr] = static_cast<std::uint8_t>(t.ori[addr] ^ 0x02);
    }
    return t;
}

// Runs a transfer that has to fail and hands back its report. The trio therefore needs at least
// one changed position where TARGET does not hold the ORI byte; a trio that agrees everywhere
// would trip the status check. `answers` is what the scripted boxes reply with.
MismatchReport report_of(const Trio& t, std::deque<bool> answers = {}) {
    ScriptedBoxes boxes(std::move(answers));
    TransferResult r = transfer_images(image_of(t.mod), image_of(t.ori), image_of(t.tgt), boxes, test_buffer());
    // These are EXPECT and not ASSERT because a fatal assertion returns without a value, which a
    // function returning a report cannot do. The `value_or` below then gives the caller an empty
    // report, so the test goes on to fail on its counts and does not read an empty optional.
    EXPECT_EQ(r.status, TransferStatus::failed);
    EXPECT_TRUE(r.mismatch.has_value());
    return r.mismatch.value_or(MismatchReport{});
}

// Builds an expected picture by naming just the cells that are not dots. Positions must be below
// `picture_cells`.
std::string dots_with(std::initializer_list<std::pair<std::size_t, char>> marks) {
    std::string line(picture_cells, '.');
    for (const auto& [at, c] : marks) line[at] = c;
    return line;
}

TEST(MismatchPicture, CellsFallWhereTheirSliceIsAndShowTheWorst) {
    // Address a of a pair of n bytes covers the stretch from a*64/n to (a+1)*64/n, and marks each
    // cell it touches. With 100 bytes, address 1 covers 0.64 to 1.28: it loses cell 0 to the X of
    // address 0 but shows in cell 1. With 16 bytes, address 5 fills cells 20 to 23. With 65 bytes,
    // address 32 covers 31.5 to 32.5 and so marks cells 31 and 32.
    const struct {
        const char* name;
        std::size_t len;
        std::vector<std::pair<std::size_t, Holds>> changes;
        std::string picture;
    } cases[] = {
        {"slice edges, 100 bytes a slice", 6400, {{99, Holds::other}, {100, Holds::ori}, {6399, Holds::mod}},
         dots_with({{0, 'X'}, {1, '+'}, {63, 'M'}})},
        {"other beats already MOD beats agreeing", 6400,
         {{200, Holds::ori}, {201, Holds::mod}, {202, Holds::other}, {300, Holds::ori}, {399, Holds::mod}},
         dots_with({{2, 'X'}, {3, 'M'}})},
        {"length not a multiple of 64", 100, {{0, Holds::other}, {1, Holds::ori}, {2, Holds::ori}, {99, Holds::mod}},
         dots_with({{0, 'X'}, {1, '+'}, {63, 'M'}})},
        {"pair shorter than 64 bytes spreads each byte", 16, {{0, Holds::ori}, {5, Holds::other}, {15, Holds::mod}},
         dots_with({{0, '+'}, {1, '+'}, {2, '+'}, {3, '+'}, {20, 'X'}, {21, 'X'}, {22, 'X'}, {23, 'X'},
                    {60, 'M'}, {61, 'M'}, {62, 'M'}, {63, 'M'}})},
        // Address 1 of 3 spans slices 21.3 to 42.7: slices 21 and 42 are shared, and show the worse.
        {"three bytes, each slice its worst", 3, {{0, Holds::ori}, {1, Holds::other}, {2, Holds::mod}},
         std::string(21, '+') + std::string(22, 'X') + std::string(21, 'M')},
        {"three bytes, agreeing bytes lose a shared slice", 3, {{0, Holds::mod}, {1, Holds::ori}, {2, Holds::mod}},
         std::string(22, 'M') + std::string(20, '+') + std::string(22, 'M')},
        {"a 65-byte pair: a byte across a slice edge marks both", 65, {{32, Holds::other}},
         dots_with({{31, 'X'}, {32, 'X'}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole line is compared, so a mark that spills into a neighbouring cell fails as
        // surely as a missing one.
        EXPECT_EQ(picture_line(report_of(trio(c.len, c.changes)).cells), c.picture);
    }
}

TEST(MismatchReport, CountsAndRangesOfEachKind) {
    // Runs break where the kind changes or an address is skipped.
    const Trio t = trio(4096, {{10, Holds::other}, {11, Holds::other}, {12, Holds::mod}, {13, Holds::mod},
                               {14, Holds::ori}, {15, Holds::other}, {17, Holds::other}, {4095, Holds::mod}});
    // Eight changed positions give five ranges. Address 14 agrees with ORI, so it is counted but
    // gets no range, and it separates 12-13 from 15. Addresses 15 and 17 are of the same kind yet
    // stay apart, because 16 is unchanged.
    const MismatchReport r = report_of(t);
    EXPECT_EQ(r.agree, 1u);
    EXPECT_EQ(r.already_mod, 3u);
    EXPECT_EQ(r.other, 4u);
    EXPECT_EQ(r.total_ranges, 5u);
    // Fatal, because the loop below indexes five elements.
    ASSERT_EQ(r.ranges.size(), 5u);
    const std::pair<std::uint64_t, std::uint64_t> where[] = {{10, 2}, {12, 2}, {15, 1}, {17, 1}, {4095, 1}};
    const Kind kinds[] = {Kind::other, Kind::already_mod, Kind::other, Kind::other, Kind::already_mod};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(r.ranges[i].pair_addr, where[i].first) << i;
        // Both addresses are equal because TARGET has the size of the pair and so starts at the
        // same place. The end-aligned test further down covers the case where they differ.
        EXPECT_EQ(r.ranges[i].tgt_addr, where[i].first) << i;
        EXPECT_EQ(r.ranges[i].length, where[i].second) << i;
        EXPECT_EQ(r.ranges[i].kind, kinds[i]) << i;
    }
}

TEST(MismatchReport, TargetAlreadyPatchedIsSaidPlainly) {
    Trio t = trio(8192, {{100, Holds::mod}, {101, Holds::mod}, {5000, Holds::mod}});
    const MismatchReport r = report_of(t);
    EXPECT_EQ(r.already_mod, 3u);
    // Adding the two unsigned counts checks both at once: the sum is zero only when each is, short
    // of a wraparound that three positions cannot cause.
    EXPECT_EQ(r.agree + r.other, 0u);
    const std::string text = mismatch_details(r);
    EXPECT_NE(text.find("TARGET seems to be patched already with these changes."), std::string::npos) << text;

    // One agreeing position is enough to make that claim false.
    t.mod[6000] = static_cast<std::uint8_t>(t.ori[6000] ^ 0x01);
    // TARGET still equals ORI at 6000, so the counts become three already MOD and one agreeing.
    // The transfer still fails on the other three, which is what `report_of` requires, but the
    // sentence must be gone.
    EXPECT_EQ(mismatch_details(report_of(t)).find("patched already"), std::string::npos);
}

TEST(MismatchReport, AnotherVersionWithDataMovedIsFoundAtOneShift) {
    // TARGET: ORI with 300 bytes inserted before the tuned area, cut to the same length.
    const std::size_t len = 1 << 16;
    Trio t{{}, random_bytes(len, 11), {}};
    t.mod = t.ori;
    // Five addresses make four ranges, as 20100 and 20101 are adjacent. Flipping a bit guarantees
    // a difference from ORI whatever byte is there.
    for (const std::size_t at : {20000u, 20100u, 20101u, 30000u, 41000u}) t.mod[at] ^= 0x40;
    t.tgt.assign(t.ori.begin(), t.ori.begin() + 10000);
    const Bytes inserted = random_bytes(300, 12);
    t.tgt.insert(t.tgt.end(), inserted.begin(), inserted.end());
    // Leaving out ORI's last 300 bytes keeps TARGET at 65,536 bytes: 10,000 + 300 + 55,236. From
    // 10,000 on, ORI address a now lies at a + 300, so the data of 20000 is at 20300.
    t.tgt.insert(t.tgt.end(), t.ori.begin() + 10000, t.ori.end() - 300);

    const MismatchReport r = report_of(t);
    ASSERT_EQ(r.total_ranges, 4u);
    for (const ChangeRange& range : r.ranges) {
        EXPECT_EQ(range.kind, Kind::other);
        // The shift is signed and counts from the range's own place in TARGET; positive means
        // further on. Each range has to find it by itself, including the one at 41000, far from
        // the insertion.
        EXPECT_EQ(range.shift, std::optional<std::int64_t>(300)) << range.pair_addr;
    }
    const std::string text = mismatch_details(r);
    EXPECT_NE(text.find("Most ranges are found 0x00012C bytes further on in TARGET"), std::string::npos) << text;
    // 0x4E84 is 20100, the two-byte range, and 0x12C is 300. The arrow still names the same
    // address on both sides: the shift is told in words and is not added to the TARGET address.
    EXPECT_NE(text.find("0x004E84 \u2192 0x004E84, 2 bytes, other bytes, ORI bytes found 0x00012C bytes further on\n"),
              std::string::npos)
        << text;
}

TEST(MismatchReport, NoShiftIsClaimedWithoutProof) {
    const std::size_t len = 1 << 14;
    // Around 5000: 0xFF padding in ORI. TARGET holds 48 bytes of 0xFF once, elsewhere,
    // which proves nothing about where the data went.
    Trio t{{}, random_bytes(len, 3), {}};
    std::fill(t.ori.begin() + 4984, t.ori.begin() + 5032, 0xFF);
    t.mod = t.ori;
    t.tgt = t.ori;
    t.mod[5000] = 0x00;
    // This byte also breaks the padding run at its own place into 16 and 31 bytes, so the full
    // 48-byte run is left at 9000 alone. A search that merely asked for a single match would
    // wrongly report a shift of 4000.
    t.tgt[5000] = 0x11;
    std::fill(t.tgt.begin() + 9000, t.tgt.begin() + 9048, 0xFF);
    // Around 12000: data that occurs twice elsewhere in TARGET, so no one place can be named.
    t.mod[12000] ^= 0x01;
    t.tgt[12000] ^= 0x02;
    // The 60 bytes come from ORI, so both copies hold the ORI byte of 12000, at 1020 and 2020.
    // Overwriting TARGET there adds no range to the report, because MOD equals ORI at those
    // addresses.
    std::copy(t.ori.begin() + 11980, t.ori.begin() + 12040, t.tgt.begin() + 1000);
    std::copy(t.ori.begin() + 11980, t.ori.begin() + 12040, t.tgt.begin() + 2000);

    const MismatchReport r = report_of(t);
    ASSERT_EQ(r.ranges.size(), 2u);
    EXPECT_FALSE(r.ranges[0].shift.has_value());
    EXPECT_FALSE(r.ranges[1].shift.has_value());
    const std::string text = mismatch_details(r);
    // Both the summary sentence and the per-range remark contain this word, so its absence rules
    // out either claim.
    EXPECT_EQ(text.find("found"), std::string::npos) << text;
}

// Patches often sit in erased flash just after code. The ORI bytes around such a range are
// mostly padding; only the data bytes in front can tell one place from another.
TEST(MismatchReport, RangesInPaddingAreFoundOnlyByEnoughDistinctData) {
    const struct {
        const char* name;
        std::uint8_t fill;
        std::size_t data_before;  // data bytes in front of the range, padding all around
        bool found;
    } cases[] = {
        {"27 data bytes, erased flash", 0xFF, 27, true},
        {"27 data bytes, zero fill", 0x00, 27, true},
        {"4 data bytes cannot be told apart", 0xFF, 4, false},
        {"4 data bytes, zero fill", 0x00, 4, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The data ends five padding bytes before the change. With 27 bytes it fills 7968 to 7994,
        // with 4 bytes 7991 to 7994.
        const std::size_t len = 1 << 14, at = 8000, moved = 64;
        Trio t{{}, Bytes(len, c.fill), {}};
        const Bytes data = random_bytes(c.data_before, 21);
        std::copy(data.begin(), data.end(), t.ori.begin() + static_cast<std::ptrdiff_t>(at - 5 - c.data_before));
        t.mod = t.ori;
        t.mod[at] = static_cast<std::uint8_t>(c.fill ^ 0x5A);
        // TARGET: the same data, moved 64 bytes on; another byte where the change was.
        t.tgt = Bytes(len, c.fill);
        // ORI's last 64 bytes fall off the end, which keeps the length. The 27 data bytes now
        // start at 8032, beyond the change at 8000, so the write that follows hits padding and
        // leaves the data whole.
        std::copy(t.ori.begin(), t.ori.end() - moved, t.tgt.begin() + moved);
        // XOR with 0xA5 differs from both the fill and MOD's fill ^ 0x5A, so the position counts
        // as another byte for either fill.
        t.tgt[at] = static_cast<std::uint8_t>(c.fill ^ 0xA5);
        const MismatchReport r = report_of(t);
        ASSERT_EQ(r.ranges.size(), 1u);
        // With four data bytes the right answer is no shift at all, even though the data did move
        // by 64.
        EXPECT_EQ(r.ranges[0].shift, c.found ? std::optional<std::int64_t>(moved) : std::nullopt);
    }
}

// A failing transfer on flash-like data searches TARGET for the ORI bytes around each
// range; that search must not grow with the padding. Timed against the applied transfer
// of the same trio, so the bound holds on slow machines and under sanitizers.
TEST(MismatchReport, SearchOnPaddedFlashCostsAboutAsMuchAsTheTransfer) {
    for (const std::uint8_t fill : {std::uint8_t{0xFF}, std::uint8_t{0x00}}) {
        SCOPED_TRACE(int{fill});
        constexpr std::size_t len = 16 << 20, block = 4096;
        Trio t{{}, Bytes(len, fill), {}};
        // Blocks of 4,096 data bytes alternate with blocks of padding, so half of the 16 MiB is
        // padding. Seeding with the address gives each data block its own bytes.
        for (std::size_t at = 0; at < len; at += 2 * block) {
            const Bytes data = random_bytes(block, static_cast<std::uint32_t>(at));
            std::copy(data.begin(), data.end(), t.ori.begin() + static_cast<std::ptrdiff_t>(at));
        }
        t.mod = t.ori;
        t.tgt = t.ori;
        Bytes failing_tgt = t.ori;
        for (std::size_t k = 0; k < 100; ++k) {
            // Each change sits five bytes into a padding block, just behind data, and 20 block
            // pairs (163,840 bytes) after the one before. The last, k = 99, is at 16,224,261,
            // still inside the 16,777,216 bytes.
            const std::size_t at = (k * 20) * 2 * block + block + 5;
            t.mod[at] = static_cast<std::uint8_t>(fill ^ 0x5A);
            failing_tgt[at] = static_cast<std::uint8_t>(fill ^ 0xA5);
        }
        const ByteImage mod = image_of(t.mod), ori = image_of(t.ori);
        // Takes the fastest of three rounds, since other load on the machine can only add time to
        // a round.
        const auto fastest = [&](const Bytes& tgt, TransferStatus expected) {
            double best = 1e9;
            for (int round = 0; round < 3; ++round) {
                // The call consumes its TARGET, so each round needs a new one. Copying before the
                // clock starts keeps that cost out of the measurement.
                ByteImage copy = image_of(tgt);
                ScriptedBoxes boxes;
                const auto start = std::chrono::steady_clock::now();
                const TransferResult r = transfer_images(mod, ori, std::move(copy), boxes);
                best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
                // Without this check a transfer that ended early for some other reason would pass
                // as a fast one.
                EXPECT_EQ(r.status, expected);
            }
            return best;
        };
        const double applied = fastest(t.tgt, TransferStatus::applied);
        const double failed = fastest(failing_tgt, TransferStatus::failed);
        // Before the search was bounded this took some hundred times the applied transfer.
        // Under the sanitizers the search's own loops are instrumented while the transfer's
        // comparisons run in the C library, so the ratio measures the instrumentation: there
        // the transfers run for the sanitizers' sake, and the optimised build times them.
#if defined(__SANITIZE_ADDRESS__)
        (void)applied;
        (void)failed;
#else
        // The added 0.05 s keeps timer noise from deciding when the transfer itself is very short:
        // 0.02 s applied allows 0.13 s for the failing run.
        EXPECT_LT(failed, 4 * applied + 0.05) << "applied " << applied << " s, failed " << failed << " s";
#endif
    }
}

TEST(MismatchReport, KeepsTheFirstHundredRangesAndCountsAll) {
    std::vector<std::pair<std::size_t, Holds>> changes;
    // Steps of three leave two unchanged bytes between changes, so none of the 150 join up. The
    // last is at 447, within the 1,024 bytes.
    for (std::size_t i = 0; i < 150; ++i) changes.push_back({i * 3, i % 2 == 0 ? Holds::other : Holds::mod});
    const MismatchReport r = report_of(trio(1024, changes));
    EXPECT_EQ(r.total_ranges, 150u);
    ASSERT_EQ(r.ranges.size(), kept_ranges);
    // The hundredth range has index 99 and so address 297: the ranges kept are the lowest ones,
    // while `total_ranges` goes on counting to 150.
    EXPECT_EQ(r.ranges.back().pair_addr, 99u * 3);
    const std::string text = mismatch_details(r);
    EXPECT_NE(text.find("\n\u2026 and 50 more ranges not listed.\n"), std::string::npos) << text;
}

TEST(MismatchReport, EndAlignedModesGiveTargetAddresses) {
    // The pair at the end of a TARGET three times its size.
    Trio small = trio(1024, {{10, Holds::other}});
    Bytes front = random_bytes(2048, 5);
    // The changes were made before these 2,048 bytes went in front, so pair address 10 becomes
    // TARGET address 2058 in a TARGET of 3,072 bytes. The scripted answer `true` is passed because
    // the sizes now differ.
    small.tgt.insert(small.tgt.begin(), front.begin(), front.end());
    MismatchReport r = report_of(small, {true});
    ASSERT_EQ(r.ranges.size(), 1u);
    EXPECT_EQ(r.ranges[0].pair_addr, 10u);
    EXPECT_EQ(r.ranges[0].tgt_addr, 2058u);

    // TARGET as the last half of the pair.
    Trio big = trio(2048, {{1500, Holds::mod}, {1501, Holds::other}});
    // TARGET keeps pair addresses 1024 to 2047, so 1500 maps to 1500 - 1024 = 476. Both changes
    // lie in that half, and both are therefore counted.
    big.tgt.erase(big.tgt.begin(), big.tgt.begin() + 1024);
    r = report_of(big, {true});
    ASSERT_EQ(r.ranges.size(), 2u);
    EXPECT_EQ(r.ranges[0].tgt_addr, 476u);
    EXPECT_EQ(r.ranges[1].tgt_addr, 477u);
    EXPECT_EQ(r.already_mod + r.other, 2u);
}

TEST(ReportText, DetailsReadAtAGlance) {
    // Filled in by hand, so the wording is tested without running a transfer. The 8 positions in
    // the expected text are the counts 3 + 5; they are not summed from the ranges, whose lengths
    // add up to 6.
    MismatchReport shifted;
    shifted.agree = 3;
    shifted.other = 5;
    shifted.cells[0] = Cell::agrees;
    shifted.cells[63] = Cell::other;
    // Two of three ranges share the shift -0x20, enough for the "Most ranges" sentence. The sign
    // turns into the word "earlier", and the range without a shift gets no remark.
    shifted.ranges = {{0x40, 0x40, 4, Kind::other, -0x20}, {0x80, 0x80, 1, Kind::other, -0x20},
                      {0x90, 0x90, 1, Kind::other, std::nullopt}};
    shifted.total_ranges = 3;

    MismatchReport patched;
    patched.already_mod = 1;
    // One position and one byte bring out the singular forms. The differing addresses show that
    // the arrow prints pair address first, then TARGET address.
    patched.ranges = {{0x1000, 0x201000, 1, Kind::already_mod, std::nullopt}};
    patched.total_ranges = 1;
    patched.cells[1] = Cell::already_mod;

    // Complete texts are compared, so a change of wording, spacing or line breaks in the report
    // has to be made here as well. In the third case one range is listed out of a total of 102,
    // which leaves 101 unlisted.
    const struct {
        const char* name;
        std::string text;
        std::string expected;
    } cases[] = {
        {"shifted data, one range without a place", mismatch_details(shifted),
         "Of 8 changed positions, TARGET holds the ORI byte at 3, already the MOD byte at 0, another byte at 5.\n"
         "Most ranges are found 0x000020 bytes earlier in TARGET: it may be another software version with its "
         "data moved.\n\nAcross MOD/ORI, start to end:\n+" +
             std::string(62, '.') +
             "X\nX another byte   M already MOD   + holds the ORI byte   . no change\n\n"
             "MOD/ORI address \u2192 TARGET address, length, what TARGET holds:\n"
             "0x000040 \u2192 0x000040, 4 bytes, other bytes, ORI bytes found 0x000020 bytes earlier\n"
             "0x000080 \u2192 0x000080, 1 byte, other bytes, ORI bytes found 0x000020 bytes earlier\n"
             "0x000090 \u2192 0x000090, 1 byte, other bytes\n"},
        {"already patched", mismatch_details(patched),
         "Of 1 changed position, TARGET holds the ORI byte at 0, already the MOD byte at 1, another byte at 0.\n"
         "TARGET seems to be patched already with these changes.\n\nAcross MOD/ORI, start to end:\n.M" +
             std::string(62, '.') +
             "\nX another byte   M already MOD   + holds the ORI byte   . no change\n\n"
             "MOD/ORI address \u2192 TARGET address, length, what TARGET holds:\n"
             "0x001000 \u2192 0x201000, 1 byte, already the MOD bytes\n"},
        {"written, some left out", written_details({{0x10, 0x10, 2, Kind::written, std::nullopt}}, 102),
         "Written (MOD/ORI address \u2192 TARGET address, length):\n0x000010 \u2192 0x000010, 2 bytes\n"
         "\u2026 and 101 more ranges not listed.\n"},
        {"nothing written", written_details({}, 0), "MOD equals ORI: there was nothing to transfer, and the output is a copy of TARGET.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.text, c.expected);
    }
}

TEST(ReportText, WhatTargetWasAndWhereTheOriDataWasFound) {
    Placement earlier;
    earlier.offset = -0x10000;
    earlier.count = 1;
    Placement version;
    version.kind = Placement::Kind::moved_ranges;
    version.count = 41;
    version.changed_ranges = 39;
    version.moves = {{0x140, 30}, {0x340, 7}, {0, 2}};
    version.written = {{0x1000, 0x1140, 2, Kind::written, 0x140}, {0x9000, 0x8F00, 1, Kind::written, -0x100}};
    version.written_total = 3;
    PlacementSearch refused;
    refused.offset_refused = 0x8000;
    refused.unplaced = {{0x30100, 1, UnplacedRange::Why::twice_in_ori, {}}, {0x20800, 2, UnplacedRange::Why::padding, {}}};
    refused.unplaced_total = 3;
    PlacementSearch too_many;
    too_many.too_many_ranges = 5000;
    too_many.too_many_bytes = 9000;
    PlacementSearch found;
    found.found = Placement{};
    // ORI 1000 bytes longer than TARGET, found at the same addresses: its last 1000 bytes
    // have no counterpart, and no line may say TARGET equalled ORI or lies as ORI does.
    Placement shorter;
    shorter.count = 3;
    shorter.target_vs_ori = {64536, 0, 64536, 0, 0, {}, 65536};

    const struct {
        const char* name;
        std::string text;
        std::string expected;
    } cases[] = {
        {"TARGET equal to ORI", target_details({0x100, 0, 0x100, 0, 0, {}}),
         "TARGET equalled ORI apart from the changed places.\n"},
        {"more ranges than listed", target_details({0x100, 0, 0x100, 9, 7, {1, 2, 3, 4, 5}}),
         "TARGET differed from ORI at 9 other bytes in 7 ranges (first at 0x000001, 0x000002, 0x000003, 0x000004, "
         "0x000005, \u2026); those bytes were kept as TARGET had them.\n"},
        {"ORI inside a larger TARGET", target_details({0x40, 0x40, 0x80, 1, 1, {0x41}}),
         "TARGET differed from ORI at 1 other byte in 1 range (first at 0x000041); those bytes were kept as TARGET had "
         "them. Compared where ORI lies in TARGET: 0x000040 to 0x00007F.\n"},
        {"ORI longer than TARGET, alike where they overlap", target_details({64536, 0, 64536, 0, 0, {}, 65536}),
         "Where ORI lies in TARGET, TARGET equalled ORI apart from the changed places; 1000 bytes of ORI lie outside "
         "TARGET and were not compared.\n"},
        {"ORI longer than TARGET, differing", target_details({64536, 0, 64536, 2, 1, {9}, 65536}),
         "TARGET differed from ORI at 2 other bytes in 1 range (first at 0x000009); those bytes were kept as TARGET "
         "had them. 1000 bytes of ORI lie outside TARGET and were not compared.\n"},
        {"ORI inside TARGET, its whole length compared", target_details({0x40, 0x40, 0x80, 0, 0, {}, 0x40}),
         "TARGET equalled ORI apart from the changed places. Compared where ORI lies in TARGET: 0x000040 to "
         "0x00007F.\n"},
        {"one offset, TARGET shorter than ORI", placement_summary(shorter),
         "TARGET holds the ORI data at the same addresses as far as the two overlap (1000 bytes of ORI lie outside "
         "TARGET, which is 1000 bytes shorter): all 3 changes verified there.\n"},
        {"found places in a shorter TARGET", placement_details(shorter),
         "Written at the places found (MOD/ORI address \u2192 TARGET address, length, how far it moved):\n\n"
         "Where ORI lies in TARGET, TARGET equalled ORI apart from the changed places; 1000 bytes of ORI lie outside "
         "TARGET and were not compared.\n"},
        {"one offset, earlier", placement_summary(earlier),
         "TARGET holds the ORI data 0x010000 bytes earlier: the one change verified there.\n"},
        {"moved ranges", placement_summary(version),
         "TARGET looks like another software version: all 39 changed ranges were found once in ORI and once in TARGET "
         "(30 moved 0x000140 bytes further on, 7 moved 0x000340 bytes further on, 2 not moved); every ORI byte verified "
         "there.\n"},
        {"written at the places found", placement_details(version),
         "Written at the places found (MOD/ORI address \u2192 TARGET address, length, how far it moved):\n"
         "0x001000 \u2192 0x001140, 2 bytes, moved 0x000140 bytes further on\n"
         "0x009000 \u2192 0x008F00, 1 byte, moved 0x000100 bytes earlier\n"
         "\u2026 and 1 more range not listed.\n\n"
         "TARGET is another software version: it was compared with ORI only around the changed ranges.\n"},
        {"why nothing was placed", unplaced_details(refused),
         "ORI's data lies 0x008000 bytes further on in TARGET, but TARGET does not hold the ORI byte at every change "
         "there.\nChanged ranges not placed in TARGET (MOD/ORI address, length, why):\n"
         "0x030100, 1 byte, ORI context found more than once in ORI\n"
         "0x020800, 2 bytes, context is padding\n"
         "\u2026 and 1 more range not listed.\n"},
        {"too many to look for", unplaced_details(too_many),
         "The changes form 5000 ranges over 9000 bytes: too many to look for each one in TARGET (at most 2048 ranges "
         "over 1 MiB).\n"},
        {"nothing to say once found", unplaced_details(found), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.text, c.expected);
    }
}

}  // namespace

namespace {

using namespace ori;

// The lines of a page its maker tagged as table rows, in order.
std::vector<std::string> rows_of(const DetailPage& page) {
    std::vector<std::string> rows;
    for (const DetailPage::Line& line : page.lines()) {
        if (line.row) rows.push_back(line.text);
    }
    return rows;
}

// Each line is tagged where it is made: the ranges, the picture and its legend, and the line
// that says a list was cut short, are rows; every other line is a sentence, also one that
// opens a list with ':' or begins with an address. The text stays as it was.
TEST(ReportText, EachLineIsTaggedWhereItIsMade) {
    MismatchReport cut_short;
    cut_short.other = 2;
    cut_short.ranges = {{0x40, 0x40, 1, Kind::other, std::nullopt}};
    cut_short.total_ranges = 2;
    cut_short.cells[0] = Cell::other;
    Placement anchored;
    anchored.kind = Placement::Kind::moved_ranges;
    anchored.count = 3;
    anchored.written = {{0x800, 0x900, 2, Kind::written, 0x100}};
    anchored.written_total = 1;
    anchored.anchored = {AnchoredSpan{3, 0x4000, 0x4400, {0x4000, 0x43F0}, 0x100}};
    PlacementSearch unplaced;
    unplaced.offset_refused = 0;
    unplaced.unplaced = {{0x30100, 1, UnplacedRange::Why::twice_in_ori, {}}};
    unplaced.unplaced_total = 4;
    std::string picture(64, '.');
    picture[0] = 'X';

    const struct {
        const char* name;
        DetailPage page;
        std::vector<std::string> rows;
        std::size_t lines;
    } cases[] = {
        {"a mismatch cut short", mismatch_page(cut_short),
         {picture, "X another byte   M already MOD   + holds the ORI byte   . no change",
          "0x000040 \u2192 0x000040, 1 byte, other bytes", "\u2026 and 1 more range not listed."},
         9},
        {"written", written_page({{0x10, 0x10, 2, Kind::written, std::nullopt}}, 1), {"0x000010 \u2192 0x000010, 2 bytes"}, 2},
        {"nothing written", written_page({}, 0), {}, 1},
        {"at the places found, some by the data around them", placement_page(anchored),
         {"0x000800 \u2192 0x000900, 2 bytes, moved 0x000100 bytes further on"}, 5},
        {"why nothing was placed", unplaced_page(unplaced),
         {"0x030100, 1 byte, ORI context found more than once in ORI", "\u2026 and 3 more ranges not listed."}, 4},
        {"what TARGET was", target_page({0x100, 0, 0x100, 0, 0, {}, 0x100}), {}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rows_of(c.page), c.rows);
        EXPECT_EQ(c.page.lines().size(), c.lines);
    }
    // The plain text is the page's lines, each with its line break.
    EXPECT_EQ(mismatch_details(cut_short), mismatch_page(cut_short).text());
    EXPECT_EQ(placement_details(anchored), placement_page(anchored).text());
}

}  // namespace
