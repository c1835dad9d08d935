// A hostile reviewer's rows against the save: what comes to the temporary's hidden name in
// the save's last steps. The output's name is checked at the last moment; the hidden name the
// finished temporary carries is not, and the save then renames, swaps or removes whatever
// file that name holds. Every row checks every file before and after, byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <pwd.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/fsuid.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine_test_support.h"
#include "ext4_folder.h"
#include "file_io.h"
#include "save_steps.h"
#include "system_faults.h"
#include "transfer.h"

namespace {

using namespace ori;
using namespace ori::testing;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// The trio of the save's last steps, its files all told apart by their bytes.
using Trio = DistinctTrio;

// The save's hidden temporary in `dir`, if it has a name now.
std::optional<fs::path> hidden_temporary(const fs::path& dir) {
    for (const fs::path& name : names_in(dir)) {
        if (name.native().rfind(".ori-transfer-", 0) == 0) return dir / name;
    }
    return std::nullopt;
}

// The save's hidden file in `dir` (not its private folder), if one has a name now.
std::optional<fs::path> hidden_file(const fs::path& dir) {
    for (const fs::path& name : names_in(dir)) {
        if (name.native().rfind(".ori-transfer-", 0) == 0 && fs::is_regular_file(fs::symlink_status(dir / name))) {
            return dir / name;
        }
    }
    return std::nullopt;
}

bool same_file(const fs::path& a, const fs::path& b) {
    struct stat sa {}, sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// An input moved or hard-linked onto the temporary's hidden name in the instant after it was
// given that name (or while a named temporary is finished): the save must neither put that
// input at the output's name and call it saved, nor remove it with the temporary. Whatever
// the save answers, every input's bytes are still in the folder, and a save that says it
// succeeded left the new bytes at the output's name, in a file that is no input.
TEST(HostileSave, AnInputAtTheTemporarysNameIsNeitherSavedAsTheOutputNorRemoved) {
    enum class Which { mod, ori, target };
    enum class How { move, hard_link };
    const struct {
        const char* name;
        bool older_output, named;
        sys::Call call;
        int nth;
        Which which;
        How how;
    } rows[] = {
        {"TARGET hard-linked onto the temporary's name just before the swap with an older output", true, false,
         sys::Call::exchange, 1, Which::target, How::hard_link},
        {"MOD moved onto the temporary's name just before the swap with an older output", true, false,
         sys::Call::exchange, 1, Which::mod, How::move},
        {"ORI hard-linked onto the named temporary's name just before the swap with an older output", true, true,
         sys::Call::exchange, 1, Which::ori, How::hard_link},
        {"TARGET hard-linked onto the named temporary's name just before it takes a free name", false, true,
         sys::Call::rename_no_replace, 1, Which::target, How::hard_link},
        {"MOD moved onto the named temporary's name just before it takes a free name", false, true,
         sys::Call::rename_no_replace, 1, Which::mod, How::move},
        {"TARGET moved onto the named temporary's name while the inputs are read again", false, true,
         sys::Call::open, 1, Which::target, How::move},
        {"ORI moved onto the named temporary's name while the inputs are read again, older output", true, true,
         sys::Call::open, 1, Which::ori, How::move},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Trio t;
        const Bytes older = counting(300);
        if (row.older_output) t.dir.write(u8"other_patched.mod", older);
        ScriptedBoxes boxes;
        const TransferResult r = analyse_and_patch(t.mod_path, t.ori_path, t.tgt_path, boxes, 4096);
        ASSERT_EQ(r.status, TransferStatus::applied);
        const fs::path& input = row.which == Which::mod ? t.mod_path : row.which == Which::ori ? t.ori_path : t.tgt_path;
        const Bytes& input_bytes = row.which == Which::mod ? t.mod : row.which == Which::ori ? t.ori : t.tgt;
        bool acted = false;
        const auto act = [&] {
            const std::optional<fs::path> hidden = hidden_temporary(t.dir.path());
            if (!hidden) return;
            if (row.how == How::move) {
                fs::rename(input, *hidden);
            } else {
                const fs::path aside = t.dir.path() / u8"aside";
                fs::create_hard_link(input, aside);
                fs::rename(aside, *hidden);
            }
            acted = true;
        };
        bool saved = false;
        std::string what;
        try {
            AtLastStep step(row.call, row.nth, row.named, act);
            saved = save_bytes(t.out, r.patched.bytes(), no_progress(), output_rules(r));
        } catch (const FileError& e) {
            what = e.what();
        }
        ASSERT_TRUE(acted) << "the temporary had no name at that step";
        // The input's bytes are somewhere in the folder still: nothing removed them.
        bool input_kept = false;
        for (const fs::path& name : names_in(t.dir.path())) {
            if (read_file(t.dir.path() / name) == input_bytes) input_kept = true;
        }
        EXPECT_TRUE(input_kept) << "the input's only copy is gone; the save said: " << (saved ? "saved" : what);
        if (saved) {
            ASSERT_TRUE(fs::exists(t.out));
            EXPECT_TRUE(read_file(t.out) == t.patched()) << "said saved, but the output holds other bytes";
            for (const fs::path& p : {t.mod_path, t.ori_path, t.tgt_path}) {
                EXPECT_FALSE(same_file(t.out, p)) << "said saved, but the output is the input " << p;
            }
        } else if (fs::exists(t.out)) {
            const Bytes now = read_file(t.out);
            EXPECT_TRUE(row.older_output ? now == older : now == input_bytes) << "refused: " << what;
        }
    }
}

// An input whose name has the form of the save's temporaries and that is more than a day old,
// in the output's folder: an old output a killed save left under the hidden name, taken as an
// input. The save's cleanup of stale temporaries must not remove a file the run reads.
TEST(HostileSave, AnInputNamedAsAStaleTemporaryIsNotRemovedByTheSave) {
    enum class Which { mod, ori, target };
    const struct {
        const char* name;
        Which which;
        bool older_output;
    } rows[] = {
        {"MOD under a temporary's name, a new output", Which::mod, false},
        {"ORI under a temporary's name, over an older output", Which::ori, true},
        {"TARGET under a temporary's name, a new output", Which::target, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Trio t;
        const fs::path hidden = t.dir.path() / u8".ori-transfer-0123456789abcdef.tmp";
        fs::path& input = row.which == Which::mod ? t.mod_path : row.which == Which::ori ? t.ori_path : t.tgt_path;
        const Bytes& input_bytes = row.which == Which::mod ? t.mod : row.which == Which::ori ? t.ori : t.tgt;
        fs::rename(input, hidden);
        input = hidden;
        fs::last_write_time(hidden, fs::file_time_type::clock::now() - std::chrono::hours(24 * 3));
        if (row.older_output) t.dir.write(u8"other_patched.mod", counting(300));
        ScriptedBoxes boxes;
        const TransferResult r = analyse_and_patch(t.mod_path, t.ori_path, t.tgt_path, boxes, 4096);
        ASSERT_EQ(r.status, TransferStatus::applied);
        bool saved = false;
        std::string what;
        try {
            saved = save_bytes(t.out, r.patched.bytes(), no_progress(), output_rules(r));
        } catch (const FileError& e) {
            what = e.what();
        }
        EXPECT_TRUE(saved) << what;
        if (!fs::exists(hidden)) {
            ADD_FAILURE() << "the save removed the input it read";
        } else {
            EXPECT_TRUE(read_file(hidden) == input_bytes);
        }
        EXPECT_TRUE(read_file(t.out) == t.patched());
    }
}

// A folder made append-only (chattr +a) or immutable (+i) after the save's check of it and
// before the temporary takes the output's place: whatever the save answers, no temporary may
// be left beside the output unsaid (once the attribute is taken away again, the folder holds
// exactly what it held before, or that and the new output, or a temporary the error names).
// On a loop-mounted ext4.
TEST(HostileSave, AFolderLockedDuringTheSaveKeepsNoTemporary) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a file system and set its attributes";
    TempDir dir;
    const Ext4Folder ext4(dir.path());
    if (!ext4.ready()) GTEST_SKIP() << "cannot loop-mount an ext4 image here";
    const fs::path folder = ext4.path();
    const auto set_flags = [&](int flags) { return ext4.set_flags(flags); };
    const struct {
        const char* name;
        int flag;
        bool older_output, named;
    } rows[] = {
        {"append-only once written, over an older output", FS_APPEND_FL, true, false},
        {"append-only once written, over an older output, named temporary", FS_APPEND_FL, true, true},
        {"append-only once written, a new output, named temporary", FS_APPEND_FL, false, true},
        {"immutable once written, over an older output, named temporary", FS_IMMUTABLE_FL, true, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(set_flags(0));
        for (const fs::path& name : names_in(folder)) fs::remove(folder / name);
        const fs::path out = folder / u8"car_patched.mod";
        const Bytes older = counting(100), image_bytes = counting(5000);
        if (row.older_output) {
            std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(older.data()), 100);
        }
        const std::vector<fs::path> before = names_in(folder);
        bool saved = false;
        std::string what;
        try {
            AtLastStep lock(sys::Call::flush, 1, row.named, [&] { EXPECT_TRUE(set_flags(row.flag)); });
            saved = save_bytes(out, image_bytes, no_progress(), {});
        } catch (const FileError& e) {
            what = e.what();
        }
        ASSERT_TRUE(set_flags(0));
        std::vector<fs::path> expected = before;
        if (saved && !row.older_output) expected = {u8"car_patched.mod"};
        std::vector<fs::path> now;
        for (const fs::path& name : names_in(folder)) {
            // A temporary the folder no longer lets go of may stay only where the error says so.
            if (name.native().rfind(".ori-transfer-", 0) == 0 && !saved &&
                what.find(name.string()) != std::string::npos) {
                continue;
            }
            now.push_back(name);
        }
        EXPECT_EQ(now, expected) << "a temporary is left unsaid; the save said: " << (saved ? "saved" : what);
        if (fs::exists(out)) {
            EXPECT_TRUE(read_file(out) == (saved ? image_bytes : older)) << (saved ? "saved" : what);
        }
    }
}

// An input a day old moved over an older output in the instant before the swap: the save swaps
// it out under its temporary's hidden name and then back. Another save that finishes in the
// same folder in that instant (a second run writing its own output there) removes day-old
// files of that name form: the input must survive, under some name, and the first save must
// not answer as if it were put back.
TEST(HostileSave, AnInputSwappedOutIsNotRemovedByAnotherSavesCleanup) {
    const struct {
        const char* name;
        bool named;
    } rows[] = {
        {"unnamed temporary", false},
        {"named temporary", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Trio t;
        t.dir.write(u8"other_patched.mod", counting(300));
        fs::last_write_time(t.mod_path, fs::file_time_type::clock::now() - std::chrono::hours(24 * 3));
        ScriptedBoxes boxes;
        const TransferResult r = analyse_and_patch(t.mod_path, t.ori_path, t.tgt_path, boxes, 4096);
        ASSERT_EQ(r.status, TransferStatus::applied);
        int swaps = 0;
        bool inside = false, other_saved = false;
        sys::set_fault_injector([&](sys::Call c) {
            if (inside) return sys::Fault{};
            if (row.named && c == sys::Call::unnamed) return sys::Fault{EOPNOTSUPP};
            if (c != sys::Call::exchange) return sys::Fault{};
            if (++swaps == 1) {
                fs::rename(t.mod_path, t.out);  // just before the swap
            } else if (swaps == 2) {            // just before the swap back: another save there
                inside = true;
                save_bytes(t.dir.path() / u8"another_patched.mod", counting(400));
                other_saved = true;
                inside = false;
            }
            return sys::Fault{};
        });
        bool saved = false;
        std::string what;
        try {
            saved = save_bytes(t.out, r.patched.bytes(), no_progress(), output_rules(r));
        } catch (const FileError& e) {
            what = e.what();
        }
        sys::set_fault_injector({});
        ASSERT_GE(swaps, 2) << "no swap back";
        EXPECT_TRUE(other_saved);
        bool mod_kept = false;
        for (const fs::path& name : names_in(t.dir.path())) {
            if (read_file(t.dir.path() / name) == t.mod) mod_kept = true;
        }
        EXPECT_TRUE(mod_kept) << "MOD is gone; the save said: " << (saved ? "saved" : what);
    }
}

// A file of the save's own is removed (the older output once swapped out; the named temporary
// of a save that failed), and an input is moved onto its hidden name at the last moment. The
// save first moves whatever that name holds into a folder only the runner may enter, looks
// at it there and removes it only if it is its own: an input moved onto the name just before
// goes back to it, whoever moved it; and no other user can move one into that folder in the
// instant before the removal. Run as root, "another user" is nobody, acting through the
// file-system identity of this thread alone, in an output folder anyone may rename files in.
TEST(HostileSave, AnInputAtTheNameOfAFileBeingRemovedIsNotRemoved) {
    enum class Removed { replaced_output, failed_temporary_new_name, failed_temporary_over_older };
    enum class Moment { before_set_aside, before_removal };
    enum class Which { mod, target };
    const struct {
        const char* name;
        Removed removed;
        Moment moment;
        bool another_user;
        Which which;
    } rows[] = {
        {"MOD moved onto the swapped-out older output's name by the runner", Removed::replaced_output,
         Moment::before_set_aside, false, Which::mod},
        {"TARGET moved onto the swapped-out older output's name by another user", Removed::replaced_output,
         Moment::before_set_aside, true, Which::target},
        {"MOD moved into the private folder by another user, before the older output is removed there",
         Removed::replaced_output, Moment::before_removal, true, Which::mod},
        {"MOD moved onto a failed named temporary's name by the runner, a new output",
         Removed::failed_temporary_new_name, Moment::before_set_aside, false, Which::mod},
        {"TARGET moved onto a failed named temporary's name by another user, over an older output",
         Removed::failed_temporary_over_older, Moment::before_set_aside, true, Which::target},
        {"MOD moved into the private folder by another user, before a failed temporary is removed there",
         Removed::failed_temporary_new_name, Moment::before_removal, true, Which::mod},
    };
    const passwd* nobody = ::getpwnam("nobody");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.another_user && (::geteuid() != 0 || nobody == nullptr)) {
            std::cout << "skipped (needs root and the user nobody): " << row.name << "\n";
            continue;
        }
        Trio t;
        fs::permissions(t.dir.path(), fs::perms::all);  // anyone may rename files here
        const bool older_output = row.removed != Removed::failed_temporary_new_name;
        const Bytes older = counting(300);
        if (older_output) t.dir.write(u8"other_patched.mod", older);
        const TransferResult r = t.transfer();
        const fs::path& input = row.which == Which::mod ? t.mod_path : t.tgt_path;
        const Bytes& input_bytes = row.which == Which::mod ? t.mod : t.tgt;
        const bool failing = row.removed != Removed::replaced_output;
        const sys::Call fails = row.removed == Removed::failed_temporary_new_name ? sys::Call::rename_no_replace
                                                                                  : sys::Call::exchange;
        bool acted = false, refused = false;
        const auto act = [&] {
            // The hidden name at the top of the folder, or the file in the private folder.
            std::optional<fs::path> there, inside;
            for (const fs::path& name : names_in(t.dir.path())) {
                const fs::path p = t.dir.path() / name;
                if (name.native().rfind(".ori-transfer-", 0) != 0) continue;
                if (fs::is_regular_file(fs::symlink_status(p))) there = p;
                if (fs::is_directory(fs::symlink_status(p))) inside = p / u8"f";
            }
            if (row.moment == Moment::before_removal && inside) there = inside;
            if (!there) return;
            acted = true;
            if (row.another_user) {
                (void)::setfsgid(nobody->pw_gid);
                (void)::setfsuid(nobody->pw_uid);
            }
            refused = ::rename(input.c_str(), there->c_str()) != 0;
            if (row.another_user) {
                (void)::setfsuid(0);
                (void)::setfsgid(0);
            }
        };
        // Before the file is first moved or removed; or before its removal in the private folder.
        const auto at = [&](sys::Call c) {
            return c == sys::Call::unlink || (row.moment == Moment::before_set_aside && c == sys::Call::set_aside);
        };
        bool saved = false;
        std::string what;
        {
            bool flushed = false, done = false;
            sys::set_fault_injector([&](sys::Call c) {
                if (failing && c == sys::Call::unnamed) return sys::Fault{EOPNOTSUPP};
                if (c == sys::Call::flush) flushed = true;
                if (flushed && failing && c == fails) return sys::Fault{EIO};
                if (flushed && at(c) && !done) {
                    done = true;
                    act();
                }
                return sys::Fault{};
            });
            try {
                saved = save_bytes(t.out, r.patched.bytes(), no_progress(), output_rules(r));
            } catch (const FileError& e) {
                what = e.what();
            }
            sys::set_fault_injector({});
        }
        if (!acted) {
            ADD_FAILURE() << "the save removed no file of its own; it said: " << (saved ? "saved" : what);
            continue;
        }
        // Into the private folder, no other user may move a file.
        if (row.moment == Moment::before_removal) {
            EXPECT_TRUE(refused) << "another user put a file in the private folder";
        }
        bool kept = false;
        for (const fs::path& name : names_in(t.dir.path())) {
            const fs::path p = t.dir.path() / name;
            if (fs::is_regular_file(fs::symlink_status(p)) && read_file(p) == input_bytes) kept = true;
        }
        EXPECT_TRUE(kept) << "the input's only copy is gone; the save said: " << (saved ? "saved" : what);
        EXPECT_EQ(saved, !failing) << what;
        if (saved) {
            EXPECT_TRUE(read_file(t.out) == t.patched()) << "said saved, but the output holds other bytes";
        } else if (older_output) {
            EXPECT_TRUE(read_file(t.out) == older) << what;
        }
        // Nothing of the save's own stays behind but where the row left an input.
        for (const fs::path& name : names_in(t.dir.path())) {
            const fs::path p = t.dir.path() / name;
            if (name.native().rfind(".ori-transfer-", 0) != 0) continue;
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(p)) && read_file(p) == input_bytes)
                << name << " is left; the save said: " << (saved ? "saved" : what);
        }
    }
}

