#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>

#include "engine_test_support.h"
#include "fmt_hex.h"
#include "system_faults.h"
#include "transfer.h"

namespace {

using namespace ori;
using namespace ori::testing;
using Bytes = std::vector<std::uint8_t>;
using Kind = BoxEvent::Kind;

// Neighbouring bytes differ by 7 and the sequence repeats every 256 bytes. Another seed shifts
// every byte by a multiple of 31, so images of different seeds differ at each address. pattern(16)
// starts 3, 10, 17, and with seed 1 it starts 34, 41, 48.
Bytes pattern(std::size_t n, std::uint8_t seed = 0) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3 + seed * 31);
    return b;
}

// Works on its own copy of b, so the caller's image stays as it was. An address outside the image
// makes at() throw rather than write past the end.
Bytes with(Bytes b, const std::map<std::size_t, std::uint8_t>& edits) {
    for (const auto& [addr, value] : edits) b.at(addr) = value;
    return b;
}

Bytes concat(const Bytes& a, const Bytes& b) {
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// n must not exceed the size of b, or the start iterator would lie before the beginning.
Bytes tail(const Bytes& b, std::size_t n) { return {b.end() - static_cast<std::ptrdiff_t>(n), b.end()}; }


// One row of the table. events is the complete list of boxes in order, so an empty list means that
// nothing may be shown. answers needs an entry for each question the row expects.
struct Case {
    const char* name;
    Bytes mod, ori, tgt;
    std::deque<bool> answers;
    TransferStatus status;
    std::vector<BoxEvent> events;
    Bytes patched;  // checked when applied
    std::uint64_t count = 0;
};

std::vector<Case> cases() {
    const Bytes ori16 = pattern(16);
    const Bytes mod16 = with(ori16, {{3, 0xAA}, {10, 0xBB}});
    const Bytes ori32 = pattern(32);
    const Bytes ori48 = pattern(48);
    return {
        {"identical pair gives an untouched copy", ori16, ori16, pattern(16, 5), {}, TransferStatus::applied, {},
         pattern(16, 5), 0},
        {"target may differ from ori away from the changes", mod16, ori16, with(ori16, {{0, 0x11}, {15, 0x22}}), {},
         TransferStatus::applied, {}, with(ori16, {{0, 0x11}, {15, 0x22}, {3, 0xAA}, {10, 0xBB}}), 2},
        {"target not holding the ori byte at the last change fails silently", mod16, ori16,
         with(ori16, {{10, 0x99}}), {}, TransferStatus::failed, {}, {}, 0},
        {"pair size test comes first, before any question", mod16, pattern(17), pattern(32), {},
         TransferStatus::failed,
         {size_mismatch_box(16, 17)}, {}, 0},
        {"pair size test before the unsupported-size test", pattern(5), pattern(4), pattern(7), {},
         TransferStatus::failed,
         {size_mismatch_box(5, 4)}, {}, 0},
        {"target three times the pair takes the changes in its last third", mod16, ori16,
         concat(pattern(32, 9), ori16), {true}, TransferStatus::applied, {smaller_pair_box(0x20)},
         concat(pattern(32, 9), mod16), 2},
        {"declining the smaller-pair question cancels", mod16, ori16, concat(pattern(16, 9), ori16), {false},
         TransferStatus::cancel, {smaller_pair_box(0x10)}, {}, 0},
        {"larger pair lands its changes below the cut into target", with(ori32, {{16, 0x01}, {31, 0x02}}), ori32,
         with(tail(ori32, 16), {{7, 0x77}}), {true}, TransferStatus::applied, {larger_pair_box(0x10)},
         with(tail(ori32, 16), {{7, 0x77}, {0, 0x01}, {15, 0x02}}), 2},
        {"lowest change below the cut is named even when a later one mismatches",
         with(ori48, {{5, 0xE1}, {9, 0xE2}, {40, 0xE3}}), ori48, with(tail(ori48, 16), {{8, 0x00}}), {true},
         TransferStatus::failed,
         {larger_pair_box(0x20), outside_end_box(48, 16, 0x05, 0x20)},
         {}, 0},
        {"declining the larger-pair question cancels", with(ori32, {{2, 0x01}}), ori32, tail(ori32, 16), {false},
         TransferStatus::cancel, {larger_pair_box(0x10)}, {}, 0},
        {"target one and a half times the pair is refused", mod16, ori16, pattern(24), {}, TransferStatus::failed,
         {unsupported_sizes_box(16, 24)}, {}, 0},
        {"pair one and a half times the target is refused", pattern(24), pattern(24), pattern(16), {},
         TransferStatus::failed,
         {unsupported_sizes_box(24, 16)},
         {}, 0},
        {"three empty files give an empty copy", {}, {}, {}, {}, TransferStatus::applied, {}, {}, 0},
        {"empty pair with a non-empty target is refused", {}, {}, pattern(16), {}, TransferStatus::failed,
         {unsupported_sizes_box(0, 16)},
         {}, 0},
        {"non-empty pair with an empty target is refused", mod16, ori16, {}, {}, TransferStatus::failed,
         {unsupported_sizes_box(16, 0)},
         {}, 0},
    };
}

TEST(Transfer, OutcomesMessagesAndPatchedBytes) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        ScriptedBoxes boxes(c.answers);
        const ByteImage mod = image_of(c.mod);
        const ByteImage ori = image_of(c.ori);
        const TransferResult r = transfer_images(mod, ori, image_of(c.tgt), boxes, test_buffer());

        EXPECT_EQ(r.status, c.status);
        // Compares kind, title and full text of every box, so a change of wording in the engine
        // has to be made in the table as well.
        EXPECT_EQ(boxes.events, c.events);
        EXPECT_FALSE(boxes.unscripted_question);
        if (c.status == TransferStatus::applied) {
            EXPECT_EQ(bytes_of(r.patched), c.patched);
            EXPECT_EQ(r.count, c.count);
        } else {
            // The copy never leaves the engine unless every change was verified.
            EXPECT_TRUE(r.patched.empty());
        }
    }
}

