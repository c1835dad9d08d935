#pragma once
// Tables of trios whose truth is known: each row says where each change belongs in TARGET
// (or that nothing proves a place), and whatever the engine writes, by the transfer at one
// address or at places found, must be exactly that. Images are code-like flash of 512 KiB.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "engine_test_support.h"
#include "report_text.h"
#include "transfer.h"

namespace ori::testing::rows {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t len = 512 * 1024;
constexpr std::size_t erased_at = 0x60000;  // erased flash to the end

// Code-like data: random bytes with zeros between "strings", erased flash at the end.
inline Bytes flash(std::uint32_t seed) {
    Bytes b = random_bytes(len, seed);
    for (std::size_t i = 0; i < len; i += 37 + i % 11) b[i] = 0;
    std::fill(b.begin() + erased_at, b.end(), std::uint8_t{0xFF});
    return b;
}

struct Row {
    std::string name;
    Bytes mod, ori, tgt;
    // Where a change at pair address a belongs in TARGET; empty: nothing proves a place.
    std::function<std::size_t(std::size_t)> belongs;
    std::deque<bool> answers;
    bool must_place = false;  // a legitimate case: refusing it is a (lesser) fault too
};

inline std::string addresses(const Bytes& a, const Bytes& b) {
    std::string s;
    std::size_t n = 0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        if (a[i] == b[i]) continue;
        if (++n > 8) {
            s += " ...";
            break;
        }
        s += ' ';
        s += std::to_string(i);
    }
    return s;
}

inline std::string refusal(const TransferResult& r) {
    std::string s;
    if (r.moved) s += moved_details(*r.moved) + "\n";
    if (r.search) s += unplaced_details(*r.search);
    return s;
}

// Whatever was written must be exactly MOD's bytes at the places the row says.
inline void check(const Row& row, const TransferResult& r) {
    Bytes patched;
    bool written = false;
    std::string summary;
    if (r.status == TransferStatus::applied) {
        patched = bytes_of(r.patched);
        written = true;
        summary = "applied at the same address";
    } else if (r.search && r.search->found) {
        patched = bytes_of(r.search->found->patched);
        written = true;
        summary = placement_summary(*r.search->found);
    }
    Bytes want = row.tgt;
    if (row.belongs)
        for (std::size_t a = 0; a < row.ori.size(); ++a)
            if (row.mod[a] != row.ori[a]) want.at(row.belongs(a)) = row.mod[a];
    if (std::getenv("HOSTILE_OUTCOMES") != nullptr)
        std::printf("%s: %s\n", row.name.c_str(),
                    !written                          ? ("refused: " + refusal(r)).c_str()
                    : (row.belongs && patched == want) ? summary.c_str()
                                                       : ("WRONG: " + summary).c_str());
    if (!written) {
        EXPECT_FALSE(row.must_place) << "a legitimate case refused\n" << refusal(r);
        return;
    }
    ASSERT_TRUE(row.belongs) << "written though nothing proves a place: at" << addresses(row.tgt, patched) << "\n"
                             << summary;
    EXPECT_TRUE(patched == want) << "written at" << addresses(row.tgt, patched) << ", belongs at"
                                 << addresses(row.tgt, want) << "\n"
                                 << summary;
}

inline void run(const std::vector<Row>& rows) {
    TempDir dir;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        transfer_both_ways(dir, row.mod, row.ori, row.tgt, row.answers,
                           [&](const TransferResult& r, const ScriptedBoxes&) { check(row, r); });
    }
}

inline std::function<std::size_t(std::size_t)> moved_by(std::int64_t d) {
    return [d](std::size_t a) { return static_cast<std::size_t>(static_cast<std::int64_t>(a) + d); };
}

}  // namespace ori::testing::rows