// The file a removal had to leave under a hidden name (an input moved onto the name of the
// save's own file, in the instant before it was moved aside) is an input of that run, days
// old by its modification time but left there only now. The next run in the folder, which
// writes another output and reads other inputs, must not take it for a leftover a day old.
TEST(HostileSave, AnInputLeftUnderAHiddenNameIsNotRemovedByTheNextRun) {
    enum class Removed { replaced_output, failed_temporary };
    const struct {
        const char* name;
        Removed removed;
        bool mod;
    } rows[] = {
        {"MOD, days old, moved onto the swapped-out older output's name by the runner", Removed::replaced_output, true},
        {"TARGET, days old, moved onto a failed named temporary's name by the runner", Removed::failed_temporary,
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Trio t;
        t.dir.write(u8"other_patched.mod", counting(300));
        const fs::path& input = row.mod ? t.mod_path : t.tgt_path;
        const Bytes& input_bytes = row.mod ? t.mod : t.tgt;
        fs::last_write_time(input, fs::file_time_type::clock::now() - std::chrono::hours(24 * 3));
        const TransferResult r = t.transfer();
        const bool failing = row.removed == Removed::failed_temporary;
        bool acted = false, flushed = false;
        sys::set_fault_injector([&](sys::Call c) {
            if (failing && c == sys::Call::unnamed) return sys::Fault{EOPNOTSUPP};
            if (c == sys::Call::flush) flushed = true;
            if (flushed && failing && c == sys::Call::exchange) return sys::Fault{EIO};
            if (flushed && c == sys::Call::set_aside && !acted) {
                acted = true;
                if (const auto hidden = hidden_file(t.dir.path())) fs::rename(input, *hidden);
            }
            return sys::Fault{};
        });
        bool saved = false;
        try {
            saved = save_bytes(t.out, r.patched.bytes(), no_progress(), output_rules(r));
        } catch (const FileError&) {
        }
        sys::set_fault_injector({});
        ASSERT_TRUE(acted);
        EXPECT_EQ(saved, !failing);
        const auto kept = [&] {
            for (const fs::path& name : names_in(t.dir.path())) {
                const fs::path p = t.dir.path() / name;
                if (fs::is_regular_file(fs::symlink_status(p)) && read_file(p) == input_bytes) return true;
            }
            return false;
        };
        ASSERT_TRUE(kept()) << "the first save removed the input";
        // The next run, a minute later: its own output beside, none of these inputs read.
        save_bytes(t.dir.path() / u8"next_patched.mod", counting(400));
        EXPECT_TRUE(kept()) << "the next run removed the input the first one left under a hidden name";
    }
}

// Killed in the instant after a file was moved into the private folder, and before it was
// looked at there: what the folder holds may be an input moved onto the hidden name just
// before, not the save's own file. A later save a day on sweeps the folder away; the input
// must not go with it.
TEST(HostileSave, AnInputInAPrivateFolderLeftByAKillIsNotRemovedByALaterSave) {
    const struct {
        const char* name;
        bool mod;
    } rows[] = {
        {"MOD moved onto the swapped-out older output's name by the runner, killed inside", true},
        {"TARGET moved onto the swapped-out older output's name by the runner, killed inside", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Trio t;
        t.dir.write(u8"other_patched.mod", counting(300));
        const fs::path& input = row.mod ? t.mod_path : t.tgt_path;
        const Bytes& input_bytes = row.mod ? t.mod : t.tgt;
        const TransferResult r = t.transfer();
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            bool flushed = false, moved = false, aside = false;
            sys::set_fault_injector([&](sys::Call c) {
                if (c == sys::Call::flush) flushed = true;
                if (flushed && c == sys::Call::set_aside && !moved) {
                    moved = true;
                    if (const auto hidden = hidden_file(t.dir.path())) {
                        if (::rename(input.c_str(), hidden->c_str()) != 0) ::_exit(2);
                    }
                    aside = true;
                } else if (aside) {
                    ::raise(SIGKILL);  // the first look inside the private folder
                }
                return sys::Fault{};
            });
            try {
                (void)save_bytes(t.out, r.patched.bytes(), no_progress(), output_rules(r));
            } catch (...) {
            }
            ::_exit(3);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the save was not killed inside";
        bool inside = false;
        for (const auto& e : fs::recursive_directory_iterator(t.dir.path())) {
            if (e.is_regular_file() && e.path().parent_path() != t.dir.path() && read_file(e.path()) == input_bytes) {
                inside = true;
            }
        }
        ASSERT_TRUE(inside) << "the kill did not leave the input in the private folder";
        // A day on.
        for (const fs::path& name : names_in(t.dir.path())) {
            if (fs::is_directory(fs::symlink_status(t.dir.path() / name))) {
                fs::last_write_time(t.dir.path() / name, fs::file_time_type::clock::now() - std::chrono::hours(25));
            }
        }
        save_bytes(t.dir.path() / u8"next_patched.mod", counting(400));
        bool kept = false;
        for (const auto& e : fs::recursive_directory_iterator(t.dir.path())) {
            if (e.is_regular_file() && read_file(e.path()) == input_bytes) kept = true;
        }
        EXPECT_TRUE(kept) << "a later save removed the input a killed one had moved into its private folder";
    }
}

// The private folder a removal needs cannot be had: the file system has no inode left for it
// (a real tmpfs that the output's bytes just filled), or another user renamed it away and put a
// folder of theirs at its name in the instant after it was made. The save's own file must still
// not stay behind unsaid: no file of the save's is left under a hidden name beside a save that
// answered "saved", and a save that failed leaves only what its error names.
TEST(HostileSave, AFileOfTheSavesOwnIsNotLeftWhenItsPrivateFolderCannotBeHad) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a file system and to act as another user";
    const passwd* nobody = ::getpwnam("nobody");
    enum class Blocker { no_inode_left, folder_planted };
    const struct {
        const char* name;
        Blocker blocker;
        bool older_output, named;
    } rows[] = {
        {"no inode left for it, over an older output", Blocker::no_inode_left, true, false},
        {"no inode left for it, a failed named temporary (disk full)", Blocker::no_inode_left, false, true},
        {"another user's folder planted at its name, over an older output", Blocker::folder_planted, true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.blocker == Blocker::folder_planted && nobody == nullptr) {
            std::cout << "skipped (needs the user nobody): " << row.name << "\n";
            continue;
        }
        TempDir dir;
        const fs::path folder = dir.path() / u8"out";
        fs::create_directory(folder);
        const Bytes older = counting(3000), image = random_bytes(200000, 5);
        struct Unmount {
            fs::path at;
            bool mounted = false;
            ~Unmount() {
                if (mounted) ::umount2(at.c_str(), MNT_DETACH);
            }
        } unmount{folder};
        if (row.blocker == Blocker::no_inode_left) {
            // The folder itself, the older output or the named temporary, and the temporary
            // beside it: not one inode more. The named temporary's bytes do not fit either.
            const std::string options = row.named ? "size=64k,nr_inodes=2" : "size=4m,nr_inodes=3";
            ASSERT_EQ(::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()), 0) << std::strerror(errno);
            unmount.mounted = true;
        } else {
            fs::permissions(folder, fs::perms::all);  // anyone may rename files here
        }
        const fs::path out = folder / u8"car_patched.mod";
        if (row.older_output) {
            std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(older.data()), 3000);
        }
        bool saved = false;
        std::string what;
        {
            bool made = false, planted = false;
            sys::set_fault_injector([&](sys::Call c) {
                if (row.named && c == sys::Call::unnamed) return sys::Fault{EOPNOTSUPP};
                if (c == sys::Call::private_folder) made = true;
                if (row.blocker == Blocker::folder_planted && made && !planted && c == sys::Call::folder) {
                    planted = true;
                    for (const fs::path& name : names_in(folder)) {
                        const fs::path p = folder / name;
                        if (name.native().rfind(".ori-transfer-", 0) != 0 || !fs::is_directory(fs::symlink_status(p))) {
                            continue;
                        }
                        (void)::setfsgid(nobody->pw_gid);
                        (void)::setfsuid(nobody->pw_uid);
                        const bool ok = ::rename(p.c_str(), (folder / u8"stolen").c_str()) == 0 && ::mkdir(p.c_str(), 0755) == 0;
                        (void)::setfsuid(0);
                        (void)::setfsgid(0);
                        EXPECT_TRUE(ok) << std::strerror(errno);
                    }
                }
                return sys::Fault{};
            });
            try {
                saved = save_bytes(out, image, no_progress(), {});
            } catch (const FileError& e) {
                what = e.what();
            }
            sys::set_fault_injector({});
        }
        EXPECT_EQ(saved, !row.named) << what;
        if (saved) {
            EXPECT_TRUE(read_file(out) == image);
        }
        for (const fs::path& name : names_in(folder)) {
            const fs::path p = folder / name;
            if (name.native().rfind(".ori-transfer-", 0) != 0 || !fs::is_regular_file(fs::symlink_status(p))) continue;
            EXPECT_TRUE(!saved && what.find(name.string()) != std::string::npos)
                << name << " (" << fs::file_size(p) << " bytes"
                << (read_file(p) == older ? ", the older output" : "") << ") is left unsaid; the save said: "
                << (saved ? "saved" : what);
        }
    }
}