// The sizes tuners actually meet: a 2 MiB pair against a 4 MiB TARGET and back.
TEST(Transfer, TwoAndFourMebibyteImagesLineUpAtTheEnd) {
    constexpr std::size_t two = 2097152;
    const Bytes ori2 = pattern(two, 1);
    const Bytes mod2 = with(ori2, {{0, 0x5A}, {100000, 0x5B}, {two - 1, 0x5C}});
    const Bytes tgt4 = concat(pattern(two, 2), ori2);
    {
        ScriptedBoxes boxes({true});
        const TransferResult r = transfer_images(image_of(mod2), image_of(ori2), image_of(tgt4), boxes, test_buffer());
        ASSERT_EQ(r.status, TransferStatus::applied);
        EXPECT_EQ(boxes.events, std::vector<BoxEvent>{smaller_pair_box(0x200000)});
        EXPECT_EQ(r.count, 3u);
        EXPECT_EQ(bytes_of(r.patched), with(tgt4, {{two, 0x5A}, {two + 100000, 0x5B}, {2 * two - 1, 0x5C}}));
    }

    const Bytes ori4 = pattern(2 * two, 3);
    {
        ScriptedBoxes boxes({true});
        const Bytes mod4 = with(ori4, {{two, 0x11}, {2 * two - 1, 0x12}});
        const TransferResult r = transfer_images(image_of(mod4), image_of(ori4), image_of(tail(ori4, two)), boxes, test_buffer());
        ASSERT_EQ(r.status, TransferStatus::applied);
        EXPECT_EQ(boxes.events, std::vector<BoxEvent>{larger_pair_box(0x200000)});
        EXPECT_EQ(bytes_of(r.patched), with(tail(ori4, two), {{0, 0x11}, {two - 1, 0x12}}));
    }
    {
        ScriptedBoxes boxes({true});
        const Bytes mod4 = with(ori4, {{1000, 0x21}, {two - 1, 0x22}, {3000000, 0x23}});
        const Bytes tgt = with(tail(ori4, two), {{3000000 - two, 0x00}});
        const TransferResult r = transfer_images(image_of(mod4), image_of(ori4), image_of(tgt), boxes, test_buffer());
        EXPECT_EQ(r.status, TransferStatus::failed);
        EXPECT_EQ(boxes.events,
                  (std::vector<BoxEvent>{larger_pair_box(0x200000), outside_end_box(2 * two, two, 0x3E8, 0x200000)}));
    }
}

