// Inputs made to fool the placement search: each must be refused with its reason, placed
// exactly, or end fast, whatever the buffer size.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <random>
#include <string_view>

#include "engine_test_support.h"
#include "placement/fill_split.h"
#include "placement/offset_vote.h"
#include "pair_source.h"
#include "placement/placement_check.h"
#include "report_text.h"
#include "transfer.h"

namespace {

using namespace ori;
using namespace ori::testing;
using Bytes = std::vector<std::uint8_t>;
using Why = UnplacedRange::Why;
using Clock = std::chrono::steady_clock;

void put(Bytes& into, std::size_t at, const Bytes& what) { std::copy(what.begin(), what.end(), into.begin() + static_cast<std::ptrdiff_t>(at)); }

Bytes flipped(Bytes b, std::initializer_list<std::size_t> at) {
    for (const std::size_t a : at) b[a] = static_cast<std::uint8_t>(b[a] ^ 0x5A);
    return b;
}

struct Outcome {
    TransferResult result;
    std::vector<BoxEvent> boxes;
};

Outcome images(const Bytes& mod, const Bytes& ori, const Bytes& tgt, std::size_t buffer = pair_buffer_size) {
    ScriptedBoxes boxes;
    Outcome r{transfer_images(image_of(mod), image_of(ori), image_of(tgt), boxes, buffer), {}};
    r.boxes = boxes.events;
    return r;
}

Outcome files(const TempDir& dir, const Bytes& mod, const Bytes& ori, const Bytes& tgt, std::size_t buffer) {
    ScriptedBoxes boxes;
    Outcome r{analyse_and_patch(dir.write(u8"car.mod", mod), dir.write(u8"car.ori", ori), dir.write(u8"other.bin", tgt),
                            boxes, buffer),
          {}};
    r.boxes = boxes.events;
    return r;
}

// Everything the user is told of a run, and a fingerprint of the bytes it would write.
std::string told(const Outcome& run) {
    const TransferResult& r = run.result;
    std::string s = "status " + std::to_string(static_cast<int>(r.status)) + "\n";
    for (const BoxEvent& b : run.boxes) s += describe(b) + "\n";
    const auto bytes = [](const ByteImage& image) {
        return std::to_string(std::hash<std::string_view>{}(
            std::string_view(reinterpret_cast<const char*>(image.data()), image.size())));
    };
    if (r.status == TransferStatus::applied) s += written_details(r.written, r.written_total) + bytes(r.patched);
    if (r.mismatch) s += mismatch_details(*r.mismatch);
    if (r.search) {
        if (r.search->found) {
            s += placement_summary(*r.search->found) + placement_details(*r.search->found) +
                 bytes(r.search->found->patched);
        }
        s += unplaced_details(*r.search);
    }
    return s;
}

bool names(const PlacementSearch& s, const UnplacedRange& range) {
    return std::find(s.unplaced.begin(), s.unplaced.end(), range) != s.unplaced.end();
}

// Fill and data told apart as the definition says, byte by byte, whatever the buffers.
TEST(PlacementSeams, FillAndDataAreSplitAlikeAtEveryBufferSize) {
    // Random data with runs of 1 to 40 bytes of a few values, some of them 15, 16 and 17 long.
    std::mt19937 rng(61);
    Bytes text;
    while (text.size() < 20000) {
        const std::size_t run = rng() % 4 == 0 ? 14 + rng() % 5 : 1 + rng() % 40;
        text.insert(text.end(), run, static_cast<std::uint8_t>(rng() % 3 == 0 ? 0xFF : rng()));
    }
    std::vector<bool> is_data(text.size());
    for (std::size_t s = 0; s < text.size();) {
        std::size_t e = s + 1;
        while (e < text.size() && text[e] == text[s]) ++e;
        for (std::size_t i = s; i < e; ++i) is_data[i] = e - s < fill_run;
        s = e;
    }
    for (const std::size_t buffer : {1u, 2u, 7u, 8u, 9u, 15u, 16u, 17u, 64u, 4096u, 1u << 20}) {
        SCOPED_TRACE("buffer " + std::to_string(buffer));
        FillSplit split;
        std::vector<bool> seen(text.size());
        std::size_t next = 0;
        for (std::size_t base = 0; base < text.size(); base += buffer) {
            const std::size_t end = std::min(text.size(), base + buffer);
            split.buffer(text.data() + base, base, end, end == text.size(), [&](std::uint64_t from, std::uint64_t to) {
                EXPECT_LE(next, from);  // ascending, each byte once
                EXPECT_LT(from, to);
                for (std::uint64_t i = from; i < to; ++i) seen[i] = true;
                next = to;
            });
        }
        EXPECT_TRUE(seen == is_data);
    }
}

// ORI and TARGET of k whole buffers and 0 to 9 bytes more: keys, samples and contexts
// that end in a last buffer shorter than a key are counted as anywhere else.
TEST(PlacementSeams, ContextsEndingInEveryBufferAreCountedExactlyOnce) {
    TempDir dir;
    for (const std::size_t buffer : {std::size_t{7}, std::size_t{8}, std::size_t{9}, std::size_t{64}, std::size_t{4096}}) {
        const std::size_t k = (6000 + buffer - 1) / buffer;
        for (std::size_t extra = 0; extra <= 9; ++extra) {
            const std::size_t n = k * buffer + extra;
            SCOPED_TRACE("buffer " + std::to_string(buffer) + ", ORI of " + std::to_string(n) + " bytes");
            // A change whose context occurs a second time, ending at ORI's last byte or just
            // before it; TARGET is ORI's end, which holds only that second copy.
            for (const std::size_t before_end : {std::size_t{0}, std::size_t{5}}) {
                Bytes ori = random_bytes(n, static_cast<std::uint32_t>(n));
                const std::size_t at = n / 3;
                put(ori, n - before_end - 33, slice(ori, at - 16, at + 17));
                const Bytes mod = flipped(ori, {at});
                std::size_t t_len = 1003;
                while (n % t_len == 0) ++t_len;
                const Bytes tgt = slice(ori, n - t_len, n);
                const Outcome got = images(mod, ori, tgt, buffer);
                ASSERT_TRUE(got.result.search.has_value());
                EXPECT_FALSE(got.result.search->found.has_value());
                EXPECT_TRUE(names(*got.result.search, UnplacedRange{at, 1, Why::twice_in_ori, UnplacedRange::Around::no_anchor}));
                const std::string want = told(images(mod, ori, tgt));
                EXPECT_EQ(told(got), want);
                EXPECT_EQ(told(files(dir, mod, ori, tgt, buffer)), want);
            }
            // A change whose context ends at ORI's last byte, found once in TARGET: placed
            // there, and no file is said to have changed.
            {
                const Bytes ori = random_bytes(n, static_cast<std::uint32_t>(n + 1));
                const std::size_t at = n - 17;
                const Bytes mod = flipped(ori, {at});
                const Bytes tgt = join({random_bytes(3000, 2), slice(ori, n - 1500, n), random_bytes(2000, 3)});
                const Outcome got = files(dir, mod, ori, tgt, buffer);
                ASSERT_TRUE(got.result.search && got.result.search->found);
                Bytes want = tgt;
                want[at - (n - 1500) + 3000] = mod[at];
                EXPECT_EQ(bytes_of(got.result.search->found->patched), want);
                EXPECT_EQ(told(got), told(images(mod, ori, tgt)));
            }
        }
    }
}

// Two ranges 50 bytes apart; the second's near surroundings are erased flash, so its
// context reaches back over the first. TARGET holds that long context in one place and the
// first range's own short context in another: the two proofs disagree, neither is used.
TEST(PlacementProofs, OverlappingContextsFoundAtTwoDistancesPlaceNeither) {
    Bytes ori = random_bytes(0x10000, 11);
    const std::size_t r2 = 0x8000, r1 = r2 - 50;
    std::fill(ori.begin() + static_cast<std::ptrdiff_t>(r2 - 32), ori.begin() + static_cast<std::ptrdiff_t>(r2 + 33),
              std::uint8_t{0xFF});
    const Bytes mod = flipped(ori, {r1, r2});
    Bytes tgt = random_bytes(0x10000, 12);
    put(tgt, 0x1000, slice(ori, r2 - 64, r2 + 65));  // implies r1 at 0x1000 + 14
    put(tgt, 0x6000, slice(ori, r1 - 16, r1 + 17));  // implies r1 at 0x6010
    for (const std::size_t buffer : {pair_buffer_size, std::size_t{9}}) {
        const Outcome got = images(mod, ori, tgt, buffer);
        ASSERT_TRUE(got.result.search.has_value());
        const PlacementSearch& s = *got.result.search;
        EXPECT_FALSE(s.found.has_value());
        EXPECT_TRUE(names(s, UnplacedRange{r1, 1, Why::conflicting, {}}));
        EXPECT_TRUE(names(s, UnplacedRange{r2, 1, Why::conflicting, {}}));
        EXPECT_NE(unplaced_details(s).find("0x007FCE, 1 byte, its surroundings were placed elsewhere for another range"),
                  std::string::npos);
    }
}

struct OffsetRow {
    const char* name;
    Bytes ori, mod, tgt;
    OffsetDoubt::Why why;
    const char* said;  // in the details
};

std::vector<OffsetRow> offset_rows() {
    std::vector<OffsetRow> rows;
    // ORI twice in TARGET, with copies of its first sample between them.
    const Bytes ori = random_bytes(0x40000, 21);
    const Bytes mod = flipped(ori, {0x12345, 0x23456});
    const Bytes sample = slice(ori, 0, 39);
    for (const std::size_t copies : {std::size_t{10}, std::size_t{65536}}) {
        Bytes tgt = ori;
        for (std::size_t i = 0; i < copies; ++i) tgt.insert(tgt.end(), sample.begin(), sample.end());
        tgt.insert(tgt.end(), ori.begin(), ori.end());
        if (copies == 10) {
            rows.push_back({"ORI twice, a sample 10 times between", ori, mod, tgt, OffsetDoubt::Why::rival,
                            "but also, nearly as well, 0x040186 bytes further on: no one offset is proven."});
        } else {
            rows.push_back({"ORI twice, a sample 65,536 times between", ori, mod, tgt, OffsetDoubt::Why::too_much,
                            "Samples of ORI occur at too many places in TARGET"});
        }
    }
    // ORI twice, the second copy unlike ORI in one byte of every window the vote samples:
    // it gets no vote, but the bytes around each change occur in both copies.
    {
        Bytes unsampled = ori;
        for (std::size_t k = 0; k < unsampled.size(); k += 4096) unsampled[k + 20] ^= 0xFF;
        rows.push_back({"ORI twice, the second unlike it only where it is sampled", ori, mod,
                        join({ori, Bytes(16, 0), unsampled}), OffsetDoubt::Why::repeated,
                        "but the ORI bytes around the change at 0x012345 occur there more than once"});
        // The same with more changed ranges than the search holds: changes spread over the
        // pair stand in for them.
        Bytes many = ori;
        for (std::size_t k = 0; k <= placement_max_ranges; ++k) many[10000 + 100 * k] ^= 0x5A;
        rows.push_back({"the same with more ranges than the search holds", ori, many,
                        join({ori, Bytes(16, 0), unsampled}), OffsetDoubt::Why::repeated,
                        "occur there more than once: no one offset is proven."});
    }
    // Erased flash with 32 KiB of data, another read with 2 % of the data changed: 99.9 %
    // of all bytes agree, only 98 % of the data. The changes patch free space.
    Bytes flash(0x100000, 0xFF);
    for (const std::size_t at : std::initializer_list<std::size_t>{0x10000u, 0x50000u, 0x90000u, 0xD0000u}) put(flash, at, random_bytes(0x2000, static_cast<std::uint32_t>(at)));
    const Bytes patched = flipped(flash, {0x30000, 0x30001, 0x30002});
    Bytes read = slice(flash, 0x8000, flash.size());
    std::mt19937 rng(5);
    for (const std::size_t at : std::initializer_list<std::size_t>{0x10000u, 0x50000u, 0x90000u, 0xD0000u}) {
        for (std::size_t i = 0; i < 0x2000 / 50; ++i) {
            const std::size_t a = at - 0x8000 + rng() % 0x2000;
            read[a] = static_cast<std::uint8_t>(read[a] + 1);
        }
    }
    rows.push_back({"erased flash agreeing on fill, not on data", flash, patched, read, OffsetDoubt::Why::weak,
                    "(fill not counted): one offset allows 1 %."});
    // 3 KiB of data at the start and 1 KiB at the end; the other read lacks the first.
    Bytes sparse(0x100000, 0xFF);
    put(sparse, 0x1000, random_bytes(0xC00, 31));
    put(sparse, 0xF0000, random_bytes(0x400, 32));
    rows.push_back({"too few data bytes in the overlap", sparse, flipped(sparse, {0x80000}),
                    slice(sparse, 0x8000, sparse.size()), OffsetDoubt::Why::little_data,
                    "in only 1024 data bytes (fill not counted): too few to prove one offset."});
    return rows;
}

TEST(PlacementProofs, OneOffsetNeedsDataAgreeingClearlyBetterThanAnyOther) {
    for (const OffsetRow& row : offset_rows()) {
        SCOPED_TRACE(row.name);
        const Outcome got = images(row.mod, row.ori, row.tgt);
        ASSERT_TRUE(got.result.search.has_value());
        const PlacementSearch& s = *got.result.search;
        EXPECT_FALSE(s.found.has_value());
        ASSERT_TRUE(s.offset_doubt.has_value());
        EXPECT_EQ(s.offset_doubt->why, row.why);
        const std::string details = unplaced_details(s);
        EXPECT_NE(details.find(row.said), std::string::npos) << details;
    }
}

// The vote driven as the search drives it: the pair's first pass (samples, and the offset
// the transfer verified measured), TARGET's votes, ORI's pass, then what waited.
struct VoteRun {
    OffsetVote::Verdict verdict;
    std::size_t compared_late = 0;
    std::vector<OffsetVote::Weighed> weighed;
};

VoteRun run_vote(const Bytes& ori, const Bytes& tgt, std::optional<std::int64_t> verified, std::size_t buffer) {
    const ByteImage mod_image = image_of(ori), ori_image = image_of(ori), target = image_of(tgt);
    ImagePair pair(mod_image, ori_image, buffer);
    OffsetVote vote(ori.size(), tgt.size(), verified);
    std::uint64_t base = 0;
    const std::uint8_t *m = nullptr, *o = nullptr;
    pair.rewind();
    while (const std::size_t n = pair.next(m, o)) {
        vote.sample(o, base, base + n);
        vote.measure(o, base, base + n, target);
        base += n;
    }
    vote.vote(target, pair.meter());
    ori_keys_pass(
        pair, [](const std::uint8_t*, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t) {},
        [&](const std::uint8_t* bytes, std::uint64_t at, std::uint64_t end) {
            vote.compare(bytes, at, end, target, pair.meter());
        });
    vote.finish(pair, target);
    return VoteRun{vote.decide(), vote.compared_late(), vote.weighed()};
}

// Where the offset the transfer verified does not lie best, the vote says exactly what it
// says without one: candidates that waited, sure to lie worse than it, are compared after
// ORI's pass as far as they were not. Where it lies best, the vote says nothing.
// ORI is four blocks, each the one before with `step` more bytes altered, so that TARGET
// holds ORI at several offsets, some better than others.
TEST(PlacementProofs, CandidatesWaitingBehindTheVerifiedOffsetChangeNoVerdict) {
    constexpr std::size_t block = 0x4000;
    const auto blocks = [](std::size_t step) {
        Bytes b = random_bytes(block, 91), all;
        std::mt19937 rng(static_cast<std::uint32_t>(step));
        for (int j = 0; j < 4; ++j) {
            all.insert(all.end(), b.begin(), b.end());
            for (std::size_t k = 0; k < step; ++k) b[rng() % block] ^= 0x10;
        }
        return all;
    };
    struct Row {
        const char* name;
        Bytes ori, tgt;
        std::int64_t verified;
        bool lies_best;   // the verified offset lies best
        bool waits;       // some candidate is compared after ORI's pass
    };
    std::vector<Row> rows;
    for (const std::size_t step : {std::size_t{40}, std::size_t{120}}) {
        const Bytes ori = blocks(step);
        // Rotated by a block: ORI lies exactly one block back, the verified place differs
        // by one block's alterations.
        rows.push_back({"rotated by a block", ori, join({slice(ori, block, ori.size()), slice(ori, 0, block)}), 0,
                        false, step == 120});
        // The second block's alterations undone in TARGET, then ORI lies best where it stands.
        Bytes nearly = ori;
        nearly[2 * block + 5] ^= 0x01;
        rows.push_back({"ORI where it stands, one byte other", ori, nearly, 0, true, false});
        // Verified one block on: the second and third blocks are there, ORI itself lies
        // better where it stands.
        rows.push_back({"verified a block on", ori, ori, static_cast<std::int64_t>(block), false, step == 120});
    }
    bool any_waited = false;
    for (const Row& row : rows) {
        for (const std::size_t buffer : {std::size_t{1000}, std::size_t{4096}, pair_buffer_size}) {
            SCOPED_TRACE(std::string(row.name) + ", buffer " + std::to_string(buffer));
            const VoteRun plain = run_vote(row.ori, row.tgt, std::nullopt, buffer);
            const VoteRun verified = run_vote(row.ori, row.tgt, row.verified, buffer);
            EXPECT_EQ(plain.compared_late, 0u);
            any_waited |= verified.compared_late > 0;
            if (row.lies_best) {
                EXPECT_FALSE(verified.verdict.offset.has_value());
                EXPECT_FALSE(verified.verdict.doubt.has_value());
                // ... where, without it, the vote's verdict is about that offset.
                ASSERT_TRUE(plain.verdict.offset || plain.verdict.doubt);
                const std::int64_t about = plain.verdict.offset ? *plain.verdict.offset : plain.verdict.doubt->offset;
                EXPECT_EQ(about, row.verified);
                continue;
            }
            // Every candidate counted as without waiting (how far past clearly worse may differ).
            ASSERT_EQ(verified.weighed.size(), plain.weighed.size());
            for (std::size_t i = 0; i < plain.weighed.size(); ++i) {
                const OffsetVote::Weighed &a = verified.weighed[i], &b = plain.weighed[i];
                SCOPED_TRACE("candidate " + std::to_string(b.offset));
                EXPECT_EQ(a.offset, b.offset);
                EXPECT_EQ(a.data, b.data);
                EXPECT_EQ(a.clearly_worse, b.clearly_worse);
                if (!b.clearly_worse) {
                    EXPECT_EQ(a.disagree, b.disagree);
                }
            }
            EXPECT_EQ(verified.verdict.offset, plain.verdict.offset);
            ASSERT_EQ(verified.verdict.doubt.has_value(), plain.verdict.doubt.has_value());
            if (plain.verdict.doubt) {
                const OffsetDoubt &a = *verified.verdict.doubt, &b = *plain.verdict.doubt;
                EXPECT_EQ(a.why, b.why);
                EXPECT_EQ(a.offset, b.offset);
                EXPECT_EQ(a.rival, b.rival);
                EXPECT_EQ(a.data, b.data);
                EXPECT_EQ(a.differ, b.differ);
            }
            if (row.waits && buffer < row.ori.size()) {  // one buffer: nothing is counted before it
                EXPECT_GT(verified.compared_late, 0u);
            }
        }
    }
    EXPECT_TRUE(any_waited);
}

// ORI is 64 KiB of data and erased flash; TARGET holds that data, then other data where ORI
// is erased, with a gap of 0xFF just where the tune patches free space. Fill that agrees
// proves nothing, but TARGET's data where ORI is blank is a difference like any other.
TEST(PlacementProofs, TargetDataWhereOriIsFillCountsAgainstAnOffset) {
    constexpr std::size_t len = 0x40000, data_len = 0x10000, at = 180000;
    Bytes ori(len, 0xFF);
    put(ori, 0, random_bytes(data_len, 81));
    Bytes mod = ori;
    for (std::size_t i = at; i < at + 40; ++i) mod[i] = static_cast<std::uint8_t>(i);
    Bytes other = random_bytes(len - data_len, 82);
    std::fill_n(other.begin() + static_cast<std::ptrdiff_t>(at - 12 - data_len), 64, std::uint8_t{0xFF});
    const Bytes tgt = join({random_bytes(4096, 83), slice(ori, 0, data_len), other});
    for (const std::size_t buffer : {pair_buffer_size, std::size_t{64}}) {
        const Outcome got = images(mod, ori, tgt, buffer);
        ASSERT_TRUE(got.result.search.has_value());
        EXPECT_FALSE(got.result.search->found.has_value());
        EXPECT_TRUE(names(*got.result.search, UnplacedRange{at, 40, Why::padding, UnplacedRange::Around::no_anchor}));
    }
}

// TARGET is ORI where it stands, with another byte at the change, and a stray copy of the
// 33 bytes around the change elsewhere: that copy is not where the change belongs, whether
// or not the rest of TARGET proves one offset.
TEST(PlacementProofs, StrayCopyOfAContextIsNotWhereTheChangeGoes) {
    const Bytes ori = random_bytes(0x40000, 71);
    const std::size_t at = 0x12345;
    const Bytes mod = flipped(ori, {at});
    const auto changed = [](Bytes b, std::size_t from, std::size_t to, std::size_t count, std::uint32_t seed) {
        std::mt19937 rng(seed);
        for (std::size_t n = 0; n < count;) {
            const std::size_t i = from + rng() % (to - from);
            if (i + 64 >= at && i <= at + 64) continue;  // the context and its flanks stay
            b[i] = static_cast<std::uint8_t>(b[i] + 1);
            ++n;
        }
        return b;
    };
    Bytes unsampled = ori;  // no sample of ORI occurs in it: nothing votes
    for (std::size_t k = 0; k < unsampled.size(); k += 4096) unsampled[k + 20] ^= 0xFF;
    struct Row {
        const char* name;
        Bytes tgt;
        std::int64_t offset;  // where ORI lies in it
    } rows[] = {
        {"TARGET is ORI", ori, 0},
        {"2 % of TARGET unlike ORI", changed(ori, 0, ori.size(), ori.size() / 50, 72), 0},
        {"ORI 4 KiB further on, unlike it in every sampled window", join({Bytes(4096, 0), unsampled}), 4096},
        {"15 % of the 2 KiB around the change unlike ORI", changed(ori, at - 1024, at + 1024, 310, 73), 0},
    };
    for (Row& row : rows) {
        SCOPED_TRACE(row.name);
        Bytes& tgt = row.tgt;
        tgt[static_cast<std::size_t>(static_cast<std::int64_t>(at) + row.offset)] ^= 0x01;
        put(tgt, 0x30000, slice(ori, at - 16, at + 17));
        const Outcome got = images(mod, ori, tgt);
        ASSERT_TRUE(got.result.search.has_value());
        EXPECT_FALSE(got.result.search->found.has_value());
        EXPECT_TRUE(names(*got.result.search, UnplacedRange{at, 1, Why::stays_in_place, {}}));
    }
    // The same with a flood of one sample after it, so that the votes are too many to
    // weigh: where ORI lies is then unknown, and the stray copy proves nothing either.
    Bytes tgt = ori;
    tgt[at] ^= 0x01;
    put(tgt, 0x30000, slice(ori, at - 16, at + 17));
    const Bytes sample = slice(ori, 0, 39);
    for (std::size_t i = 0; i < 40000; ++i) tgt.insert(tgt.end(), sample.begin(), sample.end());
    const Outcome got = images(mod, ori, tgt);
    ASSERT_TRUE(got.result.search && got.result.search->offset_doubt);
    EXPECT_FALSE(got.result.search->found.has_value());
    EXPECT_EQ(got.result.search->offset_doubt->why, OffsetDoubt::Why::too_much);
}

// Data of period 16 around one changed range of many bytes; its context differs from the
// pattern in one byte, and TARGET is the pattern alone. Every key of the context matches
// all over TARGET, so comparing each match to the end would take minutes.
struct Periodic {
    Bytes ori, mod, tgt;
};

Periodic periodic(std::size_t len, std::size_t width, std::size_t odd_at) {
    const Bytes pattern = random_bytes(16, 41);
    Periodic p;
    p.ori.resize(len);
    for (std::size_t i = 0; i < len; ++i) p.ori[i] = pattern[i % 16];
    p.tgt = p.ori;
    p.tgt.resize(len + 100, pattern[0]);  // another size: the plain transfer cannot apply
    const std::size_t start = len / 4;
    p.ori[start - 16 + odd_at] = static_cast<std::uint8_t>(p.ori[start - 16 + odd_at] ^ 0xFF);
    p.mod = p.ori;
    for (std::size_t a = start; a < start + width; a += 16) p.mod[a] = static_cast<std::uint8_t>(p.mod[a] ^ 0x5A);
    return p;
}

TEST(PlacementProofs, RepetitiveContextsEndFastAndHearStop) {
    constexpr std::size_t len = std::size_t{2} << 20, width = std::size_t{256} << 10;
    const std::size_t context_len = width - 15 + 32;
    for (const std::size_t odd_at : {context_len - 1, context_len / 2, std::size_t{0}}) {
        SCOPED_TRACE("the context differs from the pattern at its byte " + std::to_string(odd_at));
        const Periodic p = periodic(len, width, odd_at);
        const auto begun = Clock::now();
        const Outcome got = images(p.mod, p.ori, p.tgt);
        const double seconds = std::chrono::duration<double>(Clock::now() - begun).count();
        ASSERT_TRUE(got.result.search.has_value());
        EXPECT_FALSE(got.result.search->found.has_value());
        ASSERT_EQ(got.result.search->unplaced.size(), 1u);
        const Why why = got.result.search->unplaced[0].why;
        EXPECT_TRUE(why == Why::not_in_target || why == Why::too_common) << static_cast<int>(why);
        EXPECT_LT(seconds, 2.0);  // unbounded, this took minutes
    }

    // Stop in the middle of the search of a larger one: heard within 0.2 s.
    const Periodic big = periodic(std::size_t{8} << 20, 1000000, 500000);
    class StopWhileSearching : public ScriptedBoxes {
    public:
        bool progress(Stage stage, std::uint64_t, std::uint64_t) override {
            if (stage != Stage::searching || ++reports < 3) return true;
            if (!asked) asked = Clock::now();
            return false;
        }
        int reports = 0;
        std::optional<Clock::time_point> asked;
    } stopper;
    const TransferResult r = transfer_images(image_of(big.mod), image_of(big.ori), image_of(big.tgt), stopper);
    const auto heard = Clock::now();
    EXPECT_EQ(r.status, TransferStatus::cancel);
    ASSERT_TRUE(stopper.asked.has_value());
    EXPECT_LT(std::chrono::duration<double>(heard - *stopper.asked).count(), 0.2);
}

// The last check before a placement leaves the engine: the copy must be TARGET as read with
// MOD's byte at each proven place, where TARGET held ORI's, and nothing else. A copy it does
// not describe is the program's fault; a pair that reads otherwise now is a changed file.
TEST(PlacementProofs, LastCheckRefusesEveryCopyTheProofDoesNotDescribe) {
    const Bytes ori = random_bytes(5000, 51);
    const Bytes mod = flipped(ori, {1000, 1001, 3000});
    const Bytes tgt = join({random_bytes(100, 52), ori});  // ORI 100 bytes further on
    const std::vector<MovedSpan> spans{{0, 5000, 100}};
    Bytes proven = tgt;
    for (const std::size_t a : {1000u, 1001u, 3000u}) proven[a + 100] = mod[a];
    ChangeDigest digest;
    for (std::uint64_t a = 0; a < ori.size(); ++a)
        if (mod[a] != ori[a]) digest.add(Change{a, ori[a], mod[a]});

    struct Row {
        const char* name;
        Bytes target_as_read, patched, mod_now;
        std::vector<MovedSpan> spans;
        enum { holds, program_error, file_changed } expect;
    };
    Bytes elsewhere = proven, off_by_one = proven, missing = proven, other_held = tgt, mod_changed = flipped(mod, {4000});
    elsewhere[10] ^= 1;
    off_by_one[3100] = tgt[3100];
    off_by_one[3101] = mod[3000];
    missing[3100] = tgt[3100];
    other_held[1100] ^= 0x33;
    const Row rows[] = {
        {"the copy as proven", tgt, proven, mod, spans, Row::holds},
        {"a byte changed elsewhere", tgt, elsewhere, mod, spans, Row::program_error},
        {"a change one byte off", tgt, off_by_one, mod, spans, Row::program_error},
        {"a MOD byte missing", tgt, missing, mod, spans, Row::program_error},
        {"TARGET held another byte there", other_held, proven, mod, spans, Row::program_error},
        {"a change outside the spans", tgt, proven, mod, {{0, 2000, 100}}, Row::program_error},
        {"MOD changed since it was read", tgt, proven, mod_changed, spans, Row::file_changed},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        StageMeter meter(no_progress(), Stage::searching, 0);
        const PlacementCheck check(image_of(row.target_as_read), meter);
        const ByteImage mod_now = image_of(row.mod_now), ori_image = image_of(ori);
        ImagePair pair(mod_now, ori_image, 64);
        const ChangeSource changes = [&](const std::function<void(const Change&)>& visit) {
            for (std::uint64_t a = 0; a < ori.size(); ++a)
                if (row.mod_now[a] != ori[a]) visit(Change{a, ori[a], row.mod_now[a]});
        };
        const ByteImage patched = image_of(row.patched);
        const auto verify = [&] { check.verify(changes, pair, row.spans, patched, digest, meter); };
        switch (row.expect) {
            case Row::holds: EXPECT_NO_THROW(verify()); break;
            case Row::program_error: EXPECT_THROW(verify(), ProgramError); break;
            case Row::file_changed: EXPECT_THROW(verify(), FileError); break;
        }
    }
}

}  // namespace