// A signal that ends the program removes the named temporary on its way out. An input moved
// onto the temporary's hidden name while the temporary is written (a process of the runner
// renaming a file there) must not be removed in its place: the save knows its temporary by its
// identity, the handler too. In a child set up as the programs' mains set themselves up.
TEST(HostileSave, AnInputAtTheTemporarysNameIsNotRemovedByASignal) {
    const struct {
        const char* name;
        int sig;
        bool mod;
    } rows[] = {
        {"MOD moved onto the named temporary's name while it is written, then Ctrl-C", SIGINT, true},
        {"TARGET moved onto the named temporary's name while it is written, then a stop", SIGTERM, false},
        {"MOD moved onto the named temporary's name while it is written, then a closed terminal", SIGHUP, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Trio t;
        const Bytes older = counting(300);
        t.dir.write(u8"other_patched.mod", older);
        const fs::path& input = row.mod ? t.mod_path : t.tgt_path;
        const Bytes& input_bytes = row.mod ? t.mod : t.tgt;
        const TransferResult r = t.transfer();
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            remove_temporaries_on_interrupt();
            sys::set_fault_injector([](sys::Call c) { return c == sys::Call::unnamed ? sys::Fault{EOPNOTSUPP} : sys::Fault{}; });
            struct : Progress {
                const fs::path* dir = nullptr;
                const fs::path* input = nullptr;
                int sig = 0;
                bool progress(Stage stage, std::uint64_t done, std::uint64_t) override {
                    if (stage != Stage::writing || done == 0) return true;
                    const auto hidden = hidden_file(*dir);
                    if (!hidden || ::rename(input->c_str(), hidden->c_str()) != 0) ::_exit(2);
                    std::raise(sig);
                    ::_exit(3);
                }
            } interrupt;
            interrupt.dir = &t.dir.path();
            interrupt.input = &input;
            interrupt.sig = row.sig;
            try {
                (void)save_bytes(t.out, r.patched.bytes(), interrupt, output_rules(r));
            } catch (...) {
            }
            ::_exit(4);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == row.sig) << "status " << status;
        EXPECT_TRUE(read_file(t.out) == older);
        bool kept = false;
        for (const fs::path& name : names_in(t.dir.path())) {
            const fs::path p = t.dir.path() / name;
            if (fs::is_regular_file(fs::symlink_status(p)) && read_file(p) == input_bytes) kept = true;
        }
        EXPECT_TRUE(kept) << "the signal removed the input that was at the temporary's name";
    }
}

