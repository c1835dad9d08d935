// Random trios checked against a plain byte-by-byte reference of the transfer rules.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "engine_test_support.h"
#include "surroundings_rule.h"
#include "fmt_hex.h"
#include "transfer.h"

namespace {

using namespace ori;
using namespace ori::testing;
using Bytes = std::vector<std::uint8_t>;

struct Expected {
    TransferStatus status = TransferStatus::failed;
    std::vector<BoxEvent> boxes;  // each refusal and question, with its numbers
    Bytes patched;
    std::uint64_t count = 0;
    // When TARGET lacks an ORI byte: what it holds at every change, and the runs of disagreement.
    bool mismatch = false;
    // Every change of a mismatching trio falls into exactly one of these three counts, so their
    // sum is the number of changed bytes.
    std::uint64_t agree = 0, already_mod = 0, other = 0;
    std::vector<ChangeRange> disagreeing;  // all of them, with pair address, TARGET address, length and kind
    std::vector<ChangeRange> written;      // applied: all runs of consecutive changed addresses
    std::optional<MovedVerdict> moved;     // TARGET holds every ORI byte, but the data moved
};

// Appends `addr` to the last run when it continues it with the same kind, else starts a run.
void extend(std::vector<ChangeRange>& runs, std::uint64_t addr, std::int64_t offset, ChangeRange::Kind kind) {
    // The offset is the same for a whole trio, so neighbours in the pair are neighbours in TARGET
    // too and one address test is enough. Changes of one kind at 5, 6 and 8 give a run at 5 of
    // length 2 and a run at 8 of length 1.
    if (!runs.empty() && runs.back().kind == kind && runs.back().pair_addr + runs.back().length == addr) {
        ++runs.back().length;
        return;
    }
    // The sum is taken signed because the offset is negative when the pair is larger than TARGET:
    // pair address 40 with offset -32 gives TARGET address 8.
    runs.push_back({addr, static_cast<std::uint64_t>(static_cast<std::int64_t>(addr) + offset), 1, kind, std::nullopt});
}

Expected reference(const Bytes& mod, const Bytes& ori, const Bytes& tgt, std::deque<bool> answers) {
    Expected e;
    if (mod.size() != ori.size()) {
        e.boxes.push_back(size_mismatch_box(mod.size(), ori.size()));
        return e;
    }
    const auto n = static_cast<std::int64_t>(mod.size());
    const auto t = static_cast<std::int64_t>(tgt.size());
    std::int64_t offset = 0;
    std::int64_t cut = -1;
    if (t == n) {
    } else if (n > 0 && t > n && t % n == 0) {
        e.boxes.push_back(smaller_pair_box(static_cast<std::uint64_t>(t - n)));
        if (!answers.front()) return e.status = TransferStatus::cancel, e;
        offset = t - n;
    } else if (t > 0 && n > t && n % t == 0) {
        e.boxes.push_back(larger_pair_box(static_cast<std::uint64_t>(n - t)));
        if (!answers.front()) return e.status = TransferStatus::cancel, e;
        offset = -(n - t);
        cut = n - t;
    } else {
        e.boxes.push_back(unsupported_sizes_box(mod.size(), tgt.size()));
        return e;
    }
    std::vector<Change> diffs;
    for (std::int64_t a = 0; a < n; ++a) {
        const auto i = static_cast<std::size_t>(a);
        if (mod[i] != ori[i]) diffs.push_back({static_cast<std::uint64_t>(a), ori[i], mod[i]});
    }
    for (const Change& c : diffs) {
        const auto addr = static_cast<std::int64_t>(c.addr);
        if (addr < cut) {
            e.boxes.push_back(outside_end_box(mod.size(), tgt.size(), c.addr, static_cast<std::uint64_t>(cut)));
            return e;
        }
        const std::int64_t tgt_addr = addr + offset;
        if (tgt_addr < 0 || tgt_addr >= t || tgt[static_cast<std::size_t>(tgt_addr)] != c.ori_val) e.mismatch = true;
    }
    if (e.mismatch) {
        for (const Change& c : diffs) {
            const std::uint8_t held = tgt[static_cast<std::size_t>(static_cast<std::int64_t>(c.addr) + offset)];
            if (held == c.ori_val) {
                ++e.agree;
            } else if (held == c.new_val) {
                ++e.already_mod;
                extend(e.disagreeing, c.addr, offset, ChangeRange::Kind::already_mod);
            } else {
                ++e.other;
                extend(e.disagreeing, c.addr, offset, ChangeRange::Kind::other);
            }
        }
        return e;
    }
    const auto lo = static_cast<std::uint64_t>(std::max<std::int64_t>(0, cut));
    const auto hi = static_cast<std::uint64_t>(std::min(n, t - offset));
    e.moved = moved_surroundings(mod, ori, tgt, offset, lo, hi);
    if (e.moved) return e;
    for (const Change& c : diffs) extend(e.written, c.addr, offset, ChangeRange::Kind::written);
    e.patched = tgt;
    for (const Change& c : diffs) e.patched[static_cast<std::size_t>(static_cast<std::int64_t>(c.addr) + offset)] = c.new_val;
    e.status = TransferStatus::applied;
    e.count = diffs.size();
    return e;
}

// All draws come from one generator, so a trio depends on every draw before it. Adding, removing
// or reordering a call changes all later trials, and with them the outcome counts checked at the
// end.
class TrioMaker {
public:
    explicit TrioMaker(std::uint32_t seed) : rng_(seed) {}

    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }

    Bytes random_bytes(std::size_t n) {
        Bytes b(n);
        for (auto& x : b) x = static_cast<std::uint8_t>(pick(0, 255));
        return b;
    }
    // Small images, and ones that cross the engine's internal chunk and block edges.
    std::size_t size() { return chance(0.6) ? static_cast<std::size_t>(pick(0, 130)) : static_cast<std::size_t>(pick(4000, 9000)); }

    // MOD from ORI: a few short runs (an edited map) or most bytes, within [from, len).
    Bytes modify(const Bytes& ori, std::size_t from) {
        Bytes mod = ori;
        // With a span of 0, pick() below would be asked for a range from 0 to -1, which the
        // distribution does not allow.
        if (ori.size() <= from) return mod;
        const std::size_t span = ori.size() - from;
        if (chance(0.3)) {
            for (std::size_t i = from; i < ori.size(); ++i)
                if (chance(0.9)) mod[i] = static_cast<std::uint8_t>(ori[i] ^ pick(1, 255));
        } else {
            const int runs = pick(0, 6);
            for (int r = 0; r < runs; ++r) {
                const std::size_t at = from + static_cast<std::size_t>(pick(0, static_cast<int>(span) - 1));
                const std::size_t len = static_cast<std::size_t>(pick(1, 12));
                // Each value is the ORI byte with a nonzero mask, so it always differs from ORI.
                // Where runs overlap, the byte is made from ori again, so two runs cannot cancel
                // each other out.
                for (std::size_t i = at; i < std::min(ori.size(), at + len); ++i)
                    mod[i] = static_cast<std::uint8_t>(ori[i] ^ pick(1, 255));
            }
        }
        return mod;
    }

    // TARGET's view of the pair: ORI, altered at unchanged places and sometimes at a changed one.
    Bytes stock_like(const Bytes& ori, const Bytes& mod) {
        Bytes t = ori;
        for (int k = pick(0, 4); k > 0 && !t.empty(); --k) {
            const auto i = static_cast<std::size_t>(pick(0, static_cast<int>(t.size()) - 1));
            // Bytes the pair changes are skipped, so this step alone never causes a mismatch. A
            // place drawn twice gets its old value back.
            if (mod[i] == ori[i]) t[i] = static_cast<std::uint8_t>(t[i] ^ 0x5A);
        }
        // Here the place may be a changed byte, and then TARGET no longer holds the ORI byte
        // there. Adding 1 always alters the byte, as 255 wraps to 0.
        if (chance(0.25) && !t.empty()) {
            const auto i = static_cast<std::size_t>(pick(0, static_cast<int>(t.size()) - 1));
            t[i] = static_cast<std::uint8_t>(t[i] + 1);
        }
        return t;
    }

private:
    std::mt19937 rng_;
};