TEST(Transfer, ReadsThreeFilesAndLeavesThemUntouched) {
    TempDir dir;
    const Bytes ori = pattern(10000, 4);
    // The changes take the first and the last byte and both sides of address 4096. The edit of
    // TARGET at 500 lies away from them and has to survive in the patched copy.
    const Bytes mod = with(ori, {{0, 0xF0}, {4095, 0xF1}, {4096, 0xF2}, {9999, 0xF3}});
    const Bytes tgt = with(ori, {{500, 0x42}});
    const auto mod_path = dir.write("car.mod", mod);
    const auto ori_path = dir.write("car.ori", ori);
    const auto tgt_path = dir.write("other.bin", tgt);

    ScriptedBoxes boxes;
    const TransferResult r = analyse_and_patch(mod_path, ori_path, tgt_path, boxes, test_buffer());
    ASSERT_EQ(r.status, TransferStatus::applied);
    EXPECT_EQ(r.count, 4u);
    EXPECT_EQ(bytes_of(r.patched), with(tgt, {{0, 0xF0}, {4095, 0xF1}, {4096, 0xF2}, {9999, 0xF3}}));
    EXPECT_EQ(read_file(mod_path), mod);
    EXPECT_EQ(read_file(ori_path), ori);
    EXPECT_EQ(read_file(tgt_path), tgt);
    EXPECT_TRUE(boxes.events.empty());
    // Each input's fingerprint covers all of it, whatever the buffers: the save compares
    // the whole file with what was read.
    ASSERT_EQ(r.inputs.size(), 3u);
    for (const InputRecord& input : r.inputs) EXPECT_EQ(input.digested, input.state.size) << utf8(input.path);
}

TEST(Transfer, UnreadableInputThrowsWithItsPathAndShowsNothing) {
    TempDir dir;
    const auto present = dir.write("car.ori", pattern(64));
    const auto missing = dir.path() / "gone.bin";
    // Each role is missing once while the other two share the one present file. The exception must
    // therefore name the right path whichever of the three inputs fails to open.
    for (int role = 0; role < 3; ++role) {
        SCOPED_TRACE(role);
        ScriptedBoxes boxes;
        const auto mod_path = role == 0 ? missing : present;
        const auto ori_path = role == 1 ? missing : present;
        const auto tgt_path = role == 2 ? missing : present;
        try {
            (void)analyse_and_patch(mod_path, ori_path, tgt_path, boxes, test_buffer());
            // Reached only when the call above returns normally; without it a transfer that throws
            // nothing would pass unnoticed.
            ADD_FAILURE() << "no exception";
        } catch (const FileError& e) {
            EXPECT_EQ(e.path(), missing);
            EXPECT_EQ(e.operation(), FileError::Operation::read);
            EXPECT_NE(std::string(e.what()).find(utf8(missing)), std::string::npos);
        }
        EXPECT_TRUE(boxes.events.empty());
    }
}

}  // namespace