// A signal that ends the program removes the named temporary on its way out, through a
// private folder whose name it derives from the temporary's. Another user who can see the
// temporary's name in a shared folder (sticky and world-writable, as /tmp) can derive that
// name as well, and put a folder, a file or a link of theirs there first: the signal must still
// take the temporary with it, and leave that user's entry alone.
TEST(HostileSave, ANameAnotherUserPutWhereTheSignalsFolderGoesKeepsNoTemporary) {
    const passwd* nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || nobody == nullptr) GTEST_SKIP() << "needs root and the user nobody";
    enum class Planted { folder, file, link };
    const struct {
        const char* name;
        int sig;
        Planted planted;
        bool older_output;
    } rows[] = {
        {"a folder of theirs, then Ctrl-C, over an older output", SIGINT, Planted::folder, true},
        {"a file of theirs, then a stop, a new output", SIGTERM, Planted::file, false},
        {"a link of theirs, then a closed terminal, over an older output", SIGHUP, Planted::link, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Trio t;
        fs::permissions(t.dir.path(), fs::perms::all | fs::perms::sticky_bit);
        const Bytes older = counting(300);
        if (row.older_output) t.dir.write(u8"other_patched.mod", older);
        const TransferResult r = t.transfer();
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            remove_temporaries_on_interrupt();
            sys::set_fault_injector([](sys::Call c) { return c == sys::Call::unnamed ? sys::Fault{EOPNOTSUPP} : sys::Fault{}; });
            struct : Progress {
                const fs::path* dir = nullptr;
                Planted planted = Planted::folder;
                uid_t uid = 0;
                gid_t gid = 0;
                int sig = 0;
                bool progress(Stage stage, std::uint64_t done, std::uint64_t) override {
                    if (stage != Stage::writing || done == 0) return true;
                    const auto hidden = hidden_file(*dir);
                    if (!hidden) ::_exit(2);
                    // The name the signal's folder will have: the temporary's, hex digits turned about.
                    std::string aside = hidden->filename().string();
                    for (char& c : aside) {
                        if (c >= '0' && c <= '9') {
                            c = static_cast<char>('f' - (c - '0'));
                        } else if (c >= 'a' && c <= 'f') {
                            c = static_cast<char>('9' - (c - 'a'));
                        }
                    }
                    const fs::path at = *dir / aside;
                    (void)::setfsgid(gid);
                    (void)::setfsuid(uid);
                    const int made = planted == Planted::folder ? ::mkdir(at.c_str(), 0755)
                                     : planted == Planted::file ? ::close(::open(at.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644))
                                                                 : ::symlink("/", at.c_str());
                    (void)::setfsuid(0);
                    (void)::setfsgid(0);
                    if (made != 0) ::_exit(5);
                    std::raise(sig);
                    ::_exit(3);
                }
            } interrupt;
            interrupt.dir = &t.dir.path();
            interrupt.planted = row.planted;
            interrupt.uid = nobody->pw_uid;
            interrupt.gid = nobody->pw_gid;
            interrupt.sig = row.sig;
            try {
                (void)save_bytes(t.out, r.patched.bytes(), interrupt, output_rules(r));
            } catch (...) {
            }
            ::_exit(4);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == row.sig) << "status " << status;
        if (row.older_output) {
            EXPECT_TRUE(read_file(t.out) == older);
        } else {
            EXPECT_FALSE(fs::exists(fs::symlink_status(t.out)));
        }
        EXPECT_TRUE(read_file(t.mod_path) == t.mod && read_file(t.ori_path) == t.ori && read_file(t.tgt_path) == t.tgt);
        bool planted_kept = false;
        for (const fs::path& name : names_in(t.dir.path())) {
            const fs::path p = t.dir.path() / name;
            struct stat st {};
            if (::lstat(p.c_str(), &st) != 0) continue;
            if (st.st_uid == nobody->pw_uid) {
                planted_kept = true;
                continue;
            }
            EXPECT_FALSE(name.native().rfind(".ori-transfer-", 0) == 0 && S_ISREG(st.st_mode))
                << name << " (" << st.st_size << " bytes, the save's temporary) is left behind by the signal";
        }
        EXPECT_TRUE(planted_kept) << "the other user's entry went";
    }
}