namespace {

// ORI rewritten in place while the search reads it, then put back with its old time: the
// search must never rest a place on bytes the real ORI does not hold. Every reading of ORI
// after the search's first pass is held against that pass, so the outcome is either the one
// of an undisturbed run or ORI's "changed while being read".
TEST(PlacementProofs, OriChangedAndPutBackDuringTheSearchIsNamed) {
    TempDir dir;
    const Bytes ori = random_bytes(256 * 1024, 71);
    Bytes mod = ori;
    for (const std::size_t at : {0x9000u, 0x9001u, 0x21000u, 0x30010u}) mod[at] = static_cast<std::uint8_t>(mod[at] ^ 0x33);
    // Another version: 0x60 bytes inserted at 0x8000, as many taken from the end.
    const Bytes tgt = join({slice(ori, 0, 0x8000), random_bytes(0x60, 72), slice(ori, 0x8000, ori.size() - 0x60)});
    const auto mod_path = dir.write(u8"car.mod", mod);
    const auto ori_path = dir.write(u8"car.ori", ori);
    const auto tgt_path = dir.write(u8"other.bin", tgt);
    const auto stamp = std::filesystem::last_write_time(ori_path);

    // Rewrites ORI around the changes on the searching stage's `from`-th report, and puts
    // it back on the `to`-th.
    class Meddling : public MessageBoxes {
    public:
        Meddling(std::function<void()> change, std::function<void()> back, int from, int to)
            : change_(std::move(change)), back_(std::move(back)), from_(from), to_(to) {}
        void refuse(const Refusal&) override {}
        bool ask(const Question&) override { return true; }
        bool progress(Stage stage, std::uint64_t, std::uint64_t) override {
            if (stage != Stage::searching) return true;
            ++calls;
            if (calls == from_) change_();
            if (calls == to_) back_();
            return true;
        }
        int calls = 0;

    private:
        std::function<void()> change_, back_;
        int from_, to_;
    };
    Bytes other = ori;
    for (std::size_t a = 0x8800; a < 0x31000; ++a) other[a] = static_cast<std::uint8_t>(other[a] + 1);
    const auto put = [&](const Bytes& bytes) {
        dir.write(u8"car.ori", bytes);
        std::filesystem::last_write_time(ori_path, stamp);
    };
    // What the search concluded: where the changes go, or why not, and the bytes it would write.
    const auto concluded = [](TransferResult r) {
        TransferResult only;
        only.status = r.status;
        if (r.search) {
            only.search.emplace();
            only.search->found = std::move(r.search->found);
            only.search->unplaced = r.search->unplaced;
            only.search->offset_doubt = r.search->offset_doubt;
            only.search->offset_refused = r.search->offset_refused;
        }
        return told({std::move(only), {}});
    };
    const auto undisturbed = [&] {
        Meddling boxes([] {}, [] {}, 0, 0);
        return std::pair{concluded(analyse_and_patch(mod_path, ori_path, tgt_path, boxes, 4096)), boxes.calls};
    }();
    ASSERT_NE(undisturbed.first.find("another software version"), std::string::npos) << undisturbed.first;
    int named = 0;
    for (int from = 1; from < undisturbed.second; from += std::max(1, undisturbed.second / 12)) {
        SCOPED_TRACE(std::string("changed at report ").append(std::to_string(from)));
        Meddling boxes([&] { put(other); }, [&] { put(ori); }, from, from + 2);
        try {
            EXPECT_EQ(concluded(analyse_and_patch(mod_path, ori_path, tgt_path, boxes, 4096)), undisturbed.first);
        } catch (const FileError& e) {
            EXPECT_EQ(e.path(), ori_path) << e.what();
            ++named;
        }
        put(ori);
    }
    EXPECT_GT(named, 0);
}

}  // namespace