namespace {

// MOD and ORI are read through buffers of pair_buffer_size bytes; changes, the cut and
// disagreements on either side of a buffer's edge must come out as anywhere else. Each
// case runs through files (the program's road) and through images in memory.
TEST(TransferBuffers, EdgesOfTheReadBufferChangeNothing) {
    constexpr std::size_t B = pair_buffer_size;
    const Bytes ori_b2 = pattern(B + 100, 1);
    const Bytes ori_b = pattern(B, 2);
    const std::size_t half = B / 2 + 1000;  // a cut inside the first buffer
    const Bytes ori_cut = pattern(2 * half, 3);
    const Bytes ori_small = pattern(1000, 4);
    const struct {
        const char* name;
        Bytes mod, ori, tgt;
        std::deque<bool> answers;
        TransferStatus status;
        Bytes patched;
        std::uint64_t count;
        std::vector<ChangeRange> written;
    } cases[] = {
        {"changes on both sides of an edge", with(ori_b2, {{B - 1, 0xA1}, {B, 0xA2}}), ori_b2, ori_b2, {},
         TransferStatus::applied, with(ori_b2, {{B - 1, 0xA1}, {B, 0xA2}}), 2,
         {{B - 1, B - 1, 2, ChangeRange::Kind::written, std::nullopt}}},
        {"a pair of exactly one buffer", with(ori_b, {{0, 0xB0}, {B - 1, 0xB1}}), ori_b, ori_b, {},
         TransferStatus::applied, with(ori_b, {{0, 0xB0}, {B - 1, 0xB1}}), 2,
         {{0, 0, 1, ChangeRange::Kind::written, std::nullopt},
          {B - 1, B - 1, 1, ChangeRange::Kind::written, std::nullopt}}},
        {"a pair shorter than one buffer", with(ori_small, {{999, 0xC1}}), ori_small, ori_small, {},
         TransferStatus::applied, with(ori_small, {{999, 0xC1}}), 1,
         {{999, 999, 1, ChangeRange::Kind::written, std::nullopt}}},
        {"cut inside a buffer, changes from the cut on", with(ori_cut, {{half, 0xD0}, {B + 5, 0xD1}}), ori_cut,
         tail(ori_cut, half), {true}, TransferStatus::applied,
         tail(with(ori_cut, {{half, 0xD0}, {B + 5, 0xD1}}), half), 2,
         {{half, 0, 1, ChangeRange::Kind::written, std::nullopt},
          {B + 5, B + 5 - half, 1, ChangeRange::Kind::written, std::nullopt}}},
        {"cut inside a buffer, a change just below it", with(ori_cut, {{half - 1, 0xD2}, {B + 5, 0xD3}}), ori_cut,
         tail(ori_cut, half), {true}, TransferStatus::failed, {}, 0, {}},
    };
    TempDir dir;
    for (const auto& c : cases) {
        for (const bool from_files : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (from_files ? " (files)" : " (images)"));
            ScriptedBoxes boxes(c.answers);
            const TransferResult r =
                from_files ? analyse_and_patch(dir.write("car.mod", c.mod), dir.write("car.ori", c.ori),
                                               dir.write("other.bin", c.tgt), boxes)
                           : transfer_images(image_of(c.mod), image_of(c.ori), image_of(c.tgt), boxes);
            ASSERT_EQ(r.status, c.status);
            if (c.status != TransferStatus::applied) {
                ASSERT_FALSE(boxes.events.empty());
                EXPECT_EQ(boxes.events.back().refusal.kind, Refusal::Kind::change_outside_end);
                EXPECT_EQ(boxes.events.back().refusal.change_at, half - 1);
                // The refusal is in the result too, for the front end to act on.
                EXPECT_EQ(r.refusal, boxes.events.back().refusal);
                continue;
            }
            EXPECT_TRUE(bytes_of(r.patched) == c.patched);
            EXPECT_EQ(r.count, c.count);
            EXPECT_EQ(r.written, c.written);
        }
    }
}

// Verification and writing share one pass. A disagreement in the second buffer comes after
// MOD bytes were written for the first; the report must still see TARGET as it was read.
TEST(TransferBuffers, DisagreementAfterWritesReportsTargetAsRead) {
    constexpr std::size_t B = pair_buffer_size;
    const Bytes ori = pattern(2 * B, 5);
    // Two changes fall in the first buffer, the second of them on its last byte, and two in the
    // next. The first two are already written when the pass reaches the disagreement at B + 10.
    const Bytes mod = with(ori, {{5, 0xE0}, {B - 1, 0xE1}, {B + 10, 0xE2}, {B + 20, 0xE3}});
    // At B + 10 TARGET holds neither value and counts as other; at B + 20 it already holds the MOD
    // byte 0xE3. If the report read the copy with its writes still in place, 5 and B - 1 would
    // count as already_mod too.
    const Bytes tgt = with(ori, {{B + 10, 0x00}, {B + 20, 0xE3}});
    TempDir dir;
    for (const bool from_files : {true, false}) {
        SCOPED_TRACE(from_files ? "files" : "images");
        ScriptedBoxes boxes;
        const TransferResult r =
            from_files ? analyse_and_patch(dir.write("car.mod", mod), dir.write("car.ori", ori),
                                           dir.write("other.bin", tgt), boxes)
                       : transfer_images(image_of(mod), image_of(ori), image_of(tgt), boxes);
        ASSERT_EQ(r.status, TransferStatus::failed);
        ASSERT_TRUE(r.mismatch.has_value());
        EXPECT_EQ(r.mismatch->agree, 2u);  // 5 and B-1 hold the ORI byte again
        EXPECT_EQ(r.mismatch->other, 1u);
        EXPECT_EQ(r.mismatch->already_mod, 1u);
        EXPECT_TRUE(boxes.events.empty());
    }
}