// A folder made append-only or immutable in the instant after the new output took the old
// one's place, before the old one is removed: it cannot be removed any more, and stays under
// the temporary's hidden name. A save that answers "saved" must not leave it there unsaid.
// On a loop-mounted ext4.
TEST(HostileSave, AFolderLockedAfterTheSwapLeavesNoUnsaidFile) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a file system and set its attributes";
    TempDir dir;
    const Ext4Folder ext4(dir.path());
    if (!ext4.ready()) GTEST_SKIP() << "cannot loop-mount an ext4 image here";
    const fs::path folder = ext4.path();
    const auto set_flags = [&](int flags) { return ext4.set_flags(flags); };
    const struct {
        const char* name;
        int flag;
        bool named;
    } rows[] = {
        {"append-only once swapped", FS_APPEND_FL, false},
        {"append-only once swapped, named temporary", FS_APPEND_FL, true},
        {"immutable once swapped", FS_IMMUTABLE_FL, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(set_flags(0));
        for (const fs::path& name : names_in(folder)) fs::remove_all(folder / name);
        const fs::path out = folder / u8"car_patched.mod";
        const Bytes older = counting(100), image_bytes = counting(5000);
        std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(older.data()), 100);
        bool saved = false;
        std::string what;
        std::vector<fs::path> left_behind;
        try {
            // The first look at the folder's attributes after the bytes are flushed: the removal's.
            AtLastStep lock(sys::Call::flags, 1, row.named, [&] { EXPECT_TRUE(set_flags(row.flag)); });
            SaveRules rules;
            rules.left_behind = &left_behind;
            saved = save_bytes(out, image_bytes, no_progress(), rules);
        } catch (const FileError& e) {
            what = e.what();
        }
        ASSERT_TRUE(set_flags(0));
        if (saved) {
            EXPECT_TRUE(read_file(out) == image_bytes);
        }
        // A saved output is saved, and says what it left; a failed save names it in the error.
        for (const fs::path& name : names_in(folder)) {
            if (name.native().rfind(".ori-transfer-", 0) != 0) continue;
            const bool said = saved ? std::find(left_behind.begin(), left_behind.end(), folder / name) != left_behind.end()
                                    : what.find(name.string()) != std::string::npos;
            EXPECT_TRUE(said) << name << " is left unsaid; the save said: " << (saved ? "saved" : what);
        }
    }
}

