// The transfer at one address writes only where TARGET holds ORI's surroundings of each
// change: a byte that matches by chance in another software version is no proof.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "engine_test_support.h"
#include "report_text.h"
#include "transfer.h"

namespace {

using namespace ori;
using namespace ori::testing;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t len = 256 * 1024;
constexpr std::size_t at = 0x10000;  // the change

// Data like a library's: random bytes with runs of zeros between "strings".
Bytes stock(std::int64_t same_as_before) {
    Bytes b = random_bytes(len, 21);
    for (std::size_t i = 0; i < len; i += 37 + i % 11) b[i] = 0;
    // The byte at the change equals the one `same_as_before` bytes earlier, so that a TARGET
    // whose data moved that far holds the ORI byte at the change by chance.
    if (same_as_before != 0) b[at] = b[static_cast<std::size_t>(static_cast<std::int64_t>(at) - same_as_before)];
    return b;
}

Bytes changed(Bytes ori) {
    ori.at(at) = static_cast<std::uint8_t>(ori.at(at) ^ 0x5A);
    return ori;
}

// ORI with `n` random bytes inserted at `from` and as many taken out at `to`: another version.
Bytes moved_between(const Bytes& ori, std::size_t from, std::size_t to, std::size_t n) {
    return join({slice(ori, 0, from), random_bytes(n, 22), slice(ori, from, to), slice(ori, to + n, ori.size())});
}

struct Case {
    const char* name;
    std::int64_t same_as_before;
    std::function<Bytes(const Bytes&)> target;
    std::deque<bool> answers;
    // Expected: applied, or failed with the surroundings named (and where they lie, if so);
    // a placement at this shift, or none.
    bool applied;
    std::optional<std::int64_t> elsewhere;
    std::optional<std::int64_t> placed_at;
};

std::vector<Case> cases() {
    return {
        {"another version whose data moved 32 bytes, the ORI byte at the change by chance", 32,
         [](const Bytes& o) { return moved_between(o, 0x8000, 0x30000, 32); }, {}, false, std::nullopt, 32},
        {"the same at the end of a TARGET twice the pair's size", 32,
         [](const Bytes& o) { return join({random_bytes(len, 23), moved_between(o, 0x8000, 0x30000, 32)}); }, {true},
         false, std::nullopt, 32},
        {"300 bytes around the change moved 40 bytes on their own", 40,
         [](const Bytes& o) {
             Bytes t = o;
             std::copy(o.begin() + at - 150, o.begin() + at + 150, t.begin() + at - 110);
             return t;
         },
         {}, false, 40, 40},
        {"a customer's own changes 300 bytes away", 0,
         [](const Bytes& o) {
             Bytes t = o;
             for (std::size_t i = at + 300; i < at + 500; ++i) t[i] = static_cast<std::uint8_t>(t[i] + 1);
             return t;
         },
         {}, true, std::nullopt, std::nullopt},
        {"a customer's own change right next to it, its surroundings nowhere else", 0,
         [](const Bytes& o) {
             Bytes t = o;
             for (std::size_t i = at + 3; i < at + 7; ++i) t[i] = static_cast<std::uint8_t>(t[i] + 1);
             return t;
         },
         {}, true, std::nullopt, std::nullopt},
    };
}

TEST(Surroundings, TheTransferAtOneAddressWantsOrisSurroundingsOfEachChange) {
    TempDir dir;
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const Bytes ori = stock(c.same_as_before);
        const Bytes mod = changed(ori);
        const Bytes tgt = c.target(ori);
        const std::size_t own = tgt.size() - len + at;  // where the transfer would write
        ASSERT_EQ(tgt[own], ori[at]);                   // the byte check alone would pass
        transfer_both_ways(dir, mod, ori, tgt, c.answers, [&](const TransferResult& r, const ScriptedBoxes&) {
            if (c.applied) {
                ASSERT_EQ(r.status, TransferStatus::applied);
                EXPECT_EQ(r.patched[own], mod[at]);
                return;
            }
            ASSERT_EQ(r.status, TransferStatus::failed);
            ASSERT_TRUE(r.moved.has_value());
            EXPECT_EQ(r.moved->pair_addr, at);
            EXPECT_EQ(r.moved->elsewhere, c.elsewhere);
            if (!c.elsewhere) {
                EXPECT_LT(4 * r.moved->agree, 3 * r.moved->compared);
            }
            EXPECT_NE(moved_details(*r.moved).find("another software version"), std::string::npos);
            ASSERT_TRUE(r.search.has_value());
            if (!c.placed_at) {
                EXPECT_FALSE(r.search->found.has_value());
                return;
            }
            ASSERT_TRUE(r.search->found.has_value());
            const Placement& p = *r.search->found;
            ASSERT_EQ(p.count, 1u);
            const auto to = static_cast<std::size_t>(static_cast<std::int64_t>(own) + *c.placed_at);
            EXPECT_EQ(p.patched[to], mod[at]);
            Bytes want = tgt;
            want[to] = mod[at];
            EXPECT_TRUE(bytes_of(p.patched) == want);
        });
    }
}

}  // namespace