// The sizes are taken when the files are opened; the size question comes before MOD and
// ORI are read. A file that changes in between is refused, with its path named.
TEST(TransferBuffers, PairFileThatChangesWhileComparedIsRefused) {
    class Meddling : public MessageBoxes {
    public:
        explicit Meddling(std::function<void()> act) : act_(std::move(act)) {}
        void refuse(const Refusal&) override {}
        bool ask(const Question&) override {
            act_();
            return true;
        }

    private:
        std::function<void()> act_;
    };
    TempDir dir;
    const Bytes ori = pattern(6000, 6);
    const Bytes mod = with(ori, {{5000, 0x01}});
    for (const bool shrink : {true, false}) {
        SCOPED_TRACE(shrink ? "MOD shrinks" : "ORI grows");
        const auto mod_path = dir.write("car.mod", mod);
        const auto ori_path = dir.write("car.ori", ori);
        const auto tgt_path = dir.write("other.bin", concat(pattern(6000, 7), ori));
        const auto changed = shrink ? mod_path : ori_path;
        Meddling boxes([&] { std::filesystem::resize_file(changed, shrink ? 3000 : 6001); });
        try {
            (void)analyse_and_patch(mod_path, ori_path, tgt_path, boxes);
            ADD_FAILURE() << "no exception";
        } catch (const FileError& e) {
            EXPECT_EQ(e.path(), changed);
            EXPECT_NE(e.reason().find(shrink ? "shrank" : "grew"), std::string::npos) << e.reason();
        }
    }
}

}  // namespace

namespace {

// The copy is put back before the report looks at it: from a log of what was written, or,
// past the log's bound, by reading the pair again. Proof: the ORI bytes around the
// disagreement also stand at X, where MOD bytes were written; the report can only find
// them there if the copy holds the ORI bytes again.
TEST(TransferBuffers, CopyIsPutBackBeforeTheReportSearchesIt) {
    constexpr std::size_t len = 8 << 20;
    constexpr std::size_t X = 1000, W = 7000000;  // W: the disagreement, X: its ORI bytes again
    // Random bytes are used instead of pattern(), which repeats every 256 bytes: there the bytes
    // around W would be found in thousands of places, and a hit at X would prove nothing.
    Bytes ori(len);
    std::mt19937 rng(8);
    for (auto& b : ori) b = static_cast<std::uint8_t>(rng());
    // Copies the 48 bytes from W - 16 to W + 31 so that they start at X - 16. Address X then
    // corresponds to W, and the distance between the two is the shift expected below.
    std::copy(ori.begin() + W - 16, ori.begin() + W + 32, ori.begin() + X - 16);
    // The larger count puts the last change before W at 1000 + 16 * 399999 = 6400984, still below
    // W = 7000000. All these writes therefore come before the disagreement.
    for (const std::size_t changed_before : {std::size_t{3}, std::size_t{400000}}) {
        SCOPED_TRACE(changed_before);
        Bytes mod = ori;
        mod[X] = static_cast<std::uint8_t>(ori[X] ^ 0xFF);  // inside the copy of the window
        // k starts at 1 because X itself is changed above, which gives changed_before changes in
        // front of W. The one at X + 16 also lies inside the copied window.
        for (std::size_t k = 1; k < changed_before; ++k) mod[X + 16 * k] ^= 0x01;
        mod[W] ^= 0x80;
        Bytes tgt = ori;
        // MOD flips one bit at W and TARGET another, so the three images hold three different
        // values there and the byte counts as other.
        tgt[W] ^= 0x40;  // neither ORI nor MOD
        ScriptedBoxes boxes;
        const TransferResult r = transfer_images(image_of(mod), image_of(ori), image_of(tgt), boxes);
        ASSERT_EQ(r.status, TransferStatus::failed);
        ASSERT_TRUE(r.mismatch.has_value());
        EXPECT_EQ(r.mismatch->agree, changed_before);
        EXPECT_EQ(r.mismatch->other, 1u);
        ASSERT_EQ(r.mismatch->ranges.size(), 1u);
        // The shift is where the bytes were found less where they were expected: 1000 - 7000000 =
        // -6999000.
        EXPECT_EQ(r.mismatch->ranges[0].shift, std::optional<std::int64_t>(std::int64_t{X} - std::int64_t{W}));
    }
}

}  // namespace