// A folder made append-only or immutable in the instant the save's file in its private folder
// is removed, or just after: the file goes (the private folder is not locked), but the private
// folder can then not be removed from the locked one, and stays under a hidden name. Whatever
// the save answers, no entry of the save's may stay beside the output unsaid: neither a file
// nor a folder. On a loop-mounted ext4.
TEST(HostileSave, AFolderLockedDuringARemovalLeavesNoUnsaidFolder) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a file system and set its attributes";
    TempDir dir;
    const Ext4Folder ext4(dir.path());
    if (!ext4.ready()) GTEST_SKIP() << "cannot loop-mount an ext4 image here";
    const fs::path folder = ext4.path();
    const auto set_flags = [&](int flags) { return ext4.set_flags(flags); };
    const struct {
        const char* name;
        int flag;
        sys::Call call;
        bool named, failing;
    } rows[] = {
        {"append-only as the replaced file is removed in the private folder", FS_APPEND_FL, sys::Call::unlink, false,
         false},
        {"immutable as the replaced file is removed in the private folder", FS_IMMUTABLE_FL, sys::Call::unlink, false,
         false},
        {"append-only as the emptied private folder is removed", FS_APPEND_FL, sys::Call::rmdir, true, false},
        {"append-only as a failed named temporary is removed in the private folder", FS_APPEND_FL, sys::Call::unlink,
         true, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(set_flags(0));
        for (const fs::path& name : names_in(folder)) fs::remove_all(folder / name);
        const fs::path out = folder / u8"car_patched.mod";
        const Bytes older = counting(100), image_bytes = counting(5000);
        std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(older.data()), 100);
        bool saved = false, locked = false;
        std::string what;
        std::vector<fs::path> left_behind;
        sys::set_fault_injector([&, flushed = false](sys::Call c) mutable {
            if (row.named && c == sys::Call::unnamed) return sys::Fault{EOPNOTSUPP};
            if (c == sys::Call::flush) flushed = true;
            if (flushed && row.failing && c == sys::Call::exchange) return sys::Fault{EIO};
            if (flushed && c == row.call && !locked) locked = set_flags(row.flag);
            return sys::Fault{};
        });
        try {
            SaveRules rules;
            rules.left_behind = &left_behind;
            saved = save_bytes(out, image_bytes, no_progress(), rules);
        } catch (const FileError& e) {
            what = e.what();
        }
        sys::set_fault_injector({});
        ASSERT_TRUE(set_flags(0));
        ASSERT_TRUE(locked) << "the folder was not locked during the removal";
        EXPECT_EQ(saved, !row.failing) << what;
        EXPECT_TRUE(read_file(out) == (saved ? image_bytes : older));
        for (const fs::path& name : names_in(folder)) {
            if (name.native().rfind(".ori-transfer-", 0) != 0) continue;
            const bool said = saved ? std::find(left_behind.begin(), left_behind.end(), folder / name) != left_behind.end()
                                    : what.find(name.string()) != std::string::npos;
            EXPECT_TRUE(said) << name << (fs::is_directory(fs::symlink_status(folder / name)) ? " (a folder)" : " (a file)")
                              << " is left unsaid; the save said: " << (saved ? "saved" : what);
        }
    }
}