TEST(TransferProperty, MatchesPlainReferenceOnRandomTrios) {
    TrioMaker make(20261214);
    std::map<TransferStatus, int> seen;
    int mismatches = 0, moved = 0, elsewhere = 0;
    for (int trial = 0; trial < 4000; ++trial) {
        Bytes mod, ori, tgt;
        const int relation = make.pick(0, 7);
        if (relation == 0) {  // same size
            ori = make.random_bytes(make.size());
            mod = make.modify(ori, 0);
            tgt = make.stock_like(ori, mod);
        } else if (relation == 1) {  // TARGET a whole multiple of the pair
            ori = make.random_bytes(std::max<std::size_t>(1, make.size() / 3));
            mod = make.modify(ori, 0);
            tgt = make.random_bytes(ori.size() * static_cast<std::size_t>(make.pick(1, 3)));
            const Bytes end = make.stock_like(ori, mod);
            tgt.insert(tgt.end(), end.begin(), end.end());
        } else if (relation == 2) {  // pair a whole multiple of TARGET
            const std::size_t t = std::max<std::size_t>(1, make.size() / 3);
            const std::size_t n = t * static_cast<std::size_t>(make.pick(2, 4));
            ori = make.random_bytes(n);
            mod = make.modify(ori, make.chance(0.5) ? n - t : 0);
            const Bytes view = make.stock_like(ori, mod);
            tgt.assign(view.end() - static_cast<std::ptrdiff_t>(t), view.end());
        } else if (relation == 5) {  // another version: bytes inserted, the ORI byte at each change by chance
            ori = make.random_bytes(make.size());
            mod = make.modify(ori, 0);
            const auto at = static_cast<std::size_t>(make.pick(0, static_cast<int>(ori.size())));
            tgt = ori;
            const Bytes inserted = make.random_bytes(static_cast<std::size_t>(make.pick(1, 40)));
            tgt.insert(tgt.begin() + static_cast<std::ptrdiff_t>(at), inserted.begin(), inserted.end());
            tgt.resize(ori.size());
            for (std::size_t i = 0; i < ori.size(); ++i)
                if (mod[i] != ori[i] && make.chance(0.9)) tgt[i] = ori[i];
        } else if (relation == 6) {  // the bytes around a change moved on their own, a little
            ori = make.random_bytes(static_cast<std::size_t>(make.pick(2000, 9000)));
            mod = make.modify(ori, 0);
            tgt = ori;
            std::vector<std::size_t> changed;
            for (std::size_t i = 0; i < ori.size(); ++i)
                if (mod[i] != ori[i]) changed.push_back(i);
            if (!changed.empty()) {
                const std::size_t c = changed[static_cast<std::size_t>(make.pick(0, static_cast<int>(changed.size()) - 1))];
                const auto half = static_cast<std::size_t>(make.pick(20, 120));
                const auto k = static_cast<std::size_t>(make.pick(1, 40));
                const std::size_t from = c - std::min(c, half), to = std::min(ori.size(), c + half);
                for (std::size_t i = from; i < to && i + k < tgt.size(); ++i) tgt[i + k] = ori[i];
            }
            for (std::size_t i = 0; i < ori.size(); ++i)
                if (mod[i] != ori[i] && make.chance(0.9)) tgt[i] = ori[i];
        } else if (relation == 3) {  // pair of two lengths
            ori = make.random_bytes(make.size());
            mod = make.random_bytes(ori.size() + static_cast<std::size_t>(make.pick(1, 3)));
            tgt = make.random_bytes(make.size());
        } else {  // any lengths at all
            ori = make.random_bytes(make.size());
            mod = make.modify(ori, 0);
            tgt = make.random_bytes(make.size());
        }
        const std::deque<bool> answers{make.chance(0.8)};

        SCOPED_TRACE(::testing::Message() << "trial " << trial << " sizes " << mod.size() << "/" << ori.size() << "/"
                                          << tgt.size());
        Expected want = reference(mod, ori, tgt, answers);
        ScriptedBoxes boxes(answers);
        const TransferResult got = transfer_images(image_of(mod), image_of(ori), image_of(tgt), boxes, test_buffer());

        ASSERT_EQ(got.status, want.status);
        ++seen[got.status];
        ASSERT_EQ(boxes.events, want.boxes);
        // A refusal is in the result as it was told, and only a refusal.
        const bool refused = !want.boxes.empty() && want.boxes.back().kind == BoxEvent::Kind::error;
        EXPECT_EQ(got.refusal.has_value(), refused);
        if (refused && got.refusal) {
            EXPECT_EQ(*got.refusal, want.boxes.back().refusal);
        }
        if (want.status == TransferStatus::applied) {
            ASSERT_EQ(bytes_of(got.patched), want.patched);
            ASSERT_EQ(got.count, want.count);
            EXPECT_EQ(got.written_total, want.written.size());
            want.written.resize(std::min(want.written.size(), kept_ranges));
            EXPECT_EQ(got.written, want.written);
        }
        ASSERT_EQ(got.moved.has_value(), want.moved.has_value());
        if (want.moved) {
            EXPECT_EQ(got.moved->pair_addr, want.moved->pair_addr);
            EXPECT_EQ(got.moved->elsewhere, want.moved->elsewhere);
            EXPECT_EQ(got.moved->shifted, want.moved->shifted);
            ++moved;
            elsewhere += want.moved->elsewhere.has_value();
        }
        ASSERT_EQ(got.mismatch.has_value(), want.mismatch);
        if (want.mismatch) {
            EXPECT_EQ(got.mismatch->agree, want.agree);
            EXPECT_EQ(got.mismatch->already_mod, want.already_mod);
            EXPECT_EQ(got.mismatch->other, want.other);
            EXPECT_EQ(got.mismatch->total_ranges, want.disagreeing.size());
            ASSERT_EQ(got.mismatch->ranges.size(), std::min(want.disagreeing.size(), kept_ranges));
            for (std::size_t i = 0; i < got.mismatch->ranges.size(); ++i) {
                ChangeRange r = got.mismatch->ranges[i];
                r.shift.reset();  // the shift search has tests of its own
                EXPECT_EQ(r, want.disagreeing[i]) << "range " << i;
            }
            ++mismatches;
        }
    }
    // The trios must exercise every outcome, or the comparison above proves little.
    EXPECT_GT(seen[TransferStatus::applied], 500);
    EXPECT_GT(seen[TransferStatus::failed], 500);
    EXPECT_GT(seen[TransferStatus::cancel], 100);
    EXPECT_GT(mismatches, 100);
    EXPECT_GT(moved, 20);
    EXPECT_GT(elsewhere, 5) << moved;
}

}  // namespace