namespace {

// Past the log's bound the copy is put back by reading the pair a second time. If MOD or
// ORI was saved again in between, that reading must not be trusted: it is a FileError
// naming the file that changed, and nothing of the copy leaves the engine.
TEST(TransferBuffers, SecondReadingThatDiffersNamesTheChangedFile) {
    constexpr std::size_t len = 8 << 20, X = 1000, W = 7000000, changed_before = 400000;
    const Bytes ori = pattern(len, 9);
    Bytes mod = ori;
    // Makes 400000 changes, 16 bytes apart, none of which reaches W. TARGET holds the ORI byte at
    // each of them, so all are written before the transfer fails at W.
    for (std::size_t k = 0; k < changed_before; ++k) mod[X + 16 * k] ^= 0x01;
    mod[W] ^= 0x80;
    Bytes tgt = ori;
    tgt[W] ^= 0x40;  // neither ORI nor MOD: the transfer fails after 400000 writes

    // The four edits cover different ways for the second reading to differ. X + 16 is a changed
    // byte, and the new value equals neither the old ORI nor the old MOD byte, so it stays a
    // change with another value. X + 8 lies between two changes, so altering MOD there adds one.
    // At X + 32 ORI receives the value MOD already holds, so that change disappears.
    const struct {
        const char* name;
        bool in_mod;
        std::size_t at;
        std::uint8_t value;  // written into that file between the two readings
    } cases[] = {
        {"MOD saved again: a written byte has another value", true, X + 16, static_cast<std::uint8_t>(ori[X + 16] ^ 0x02)},
        {"ORI changed at a written byte", false, X + 16, static_cast<std::uint8_t>(ori[X + 16] ^ 0x02)},
        {"MOD gains a change", true, X + 8, static_cast<std::uint8_t>(ori[X + 8] ^ 0x04)},
        {"ORI loses a change", false, X + 32, static_cast<std::uint8_t>(ori[X + 32] ^ 0x01)},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto mod_path = dir.write("car.mod", mod);
        const auto ori_path = dir.write("car.ori", ori);
        const auto tgt_path = dir.write("other.bin", tgt);
        const auto changed = c.in_mod ? mod_path : ori_path;
        // The pair is read again from its start: the first seek is that second reading.
        bool edited = false;
        // The injector serves as a hook into the running transfer, not as a source of errors: it
        // edits a file at the right moment and returns a default Fault each time.
        sys::set_fault_injector([&](sys::Call call) {
            if (call == sys::Call::seek && !edited) {
                // Set before the file is read and written, so a seek made by those two calls
                // themselves would not start the edit again.
                edited = true;
                // Only one byte is replaced and the length stays the same, so a check of the
                // file's size could not notice the edit.
                Bytes now = read_file(changed);
                now[c.at] = c.value;
                dir.write(changed.filename(), now);
            }
            return sys::Fault{};
        });
        ScriptedBoxes boxes;
        try {
            (void)analyse_and_patch(mod_path, ori_path, tgt_path, boxes);
            ADD_FAILURE() << "no exception";
        } catch (const FileError& e) {
            EXPECT_EQ(e.path(), changed);
            EXPECT_EQ(e.operation(), FileError::Operation::read);
            EXPECT_NE(e.reason().find("changed while being read"), std::string::npos) << e.reason();
        }
        // The injector holds references to edited and changed, which end with this round, so it
        // has to be removed before they do. It must also be gone before the next round writes its
        // files.
        sys::set_fault_injector({});
        // Shows that a seek really happened and the file was altered; otherwise the round would
        // not have tested a second reading.
        EXPECT_TRUE(edited);
        EXPECT_TRUE(boxes.events.empty());
    }
}

}  // namespace