// A named temporary is made under a random hidden name and renamed to the one that carries its
// identity once that is known. An input moved onto the random name in the instant before (a
// process of the runner renaming a file there) is what that rename then carries: it must not
// be removed, neither by the save, which finds its temporary's name taken, nor by the sweep of
// a later run, although it sits, days old, under a name of the save's kind.
TEST(HostileSave, AnInputAtTheRandomNameBeforeItIsTaggedIsNotRemoved) {
    const struct {
        const char* name;
        bool older_output, mod;
    } rows[] = {
        {"MOD moved onto the random name, a new output", false, true},
        {"TARGET moved onto the random name, over an older output", true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Trio t;
        if (row.older_output) t.dir.write(u8"other_patched.mod", counting(300));
        const fs::path& input = row.mod ? t.mod_path : t.tgt_path;
        const Bytes& input_bytes = row.mod ? t.mod : t.tgt;
        fs::last_write_time(input, fs::file_time_type::clock::now() - std::chrono::hours(24 * 3));
        const TransferResult r = t.transfer();
        bool acted = false;
        sys::set_fault_injector([&](sys::Call c) {
            if (c == sys::Call::unnamed) return sys::Fault{EOPNOTSUPP};
            if (c == sys::Call::rename_no_replace && !acted) {  // the rename to the tagged name
                acted = true;
                if (const auto hidden = hidden_file(t.dir.path())) fs::rename(input, *hidden);
            }
            return sys::Fault{};
        });
        bool saved = false;
        try {
            saved = save_bytes(t.out, r.patched.bytes(), no_progress(), output_rules(r));
        } catch (const FileError&) {
        }
        sys::set_fault_injector({});
        ASSERT_TRUE(acted);
        EXPECT_FALSE(saved) << "saved, though an input was read otherwise than it was";
        const auto kept = [&] {
            for (const fs::path& name : names_in(t.dir.path())) {
                const fs::path p = t.dir.path() / name;
                if (fs::is_regular_file(fs::symlink_status(p)) && read_file(p) == input_bytes) return true;
            }
            return false;
        };
        EXPECT_TRUE(kept()) << "the save removed the input";
        // The next run, its own output beside, none of these inputs read.
        save_bytes(t.dir.path() / u8"next_patched.mod", counting(400));
        EXPECT_TRUE(kept()) << "the next run removed the input under the hidden name";
    }
}

}  // namespace
