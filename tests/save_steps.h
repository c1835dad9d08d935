#pragma once
// For the tests of the save's last steps: a hook that acts at one of them, and a trio whose
// files all differ from each other and from the output.

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <vector>

#include "engine_test_support.h"
#include "system_faults.h"
#include "transfer.h"

namespace ori::testing {

// Runs `act` the `n`-th time (from 1) the file code makes `call` once the output's bytes are
// flushed: the save's last steps, one by one. `named` makes the save write a named temporary.
class AtLastStep {
public:
    AtLastStep(sys::Call call, int n, bool named, std::function<void()> act) {
        sys::set_fault_injector([=, flushed = false, seen = 0](sys::Call c) mutable {
            if (named && c == sys::Call::unnamed) return sys::Fault{EOPNOTSUPP};
            if (c == sys::Call::flush) flushed = true;
            if (flushed && c == call && ++seen == n) act();
            return sys::Fault{};
        });
    }
    AtLastStep(const AtLastStep&) = delete;
    AtLastStep& operator=(const AtLastStep&) = delete;
    ~AtLastStep() { sys::set_fault_injector({}); }
};

// A trio whose output differs from each of its inputs, so that every file's bytes are known
// apart: TARGET differs from ORI at a place MOD leaves alone.
struct DistinctTrio {
    TempDir dir;
    std::vector<std::uint8_t> ori = random_bytes(200000, 11), mod = ori, tgt = ori;
    std::filesystem::path mod_path, ori_path, tgt_path, out;
    DistinctTrio() {
        mod[1000] ^= 0x5A;
        mod[150000] ^= 0xA5;
        tgt[90000] ^= 0x33;
        mod_path = dir.write(u8"car.mod", mod);
        ori_path = dir.write(u8"car.ori", ori);
        tgt_path = dir.write(u8"other.bin", tgt);
        out = dir.path() / u8"other_patched.mod";
    }
    [[nodiscard]] std::vector<std::uint8_t> patched() const {
        std::vector<std::uint8_t> b = tgt;
        b[1000] = mod[1000];
        b[150000] = mod[150000];
        return b;
    }
    [[nodiscard]] TransferResult transfer() const {
        ScriptedBoxes boxes;
        TransferResult r = analyse_and_patch(mod_path, ori_path, tgt_path, boxes, 4096);
        EXPECT_EQ(r.status, TransferStatus::applied);
        return r;
    }
};

}  // namespace ori::testing
