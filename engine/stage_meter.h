#pragma once

#include <algorithm>
#include <cstdint>

#include "progress.h"

namespace ori {

// Thrown through the engine's loops when the user asks to stop; the engine's entry points
// turn it into a cancelled result, so it never reaches a caller.
struct Stopped {};

// One stage's bytes, counted as the work goes and passed on to Progress.
class StageMeter {
public:
    StageMeter(Progress& progress, Stage stage, std::uint64_t total)
        : progress_(progress), stage_(stage), total_(total) {
        report();
    }
    StageMeter(const StageMeter&) = delete;
    StageMeter& operator=(const StageMeter&) = delete;

    void add(std::uint64_t n) {
        done_ += n;
        report();
    }
    // The stage is over, whether or not the work took all the bytes planned.
    void finish() {
        done_ = total_ = std::max(done_, total_);
        report();
    }

private:
    void report() {
        // A plan that fell short shows a full bar rather than one past its end.
        total_ = std::max(total_, done_);
        if (!progress_.progress(stage_, done_, total_)) throw Stopped{};
    }

    Progress& progress_;
    Stage stage_;
    std::uint64_t total_;
    std::uint64_t done_ = 0;
};

}  // namespace ori
