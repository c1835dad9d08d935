#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>

#include "engine_test_support.h"
#include "file_io.h"
#include "report_text.h"
#include "transfer.h"

namespace {

using namespace ori;
using namespace ori::testing;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t MiB = std::size_t{1} << 20;
// The engine speaks at least this often: the bar moves, and a stop is heard soon.
constexpr std::uint64_t longest_silence = 16 * MiB;

struct Report {
    Stage stage;
    std::uint64_t done;
    std::uint64_t total;
};

// Records every word of progress, and asks to stop at the `stop_at`-th report of `stop_in`.
class Watcher : public ScriptedBoxes {
public:
    explicit Watcher(std::optional<Stage> stop_in = std::nullopt, int stop_at = 0, std::deque<bool> answers = {})
        : ScriptedBoxes(std::move(answers)), stop_in_(stop_in), stop_at_(stop_at) {}
    bool progress(Stage stage, std::uint64_t done, std::uint64_t total) override {
        reports.push_back({stage, done, total});
        if (stop_in_ != stage || seen_in_stage_++ < stop_at_) return true;
        boxes_before_stop = events.size();
        return false;
    }
    std::vector<Report> reports;
    std::size_t boxes_before_stop = 0;
    [[nodiscard]] std::vector<Stage> stages() const {
        std::vector<Stage> s;
        for (const Report& r : reports)
            if (s.empty() || s.back() != r.stage) s.push_back(r.stage);
        return s;
    }

private:
    std::optional<Stage> stop_in_;
    int stop_at_;
    int seen_in_stage_ = 0;
};

// 10 MiB and a few bytes: several read buffers, and a last one that is not full. The 4 KiB
// around the change at 5 MiB stand at 7 MiB too, so that only the unique data around them
// places that change in another version.
const Bytes& stock() {
    static const Bytes b = [] {
        Bytes s = random_bytes(10 * MiB + 3, 7);
        std::copy_n(s.begin() + static_cast<std::ptrdiff_t>(5 * MiB - 2048), 4096,
                    s.begin() + static_cast<std::ptrdiff_t>(7 * MiB));
        return s;
    }();
    return b;
}

Bytes modified() {
    Bytes mod = stock();
    for (std::size_t at : {std::size_t{0x1000}, 5 * MiB, 10 * MiB}) mod[at] ^= 0x5A;
    return mod;
}

struct Trio {
    const char* name;
    Bytes target;
    std::vector<Stage> stages;  // in the order they are reported
    TransferStatus status;
    std::deque<bool> answers = {};
    bool anchored = false;  // placed, in part by the unique data around a change
    Bytes mod = modified();
};

std::vector<Trio> trios() {
    Bytes mismatching = stock();
    mismatching[5 * MiB] ^= 0xFF;
    Bytes moved(4096, 0x11);  // ORI 4 KiB further on: sizes that fit no rule, ORI found at one offset
    moved.insert(moved.end(), stock().begin(), stock().end());
    // Another version, 0x140 bytes inserted at 3 MiB: placed, partly by the anchors (the
    // change at the very end has too little around it to be placed, so it is left out).
    Bytes inner_changes = modified();
    inner_changes[10 * MiB] = stock()[10 * MiB];
    Bytes version = join({slice(stock(), 0, 3 * MiB), random_bytes(0x140, 8), slice(stock(), 3 * MiB, stock().size())});
    Bytes doubled = stock();  // the pair at the end of a TARGET twice its size: a question first
    doubled.insert(doubled.begin(), stock().begin(), stock().end());
    return {
        {"applied", stock(), {Stage::reading_target, Stage::comparing}, TransferStatus::applied},
        {"after a question", doubled, {Stage::reading_target, Stage::comparing}, TransferStatus::applied, {true}},
        {"mismatch", mismatching, {Stage::reading_target, Stage::comparing, Stage::searching}, TransferStatus::failed},
        {"placed at an offset", moved, {Stage::reading_target, Stage::searching}, TransferStatus::failed},
        {"placed by the data around a change", version, {Stage::reading_target, Stage::searching},
         TransferStatus::failed, {}, true, inner_changes},
    };
}

// Each stage counts from 0 up to its total without going past it, speaks at least every
// `longest_silence` bytes, and ends full.
void expect_smooth_and_complete(const std::vector<Report>& reports, const std::string& name) {
    for (std::size_t i = 0; i < reports.size(); ++i) {
        const Report& r = reports[i];
        SCOPED_TRACE(name + ": report " + std::to_string(i));
        EXPECT_LE(r.done, r.total);
        const bool first_of_stage = i == 0 || reports[i - 1].stage != r.stage;
        if (first_of_stage) {
            EXPECT_EQ(r.done, 0u);
        } else {
            EXPECT_GE(r.done, reports[i - 1].done);
            EXPECT_LE(r.done - reports[i - 1].done, longest_silence);
        }
        const bool last_of_stage = i + 1 == reports.size() || reports[i + 1].stage != r.stage;
        if (last_of_stage) {
            EXPECT_EQ(r.done, r.total);
        }
    }
}

TEST(Progress, EveryStageIsReportedSmoothlyFromStartToEnd) {
    TempDir dir;
    const auto ori = dir.write("car.ori", stock());
    for (const Trio& trio : trios()) {
        SCOPED_TRACE(trio.name);
        const auto mod = dir.write("car.mod", trio.mod);
        const auto target = dir.write("target.bin", trio.target);
        Watcher watcher(std::nullopt, 0, trio.answers);
        const TransferResult r = analyse_and_patch(mod, ori, target, watcher);
        EXPECT_EQ(r.status, trio.status);
        EXPECT_EQ(watcher.stages(), trio.stages);
        if (trio.anchored) {
            EXPECT_TRUE(r.search && r.search->found && !r.search->found->anchored.empty()) << (r.search ? unplaced_details(*r.search) : std::string("no search"));
        }
        expect_smooth_and_complete(watcher.reports, trio.name);
        // The sizes of the work: TARGET for reading it, the pair for comparing.
        EXPECT_EQ(watcher.reports.front().total, trio.target.size());
        for (const Report& rep : watcher.reports) {
            if (rep.stage == Stage::comparing) {
                EXPECT_EQ(rep.total, stock().size());
            }
        }
    }
}

TEST(Progress, StopInAnyStageEndsAsCancelWithNothingShownAfter) {
    TempDir dir;
    const auto ori = dir.write("car.ori", stock());
    for (const Trio& trio : trios()) {
        const auto mod = dir.write("car.mod", trio.mod);
        const auto target = dir.write("target.bin", trio.target);
        for (const Stage stage : trio.stages) {
            for (const int at : {0, 1}) {  // as the stage begins, and once under way
                SCOPED_TRACE(std::string(trio.name) + ", stage " + std::to_string(static_cast<int>(stage)) +
                             ", report " + std::to_string(at));
                Watcher watcher(stage, at, trio.answers);
                const TransferResult r = analyse_and_patch(mod, ori, target, watcher);
                EXPECT_EQ(r.status, TransferStatus::cancel);
                EXPECT_TRUE(r.patched.empty());
                // The stop is heeded at once: nothing more is reported or shown.
                EXPECT_EQ(watcher.reports.back().stage, stage);
                EXPECT_EQ(watcher.events.size(), watcher.boxes_before_stop);
                if (at == 1) {
                    EXPECT_GT(watcher.reports.back().done, 0u);
                }

                // In memory the same, except that there is no file to read.
                if (stage == Stage::reading_target) continue;
                Watcher in_memory(stage, at, trio.answers);
                const TransferResult m =
                    transfer_images(image_of(trio.mod), image_of(stock()), image_of(trio.target), in_memory);
                EXPECT_EQ(m.status, TransferStatus::cancel);
            }
        }
    }
}

TEST(Progress, StoppedSaveLeavesNoFileAndTheEarlierOneUnchanged) {
    const Bytes bytes = random_bytes(9 * MiB, 3);
    const Bytes earlier = {1, 2, 3};
    struct Case {
        const char* name;
        bool earlier_file;
        int stop_at;  // -1: never
    };
    for (const Case& c : {Case{"new, stopped at once", false, 0}, Case{"new, stopped under way", false, 1},
                          Case{"replacing, stopped under way", true, 2}, Case{"replacing, not stopped", true, -1}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto out = dir.path() / u8"car_patched.mod";
        if (c.earlier_file) dir.write(out.filename(), earlier);
        Watcher watcher(c.stop_at < 0 ? std::nullopt : std::optional<Stage>(Stage::writing), c.stop_at);
        const bool saved = save_bytes(out, bytes, watcher);
        EXPECT_EQ(saved, c.stop_at < 0);
        if (saved) {
            EXPECT_EQ(read_file(out), bytes);
            expect_smooth_and_complete(watcher.reports, c.name);
        } else if (c.earlier_file) {
            EXPECT_EQ(read_file(out), earlier);
        }
        // No temporary is left either way.
        EXPECT_EQ(names_in(dir.path()).size(), saved || c.earlier_file ? 1u : 0u);
    }
}

}  // namespace
