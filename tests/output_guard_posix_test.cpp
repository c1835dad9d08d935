// What the save guards against besides failing calls: inputs that change while the transfer
// uses them, an output name that comes to stand for an input, links planted by another user,
// signals while the output is written, and permissions that would make a private file public.
// Every row checks every file before and after, byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <optional>

#include <fcntl.h>
#include <linux/fs.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine_test_support.h"
#include "ext4_folder.h"
#include "file_io.h"
#include "save_steps.h"
#include "save_temporary.h"
#include "system_faults.h"
#include "transfer.h"

namespace {

using namespace ori;
using namespace ori::testing;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Every regular file under `dir` with its bytes, and every link with where it points.
std::map<fs::path, Bytes> snapshot(const fs::path& dir) {
    std::map<fs::path, Bytes> files;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const fs::path rel = e.path().lexically_relative(dir);  // links not followed
        if (e.is_symlink()) {
            const std::string to = fs::read_symlink(e.path()).string();
            files[rel] = Bytes(to.begin(), to.end());
        } else if (e.is_regular_file()) {
            files[rel] = read_file(e.path());
        }
    }
    return files;
}

// Whether a folder every user may write to and that has the sticky bit lies above `path`.
bool below_sticky_folder(const fs::path& path) {
    for (fs::path p = fs::canonical(path).parent_path();; p = p.parent_path()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0 && (st.st_mode & 01002) == 01002) return true;
        if (p == p.root_path()) return false;
    }
}

// Writes one byte in place, as a program that edits the file would: same file, same size.
void poke(const fs::path& path, std::size_t at) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(static_cast<std::streamoff>(at));
    const int old = f.get();
    f.seekp(static_cast<std::streamoff>(at));
    f.put(static_cast<char>(old ^ 0xFF));
    if (!f) throw std::runtime_error("cannot poke " + utf8(path));
}

// Runs `body` in a forked child; its exit code, or 128 + the signal that ended it.
int in_child(const std::function<int()>& body) {
    const pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

bool become_nobody() {
    const passwd* nobody = getpwnam("nobody");
    return nobody != nullptr && setgid(nobody->pw_gid) == 0 && setuid(nobody->pw_uid) == 0;
}

// Calls `at_call` the `n`-th time (from 1) the file code makes `call`, and nothing else.
class OnCall {
public:
    OnCall(sys::Call call, int n, std::function<void()> at_call) {
        sys::set_fault_injector([=, seen = 0](sys::Call c) mutable {
            if (c == call && ++seen == n) at_call();
            return sys::Fault{};
        });
    }
    OnCall(const OnCall&) = delete;
    OnCall& operator=(const OnCall&) = delete;
    ~OnCall() { sys::set_fault_injector({}); }
};

// A trio in a fresh folder, every file dated in the past: a write now moves its time even
// where the file system's clock is coarse.
struct Trio {
    TempDir dir;
    Bytes ori = random_bytes(200000, 1);
    Bytes mod = ori;
    fs::path mod_path, ori_path, tgt_path, out;
    Trio() {
        mod[1000] ^= 0x5A;
        mod[150000] ^= 0xA5;
        mod_path = dir.write("car.mod", mod);
        ori_path = dir.write("car.ori", ori);
        tgt_path = dir.write("other.bin", ori);
        out = dir.path() / "other_patched.mod";
        for (const fs::path& p : {mod_path, ori_path, tgt_path}) {
            fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
        }
    }
    [[nodiscard]] Bytes patched() const {
        Bytes b = ori;
        b[1000] = mod[1000];
        b[150000] = mod[150000];
        return b;
    }
    // The transfer and the save as the window and the command line make them.
    void transfer_and_save() const {
        ScriptedBoxes boxes;
        const TransferResult r = analyse_and_patch(mod_path, ori_path, tgt_path, boxes, 4096);
        ASSERT_EQ(r.status, TransferStatus::applied);
        ASSERT_TRUE(save_bytes(out, r.patched.bytes(), no_progress(), output_rules(r)));
    }
};

// An input written while the transfer reads it, where it was read already or where it was
// not yet read, or after the transfer and before the save: never an output, and the error
// names the file. The reads come in pieces of 4 KiB: TARGET's 49 first, then MOD's and ORI's.
TEST(OutputGuard, InputChangedWhileUsedIsNamedAndNothingIsWritten) {
    const struct {
        const char* name;
        int at_read;  // 0: after the transfer, before the save
        const char* file;
        std::size_t where;
    } rows[] = {
        {"TARGET, where it was read already", 10, "other.bin", 100},
        {"TARGET, where it was not read yet", 10, "other.bin", 190000},
        {"MOD, where it was read already", 120, "car.mod", 100},
        {"ORI, where it was not read yet", 60, "car.ori", 190000},
        {"ORI, after the transfer and before the save", 0, "car.ori", 199999},
        // Read by the pair with the new byte, which TARGET does not hold: without the check,
        // a mismatch blamed on TARGET.
        {"ORI, at a change, before the pair reaches it", 30, "car.ori", 1000},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Trio t;
        const fs::path changed = t.dir.path() / row.file;
        try {
            if (row.at_read > 0) {
                OnCall edit(sys::Call::read, row.at_read, [&] { poke(changed, row.where); });
                t.transfer_and_save();
            } else {
                ScriptedBoxes boxes;
                const TransferResult r = analyse_and_patch(t.mod_path, t.ori_path, t.tgt_path, boxes, 4096);
                ASSERT_EQ(r.status, TransferStatus::applied);
                poke(changed, row.where);
                (void)save_bytes(t.out, r.patched.bytes(), no_progress(), output_rules(r));
            }
            ADD_FAILURE() << "saved";
        } catch (const FileError& e) {
            EXPECT_EQ(e.path(), changed);
            EXPECT_EQ(e.operation(), FileError::Operation::read);
            EXPECT_NE(e.reason().find("changed while being read"), std::string::npos) << e.reason();
        }
        EXPECT_EQ(names_in(t.dir.path()), (std::vector<fs::path>{"car.mod", "car.ori", "other.bin"}))
            << "no output, no temporary";
    }
}

// A change the file system's record of writes misses (times kept in whole seconds, a write
// through a memory mapping on tmpfs) is found by the bytes: here the record is taken after
// the write, as such a file system would leave it.
TEST(OutputGuard, ChangeWithoutATraceInTheFileRecordIsFoundByItsBytes) {
    for (const char* file : {"car.mod", "car.ori", "other.bin"}) {
        SCOPED_TRACE(file);
        Trio t;
        ScriptedBoxes boxes;
        TransferResult r = analyse_and_patch(t.mod_path, t.ori_path, t.tgt_path, boxes, 4096);
        ASSERT_EQ(r.status, TransferStatus::applied);
        for (InputRecord& input : r.inputs) {
            ASSERT_EQ(input.digested, input.state.size) << "read whole from the start";
            if (input.path.filename() != file) continue;
            poke(input.path, 5000);
            const InputRecord now = InputFile(input.path).record();
            input.state = now.state;  // the write left no trace in the record
        }
        try {
            (void)save_bytes(t.out, r.patched.bytes(), no_progress(), output_rules(r));
            ADD_FAILURE() << "saved";
        } catch (const FileError& e) {
            EXPECT_EQ(e.path().filename(), file);
            EXPECT_NE(e.reason().find("changed while being read"), std::string::npos) << e.reason();
        }
        EXPECT_FALSE(fs::exists(t.out));
        EXPECT_EQ(names_in(t.dir.path()).size(), 3u) << "no temporary";
    }
}

// What moves an input's change time but leaves its bytes, done while the transfer reads it:
// no change at all, and the output is saved.
TEST(OutputGuard, RecordChangesThatLeaveTheBytesAreNoChange) {
    const struct {
        const char* name;
        std::function<void(const fs::path&)> touch;
    } rows[] = {
        {"new permissions", [](const fs::path& p) { fs::permissions(p, fs::perms(0640)); }},
        {"a second hard link", [](const fs::path& p) { fs::create_hard_link(p, p.string() + ".link"); }},
        {"its access time set", [](const fs::path& p) {
             const timespec times[2] = {{1, 0}, {0, UTIME_OMIT}};
             ::utimensat(AT_FDCWD, p.c_str(), times, 0);
         }},
        {"rewritten with the same bytes, its modification time put back", [](const fs::path& p) {
             struct stat st {};
             ::stat(p.c_str(), &st);
             const Bytes same = read_file(p);
             std::ofstream(p, std::ios::binary | std::ios::in | std::ios::out)
                 .write(reinterpret_cast<const char*>(same.data()), static_cast<std::streamsize>(same.size()));
             const timespec times[2] = {st.st_atim, st.st_mtim};
             ::utimensat(AT_FDCWD, p.c_str(), times, 0);
         }},
    };
    for (const auto& row : rows) {
        for (const char* file : {"car.mod", "car.ori", "other.bin"}) {
            SCOPED_TRACE(::testing::Message() << row.name << ", " << file);
            Trio t;
            {
                OnCall touch(sys::Call::read, 60, [&] { row.touch(t.dir.path() / file); });
                t.transfer_and_save();
            }
            EXPECT_EQ(read_file(t.out), t.patched());
        }
    }
}

// An input whose read permission is taken away while the transfer reads it, by a user who
// cannot read it then: its bytes cannot be compared again, and the refusal says so rather
// than claim the file changed.
TEST(OutputGuard, InputThatCannotBeReadAgainIsSaidSo) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    Trio t;
    fs::permissions(t.dir.path(), fs::perms(0755));
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    for (const fs::path& p : {t.mod_path, t.ori_path, t.tgt_path, t.dir.path()}) {
        ASSERT_EQ(::chown(p.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    }
    const int code = in_child([&] {
        if (!become_nobody()) return 10;
        OnCall lock(sys::Call::read, 60, [&] { fs::permissions(t.ori_path, fs::perms(0200)); });
        try {
            t.transfer_and_save();
            return 11;
        } catch (const FileError& e) {
            return e.path() == t.ori_path && e.reason().find("could not be read again") != std::string::npos ? 0 : 12;
        }
    });
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(fs::exists(t.out));
    fs::permissions(t.ori_path, fs::perms(0644));
    EXPECT_EQ(read_file(t.ori_path), t.ori);
}

// The output's name made to stand for an input while the work runs. A link to an input
// made before the save opens the folder is followed and then refused; a link made while
// the output is written is replaced by the output (the input behind it is untouched); a
// hard link to an input there is refused at the last moment.
TEST(OutputGuard, OutputThatBecomesAnInputMidRunNeverReplacesIt) {
    const struct {
        const char* name;
        sys::Call when;  // the first such call
        bool hard;
        bool refused;
    } rows[] = {
        {"symbolic link to MOD made while TARGET is read", sys::Call::read, false, true},
        {"symbolic link to MOD made while the output is written", sys::Call::flush, false, false},
        {"hard link to MOD made while the output is written", sys::Call::flush, true, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Trio t;
        const auto before = snapshot(t.dir.path());
        try {
            OnCall link(row.when, 1, [&] {
                if (row.hard) {
                    fs::create_hard_link(t.mod_path, t.out);
                } else {
                    fs::create_symlink("car.mod", t.out);
                }
            });
            t.transfer_and_save();
            EXPECT_FALSE(row.refused) << "saved";
            EXPECT_FALSE(fs::is_symlink(t.out));
            EXPECT_EQ(read_file(t.out), t.patched());
        } catch (const OutputIsInput& e) {
            EXPECT_TRUE(row.refused) << e.what();
            EXPECT_EQ(e.path(), t.out);
        }
        auto after = snapshot(t.dir.path());
        after.erase("other_patched.mod");
        EXPECT_EQ(after, before) << "MOD, ORI and TARGET as they were, and no temporary";
    }
}

// Files the caller protects by identity stay protected under any name: one moved onto the
// output's name after the caller took its identity is not replaced.
TEST(OutputGuard, ProtectedFileMovedOntoTheOutputNameIsKept) {
    TempDir dir;
    const fs::path earlier = dir.write("b.bin", counting(500));
    const std::optional<FileId> id = file_id(earlier);
    ASSERT_TRUE(id);
    const fs::path out = dir.path() / "a_patched.mod";
    fs::rename(earlier, out);
    SaveRules rules;
    rules.keep = std::span(&*id, 1);
    EXPECT_THROW((void)save_bytes(out, counting(10), no_progress(), rules), OutputIsInput);
    EXPECT_EQ(read_file(out), counting(500));
    EXPECT_EQ(names_in(dir.path()), std::vector<fs::path>{"a_patched.mod"});
}

// The system's rule for links in shared folders, with its inputs.
TEST(OutputGuard, LinkRuleOfSharedStickyFolders) {
    const struct {
        bool sticky, world_writable;
        std::uint32_t folder_owner, link_owner, runner;
        bool follow;
    } rows[] = {
        {true, true, 0, 1000, 0, false},     // another user's link in /tmp, followed by root
        {true, true, 0, 1000, 1001, false},  // ... by a third user
        {true, true, 0, 1000, 1000, true},   // one's own link
        {true, true, 1000, 1000, 0, true},   // the folder owner's link
        {true, false, 0, 1000, 0, true},     // sticky, but only its owner may write there
        {false, true, 0, 1000, 0, true},     // writable by all, not sticky: the rule does not apply
        {false, false, 0, 1000, 0, true},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(may_follow_link(r.sticky, r.world_writable, r.folder_owner, r.link_owner, r.runner), r.follow)
            << r.sticky << r.world_writable << " folder " << r.folder_owner << " link " << r.link_owner << " runner "
            << r.runner;
    }
}

// What another user planted in a shared folder, as root meets it: a link at the output's
// name, a file there, or a link on the way to the output's folder. The system's rule decides,
// also where the system itself has it switched off (fs.protected_symlinks=0).
TEST(OutputGuard, WhatAnotherUserPlantedInAStickyFolderIsNotUsed) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    TempDir dir;
    fs::permissions(dir.path(), fs::perms(0755));
    fs::create_directory(dir.path() / "private");
    enum class Plant { link, file, folder_link };
    const struct {
        const char* name;
        fs::perms folder_mode;
        bool folder_is_nobodys;
        bool planted_by_nobody;
        Plant plant;
        const char* points_to;  // for links, from the shared folder
        const char* save_to;    // from the shared folder
        bool used;
    } rows[] = {
        {"another user's link to root's file, sticky folder", fs::perms(01777), false, true, Plant::link, "../victim",
         "car_patched.mod", false},
        {"another user's dangling link, sticky folder", fs::perms(01777), false, true, Plant::link, "../created",
         "car_patched.mod", false},
        {"root's own link, sticky folder", fs::perms(01777), false, false, Plant::link, "../victim", "car_patched.mod",
         true},
        // The system's rule would follow these two; the file at the end of a link at the
        // output's name is the one replaced, so only one's own links (and root's) are.
        {"the folder owner's link, sticky folder", fs::perms(01777), true, true, Plant::link, "../victim",
         "car_patched.mod", false},
        {"another user's link, folder not sticky", fs::perms(0777), false, true, Plant::link, "../victim",
         "car_patched.mod", false},
        {"another user's link in their own folder", fs::perms(0755), true, true, Plant::link, "../victim",
         "car_patched.mod", false},
        // Not sticky itself, but where the test's folder lies below a sticky one (/tmp), that
        // folder's rule holds at every depth.
        {"another user's link to a folder on the way, folder not sticky", fs::perms(0777), false, true,
         Plant::folder_link, "../private", "out/car_patched.mod", !below_sticky_folder(dir.path())},
        {"another user's file at the output's name, sticky folder", fs::perms(01777), false, true, Plant::file, "",
         "car_patched.mod", false},
        {"root's own file there", fs::perms(01777), false, false, Plant::file, "", "car_patched.mod", true},
        {"another user's link to a private folder on the way", fs::perms(01777), false, true, Plant::folder_link,
         "../private", "out/car_patched.mod", false},
        {"root's own link to that folder", fs::perms(01777), false, false, Plant::folder_link, "../private",
         "out/car_patched.mod", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        dir.write("victim", counting(50));
        const fs::path shared = dir.path() / "shared";
        fs::create_directory(shared);
        fs::permissions(shared, row.folder_mode);
        const passwd* nobody = getpwnam("nobody");
        ASSERT_NE(nobody, nullptr);
        if (row.folder_is_nobodys) {
            ASSERT_EQ(::chown(shared.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        }
        const fs::path planted = shared / (row.plant == Plant::folder_link ? "out" : "car_patched.mod");
        const auto plant = [&] {
            if (row.plant != Plant::file) return ::symlink(row.points_to, planted.c_str()) == 0;
            const int fd = ::open(planted.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
            return fd >= 0 && ::fchmod(fd, 0666) == 0 && ::close(fd) == 0;
        };
        if (row.planted_by_nobody) {
            ASSERT_EQ(in_child([&] { return become_nobody() && plant() ? 0 : 1; }), 0);
        } else {
            ASSERT_TRUE(plant());
        }
        const fs::path out = shared / row.save_to;
        const auto before = snapshot(dir.path());
        try {
            save_bytes(out, counting(3000));
            EXPECT_TRUE(row.used) << "used";
            EXPECT_EQ(read_file(out), counting(3000));
        } catch (const FileError& e) {
            EXPECT_FALSE(row.used) << e.what();
            EXPECT_EQ(e.path(), out);
            EXPECT_NE(e.reason().find("another user"), std::string::npos) << e.reason();
            EXPECT_EQ(snapshot(dir.path()), before) << "nothing written, created or left";
        }
        EXPECT_EQ(fs::is_symlink(planted), row.plant != Plant::file);
        fs::remove_all(shared);
        for (const char* left : {"created", "private/car_patched.mod"}) {
            std::error_code ignored;
            fs::remove(dir.path() / left, ignored);
        }
    }
}

// Temporaries that killed runs left beside the output go with the next save once they are a
// day old, known by a name that carries their identity (or, for an older output a swap left
// there, the second identity it carries); anything else that only looks like one stays: a
// file under a name that does not carry its own identity may be another's moved there.
TEST(OutputGuard, DayOldTemporariesOfEarlierRunsAreRemoved) {
    TempDir dir;
    std::vector<fs::path> stays;
    const auto age = [](const fs::path& p, std::chrono::hours hours) {
        fs::last_write_time(p, fs::file_time_type::clock::now() - hours);
    };
    const auto aged = [&](const fs::path& name, std::chrono::hours hours) {
        age(dir.write(name, counting(10)), hours);
        return name;
    };
    // A file renamed to a name carrying its identity, first or second.
    const auto tagged = [&](const fs::path& in, std::chrono::hours hours, bool second) {
        const fs::path p = in / u8"x";
        std::ofstream(p) << "left by a killed save";
        const FileId id = *file_id(p), other{id.device, id.index + 12345};
        const fs::path name = second ? saving::hidden_name_for(other, &id) : saving::hidden_name_for(id);
        fs::rename(p, in / name);
        age(in / name, hours);
        return name;
    };
    (void)tagged(dir.path(), std::chrono::hours(25), false);                   // goes
    (void)tagged(dir.path(), std::chrono::hours(25), true);                    // goes
    stays.push_back(tagged(dir.path(), std::chrono::hours(23), false));        // a save may still write it
    stays.push_back(aged(u8".ori-transfer-0123456789abcdef.tmp", std::chrono::hours(25)));  // not its identity
    stays.push_back(aged(u8".ori-transfer-notatemporary.tmp", std::chrono::hours(48)));
    stays.push_back(aged(u8".ori-transfer-0123456789ABCDEF.tmp", std::chrono::hours(48)));
    stays.push_back(aged(u8"car.ori-transfer-0123456789abcdef.tmp", std::chrono::hours(48)));
    fs::create_directory(dir.path() / u8".ori-transfer-1111111111111111.tmp");
    stays.push_back(u8".ori-transfer-1111111111111111.tmp");
    fs::create_symlink("car.mod", dir.path() / u8".ori-transfer-2222222222222222.tmp");
    stays.push_back(u8".ori-transfer-2222222222222222.tmp");
    // The private folders a killed removal leaves: one a day old goes with the file it holds
    // under that file's identity; one holding another file (moved in just before the kill), a
    // newer one, or one that others may enter (no folder of a removal), stays.
    const auto folder = [&](const fs::path& name, fs::perms perms, std::chrono::hours hours, bool own_file) {
        const fs::path p = dir.path() / name;
        fs::create_directory(p);
        if (own_file) {
            (void)tagged(p, hours, false);
        } else {
            std::ofstream(p / u8"f") << "an input";
            age(p / u8"f", hours);
        }
        fs::permissions(p, perms);
        age(p, hours);
        return name;
    };
    (void)folder(u8".ori-transfer-3333333333333333.tmp", fs::perms::owner_all, std::chrono::hours(25), true);  // goes
    stays.push_back(folder(u8".ori-transfer-6666666666666666.tmp", fs::perms::owner_all, std::chrono::hours(25), false));
    stays.push_back(folder(u8".ori-transfer-4444444444444444.tmp", fs::perms::owner_all, std::chrono::hours(23), true));
    stays.push_back(folder(u8".ori-transfer-5555555555555555.tmp", fs::perms(0755), std::chrono::hours(48), true));
    save_bytes(dir.path() / u8"car_patched.mod", counting(100));
    stays.push_back(u8"car_patched.mod");
    std::sort(stays.begin(), stays.end());
    EXPECT_EQ(names_in(dir.path()), stays);
    EXPECT_TRUE(fs::exists(dir.path() / u8".ori-transfer-6666666666666666.tmp" / u8"f"));
    EXPECT_FALSE(fs::is_empty(dir.path() / u8".ori-transfer-4444444444444444.tmp"));
    EXPECT_FALSE(fs::is_empty(dir.path() / u8".ori-transfer-5555555555555555.tmp"));
}

// The same file planted while the output is written: the last check before the rename
// finds it, and it stays as its owner made it.
TEST(OutputGuard, FileAnotherUserPlantsDuringTheSaveIsNotReplaced) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    TempDir dir;
    fs::permissions(dir.path(), fs::perms(0755));
    const fs::path shared = dir.path() / "shared";
    fs::create_directory(shared);
    fs::permissions(shared, fs::perms(01777));
    const fs::path out = shared / "car_patched.mod";
    const auto plant = [&] {
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
        return fd >= 0 && ::write(fd, "theirs", 6) == 6 && ::close(fd) == 0;
    };
    try {
        OnCall during(sys::Call::flush, 1, [&] { ASSERT_EQ(in_child([&] { return become_nobody() && plant() ? 0 : 1; }), 0); });
        save_bytes(out, counting(3000));
        ADD_FAILURE() << "replaced";
    } catch (const FileError& e) {
        EXPECT_NE(e.reason().find("another user"), std::string::npos) << e.reason();
    }
    EXPECT_EQ(read_file(out), (Bytes{'t', 'h', 'e', 'i', 'r', 's'}));
    EXPECT_EQ(names_in(shared), std::vector<fs::path>{"car_patched.mod"});
}

// The folders --output-dir names are made as a save walks: never behind a link another user
// planted in a shared folder, and through one's own link as the system would.
TEST(OutputGuard, FoldersAreMadeOnlyWhereASaveWouldGo) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    TempDir dir;
    fs::permissions(dir.path(), fs::perms(0755));
    for (const bool planted_by_nobody : {true, false}) {
        SCOPED_TRACE(planted_by_nobody ? "another user's link" : "root's own link");
        fs::create_directory(dir.path() / "private");
        const fs::path shared = dir.path() / "shared";
        fs::create_directory(shared);
        fs::permissions(shared, fs::perms(01777));
        const auto plant = [&] { return ::symlink("../private", (shared / "out").c_str()) == 0; };
        if (planted_by_nobody) {
            ASSERT_EQ(in_child([&] { return become_nobody() && plant() ? 0 : 1; }), 0);
        } else {
            ASSERT_TRUE(plant());
        }
        try {
            make_folders(shared / "out" / "x" / "y");
            EXPECT_FALSE(planted_by_nobody) << "made";
        } catch (const FileError& e) {
            EXPECT_TRUE(planted_by_nobody) << e.what();
            EXPECT_NE(e.reason().find("another user"), std::string::npos) << e.reason();
        }
        EXPECT_EQ(fs::is_directory(dir.path() / "private" / "x" / "y"), !planted_by_nobody);
        fs::remove_all(shared);
        fs::remove_all(dir.path() / "private");
    }
}

// Links of the system's process table (/proc) name open files and folders of running
// programs: their text is no path. A save through /proc/self/cwd goes where the system
// would take it, and nowhere when the working folder is gone; such a link as the output's
// own name is no file to replace.
TEST(OutputGuard, LinksOfRunningProgramsAreFollowedOnlyAsTheSystemWould) {
    TempDir dir;
    const fs::path work = dir.path() / "work";
    fs::create_directory(work);
    const int code = in_child([&] {
        if (::chdir(work.c_str()) != 0) return 10;
        try {
            save_bytes("/proc/self/cwd/live.mod", counting(20));
        } catch (const FileError&) {
            return 11;
        }
        const int held = ::open("live.mod", O_RDONLY);
        try {
            save_bytes("/proc/self/fd/" + std::to_string(held), counting(30));
            return 12;
        } catch (const FileError& e) {
            if (e.reason() != "not a regular file") return 13;
        }
        if (::rmdir(work.c_str()) == 0) return 14;  // not empty: live.mod is there
        fs::remove(work / "live.mod");
        if (::rmdir(work.c_str()) != 0) return 15;
        // The text the system shows for a removed folder, made into a folder by someone else.
        fs::create_directory(dir.path() / "work (deleted)");
        try {
            save_bytes("/proc/self/cwd/gone.mod", counting(40));
            return 16;
        } catch (const FileError&) {
            return 0;
        }
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(names_in(dir.path()), std::vector<fs::path>{"work (deleted)"});
    EXPECT_EQ(names_in(dir.path() / "work (deleted)"), std::vector<fs::path>{}) << "the output went by the link's text";
}

// A new output is as private as TARGET; a replaced one keeps its bits, but never setuid,
// setgid or sticky. The owner may always read and write the output.
TEST(OutputGuard, OutputPermissionsFollowTargetAndDropSpecialBits) {
    const struct {
        const char* name;
        mode_t target, umask;
        int existing;  // the replaced output's bits; -1: none
        mode_t expected;
    } rows[] = {
        {"private TARGET under umask 022", 0600, 022, -1, 0600},
        {"group-readable TARGET", 0640, 022, -1, 0640},
        {"open TARGET under umask 077", 0644, 077, -1, 0600},
        {"read-only TARGET", 0444, 022, -1, 0644},
        {"replaced output keeps its bits", 0600, 022, 0664, 0664},
        {"replaced output loses setuid, setgid and sticky", 0600, 022, 07777, 0777},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Trio t;
        fs::permissions(t.tgt_path, fs::perms(row.target));
        if (row.existing >= 0) {
            t.dir.write("other_patched.mod", counting(10));
            ASSERT_EQ(::chmod(t.out.c_str(), static_cast<mode_t>(row.existing)), 0);
        }
        const mode_t old_mask = ::umask(row.umask);
        t.transfer_and_save();
        ::umask(old_mask);
        struct stat st {};
        ASSERT_EQ(::stat(t.out.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, row.expected) << std::oct << (st.st_mode & 07777);
        EXPECT_EQ(read_file(t.out), t.patched());
    }
}

// A signal during the save, in a child set up as the programs' mains set themselves up:
// the old output stays whole and no temporary is left, whether the file system gives the
// temporary no name or the save has to name it. A signal the program was started ignoring
// stays ignored, and the save completes.
TEST(OutputGuard, SignalDuringTheSaveLeavesTheOldOutputAndNoTemporary) {
    const Bytes old_bytes = counting(1000);
    const Bytes new_bytes = random_bytes((std::size_t{9} << 20) + 5, 3);  // three pieces of 4 MiB and a bit
    // Ctrl-C, a stop, a closed terminal, Ctrl-\, a user's signal and a CPU-time limit.
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGXCPU}) {
        for (const bool named : {false, true}) {
            for (const bool ignored : {false, true}) {
                SCOPED_TRACE(::testing::Message() << strsignal(sig) << (named ? ", named temporary" : ", unnamed")
                                                  << (ignored ? ", ignored from the start" : ""));
                TempDir dir;
                const fs::path out = dir.write("car_patched.mod", old_bytes);
                const int code = in_child([&] {
                    const rlimit no_core{0, 0};  // Ctrl-\ and the CPU limit would dump one
                    setrlimit(RLIMIT_CORE, &no_core);
                    if (ignored) std::signal(sig, SIG_IGN);
                    remove_temporaries_on_interrupt();
                    if (named) {
                        sys::set_fault_injector([](sys::Call c) {
                            return c == sys::Call::unnamed ? sys::Fault{EOPNOTSUPP} : sys::Fault{};
                        });
                    }
                    struct : Progress {
                        int sig = 0;
                        bool progress(Stage, std::uint64_t done, std::uint64_t) override {
                            if (done > 0) std::raise(sig);  // with a piece written
                            return true;
                        }
                    } interrupt;
                    interrupt.sig = sig;
                    try {
                        return save_bytes(out, new_bytes, interrupt) ? 0 : 1;
                    } catch (...) {
                        return 2;
                    }
                });
                EXPECT_EQ(code, ignored ? 0 : 128 + sig);
                EXPECT_EQ(read_file(out), ignored ? new_bytes : old_bytes);
                EXPECT_EQ(names_in(dir.path()), std::vector<fs::path>{"car_patched.mod"}) << "a temporary is left";
            }
        }
    }
}

// A signal in the instant after a file was moved onto the named temporary's hidden name, just
// before the rename to a free name or the swap with an older output: the signal's handler
// removes the temporary, and must not remove that other file in its place.
TEST(OutputGuard, SignalAfterAFileWasMovedOntoTheTemporarysNameLeavesThatFile) {
    const struct {
        const char* name;
        bool older_output;
        sys::Call call;
    } rows[] = {
        {"just before the rename to a free name", false, sys::Call::rename_no_replace},
        {"just before the swap with an older output", true, sys::Call::exchange},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const Bytes old_bytes = counting(1000), moved = random_bytes(3000, 9);
        const fs::path out = dir.path() / u8"car_patched.mod";
        if (row.older_output) dir.write(u8"car_patched.mod", old_bytes);
        const fs::path mod = dir.write(u8"car.mod", moved);
        const int code = in_child([&] {
            remove_temporaries_on_interrupt();
            const auto act = [&] {
                for (const fs::path& name : names_in(dir.path())) {
                    if (name.native().rfind(".ori-transfer-", 0) == 0) fs::rename(mod, dir.path() / name);
                }
                std::raise(SIGINT);
            };
            AtLastStep step(row.call, 1, true, act);
            try {
                save_bytes(out, counting(2000));
                return 0;
            } catch (...) {
                return 2;
            }
        });
        EXPECT_EQ(code, 128 + SIGINT);
        bool kept = false;
        for (const fs::path& name : names_in(dir.path())) {
            if (fs::is_regular_file(dir.path() / name) && read_file(dir.path() / name) == moved) kept = true;
        }
        EXPECT_TRUE(kept) << "the moved file is gone";
        if (row.older_output) {
            EXPECT_EQ(read_file(out), old_bytes);
        }
        std::size_t others = 0;
        for (const fs::path& name : names_in(dir.path())) {
            if (name != u8"car_patched.mod") ++others;
        }
        EXPECT_EQ(others, 1u) << "more than the moved file is left beside the output";
    }
}

// A second user that really exists on this machine, made for the tests where missing.
const passwd* second_user() {
    static const passwd* user = [] {
        if (getpwnam("ori-second") == nullptr) {
            (void)!std::system("useradd --system --no-create-home --shell /usr/sbin/nologin ori-second >/dev/null 2>&1");
        }
        const passwd* found = getpwnam("ori-second");
        return found != nullptr ? found : getpwnam("nobody");
    }();
    return user;
}

bool become(const passwd* user) { return setgid(user->pw_gid) == 0 && setuid(user->pw_uid) == 0; }

// An input moved onto the output's name, or another user's file planted there, at each of
// the save's last steps: while the inputs are read again for the last check, just before a
// free name is taken (the unnamed temporary linked there, or the named one renamed there),
// and just before an older output is swapped out. It is never replaced; the inputs' bytes all
// stay, under the names they were moved to, and no temporary is left.
TEST(OutputGuard, WhatComesToTheOutputNameAtTheLastMomentIsNotReplaced) {
    enum class Act { move_mod, move_ori, move_target, plant_theirs, move_own_file };
    enum class End { output_is_input, another_user, saved };
    const struct {
        const char* name;
        bool older_output, named;
        sys::Call call;
        int nth;
        Act act;
        End end;
    } rows[] = {
        {"MOD moved onto a new name while ORI is read again", false, false, sys::Call::open, 2, Act::move_mod,
         End::output_is_input},
        {"MOD moved onto a new name while TARGET is read again", false, false, sys::Call::open, 3, Act::move_mod,
         End::output_is_input},
        {"ORI moved onto a new name while TARGET is read again", false, true, sys::Call::open, 3, Act::move_ori,
         End::output_is_input},
        {"MOD moved onto a new name just before the temporary is linked there", false, false, sys::Call::link, 1,
         Act::move_mod, End::output_is_input},
        {"TARGET moved onto a new name just before the named temporary is renamed there", false, true,
         sys::Call::rename_no_replace, 1, Act::move_target, End::output_is_input},
        {"MOD moved over an older output while ORI is read again", true, false, sys::Call::open, 2, Act::move_mod,
         End::output_is_input},
        {"MOD moved over an older output just before the swap", true, false, sys::Call::exchange, 1, Act::move_mod,
         End::output_is_input},
        {"ORI moved over an older output just before the swap, named temporary", true, true, sys::Call::exchange, 1,
         Act::move_ori, End::output_is_input},
        {"another user's file planted at a new name while TARGET is read again", false, false, sys::Call::open, 3,
         Act::plant_theirs, End::another_user},
        {"another user's file planted at a new name just before the link", false, false, sys::Call::link, 1,
         Act::plant_theirs, End::another_user},
        {"another user's file planted at a new name just before the rename", false, true, sys::Call::rename_no_replace, 1,
         Act::plant_theirs, End::another_user},
        // Not the file checked, but one the save may replace: swapped back, looked at, replaced.
        {"one's own other file moved over an older output just before the swap", true, false, sys::Call::exchange, 1,
         Act::move_own_file, End::saved},
    };
    int skipped = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const bool theirs = row.act == Act::plant_theirs;
        if (theirs && geteuid() != 0) {
            ++skipped;
            continue;
        }
        DistinctTrio t;
        if (theirs) fs::permissions(t.dir.path(), fs::perms(01777));  // a shared folder, as /tmp
        const Bytes older = counting(300);
        if (row.older_output) t.dir.write("other_patched.mod", older);
        const Bytes own = counting(777);
        const fs::path own_path = t.dir.write("mine.bin", own);
        const TransferResult r = t.transfer();
        std::optional<Bytes> moved;
        const auto act = [&] {
            switch (row.act) {
                case Act::move_mod: moved = t.mod; fs::rename(t.mod_path, t.out); break;
                case Act::move_ori: moved = t.ori; fs::rename(t.ori_path, t.out); break;
                case Act::move_target: moved = t.tgt; fs::rename(t.tgt_path, t.out); break;
                case Act::move_own_file: moved = own; fs::rename(own_path, t.out); break;
                case Act::plant_theirs:
                    moved = Bytes{'t', 'h', 'e', 'i', 'r', 's'};
                    if (row.older_output) fs::remove(t.out);
                    ASSERT_EQ(in_child([&] {
                                  const int fd = become(second_user())
                                                     ? ::open(t.out.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644)
                                                     : -1;
                                  return fd >= 0 && ::write(fd, "theirs", 6) == 6 && ::close(fd) == 0 ? 0 : 1;
                              }),
                              0);
                    break;
            }
        };
        End end = End::saved;
        std::string what;
        try {
            AtLastStep step(row.call, row.nth, row.named, act);
            (void)save_bytes(t.out, r.patched.bytes(), no_progress(), output_rules(r));
        } catch (const OutputIsInput& e) {
            end = End::output_is_input;
            what = e.what();
        } catch (const FileError& e) {
            end = e.reason().find("another user") != std::string::npos ? End::another_user : End::saved;
            what = e.what();
            if (end == End::saved) ADD_FAILURE() << "other error: " << what;
        }
        if (!moved) {
            ADD_FAILURE() << "the step was never reached";
            continue;
        }
        EXPECT_EQ(end, row.end) << what;
        EXPECT_EQ(read_file(t.out), row.end == End::saved ? t.patched() : *moved);
        for (const auto& [path, bytes] : {std::pair{t.mod_path, t.mod}, std::pair{t.ori_path, t.ori},
                                          std::pair{t.tgt_path, t.tgt}, std::pair{own_path, own}}) {
            if (fs::exists(path)) {
                EXPECT_EQ(read_file(path), bytes) << path;
            }
        }
        for (const fs::path& name : names_in(t.dir.path())) {
            EXPECT_NE(name.string().rfind(".ori-transfer-", 0), 0u) << "a temporary is left: " << name;
        }
    }
    if (skipped > 0) GTEST_SKIP() << skipped << " rows with another user's file need root to act as that user";
}

// A file at the output's name that holds an input's exact bytes under another identity (a
// copy, as an overlay or bind mount or a network file system shows one file) is that input;
// one that only has an input's size, or holds the very bytes about to be written, is not.
// Files read earlier in the run (SaveRules::read) count alike, by identity and by bytes.
TEST(OutputGuard, FileHoldingAnInputsBytesAtTheOutputNameIsThatInput) {
    enum class Put { copy_mod, copy_ori, copy_target, same_size_other_bytes, other_size, new_output_bytes,
                     copy_read_earlier, read_earlier_itself };
    const struct {
        const char* name;
        Put put;
        bool refused;
    } rows[] = {
        {"a copy of MOD", Put::copy_mod, true},
        {"a copy of ORI", Put::copy_ori, true},
        {"a copy of TARGET", Put::copy_target, true},
        {"a file of TARGET's size with other bytes", Put::same_size_other_bytes, false},
        {"a file of another size", Put::other_size, false},
        {"the bytes about to be written", Put::new_output_bytes, false},
        {"a copy of a file read earlier in the run", Put::copy_read_earlier, true},
        {"a file read earlier in the run, moved there", Put::read_earlier_itself, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        DistinctTrio t;
        const Bytes earlier = random_bytes(200000, 99);
        const fs::path earlier_path = t.dir.write("earlier.bin", earlier);
        const InputRecord earlier_read = InputFile(earlier_path).record();  // opened, not read yet
        std::vector<InputRecord> read_before;
        {
            InputFile f(earlier_path);
            Bytes sink(earlier.size());
            f.read(sink.data(), sink.size());
            read_before.push_back(f.record());
        }
        ASSERT_EQ(earlier_read.digested, 0u);
        Bytes there;
        switch (row.put) {
            case Put::copy_mod: there = t.mod; break;
            case Put::copy_ori: there = t.ori; break;
            case Put::copy_target: there = t.tgt; break;
            case Put::same_size_other_bytes: there = random_bytes(t.tgt.size(), 5); break;
            case Put::other_size: there = counting(4096); break;
            case Put::new_output_bytes: there = t.patched(); break;
            case Put::copy_read_earlier: there = earlier; break;
            case Put::read_earlier_itself: there = earlier; break;
        }
        if (row.put == Put::read_earlier_itself) {
            fs::rename(earlier_path, t.out);
        } else {
            t.dir.write("other_patched.mod", there);
        }
        const TransferResult r = t.transfer();
        SaveRules rules = output_rules(r);
        rules.read = read_before;
        try {
            (void)save_bytes(t.out, r.patched.bytes(), no_progress(), rules);
            EXPECT_FALSE(row.refused) << "replaced";
            EXPECT_EQ(read_file(t.out), t.patched());
        } catch (const OutputIsInput& e) {
            EXPECT_TRUE(row.refused) << e.what();
            EXPECT_EQ(read_file(t.out), there);
        }
        EXPECT_EQ(read_file(t.mod_path), t.mod);
        EXPECT_EQ(read_file(t.ori_path), t.ori);
        EXPECT_EQ(read_file(t.tgt_path), t.tgt);
    }
}

// Through an overlay mount one file shows two identities: MOD named through the merged
// folder is the file the lower folder holds at TARGET's output name.
TEST(OutputGuard, InputSeenThroughAnOverlayMountIsNotReplaced) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount an overlay";
    TempDir dir;
    for (const char* d : {"lower", "upper", "work", "merged"}) fs::create_directory(dir.path() / d);
    const Bytes ori = random_bytes(100000, 21);
    Bytes mod = ori, tgt = ori;
    mod[500] ^= 1;
    tgt[60000] ^= 2;
    const fs::path lower = dir.path() / "lower";
    dir.write("lower/other_patched.mod", mod);  // MOD, an earlier run's output renamed back
    dir.write("lower/other.bin", tgt);
    dir.write("car.ori", ori);
    const std::string options = "lowerdir=" + lower.string() + ",upperdir=" + (dir.path() / "upper").string() +
                                ",workdir=" + (dir.path() / "work").string();
    const fs::path merged = dir.path() / "merged";
    if (::mount("overlay", merged.c_str(), "overlay", 0, options.c_str()) != 0) {
        GTEST_SKIP() << "cannot mount an overlay here: " << std::strerror(errno);
    }
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{merged};
    const fs::path mod_path = merged / "other_patched.mod", out = lower / "other_patched.mod";
    ASSERT_NE(file_id(mod_path), file_id(out)) << "the overlay shows one identity: nothing to test";
    ScriptedBoxes boxes;
    const TransferResult r = analyse_and_patch(mod_path, dir.path() / "car.ori", lower / "other.bin", boxes, 4096);
    ASSERT_EQ(r.status, TransferStatus::applied);
    EXPECT_THROW((void)save_bytes(out, r.patched.bytes(), no_progress(), output_rules(r)), OutputIsInput);
    EXPECT_EQ(read_file(out), mod);
    EXPECT_EQ(read_file(mod_path), mod);
    EXPECT_EQ(names_in(lower), (std::vector<fs::path>{"other.bin", "other_patched.mod"}));
}

// Below a folder every user may write to and that has the sticky bit, every folder and link
// on the way must be the runner's or root's, at any depth: another user's folder there, or
// their link inside one's own folder there, is theirs to point anywhere. The refusal names
// the folder (or link) and its owner; nothing is written, made or left. Folders for
// --output-dir are made by the same walk.
TEST(OutputGuard, StepsBelowASharedFolderMustBeTheRunnersOrRoots) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    const passwd* other = second_user();
    ASSERT_NE(other, nullptr);
    enum class Step { theirs, root };
    const struct {
        const char* name;
        const char* folders;  // made under the shared folder, one per "/"; * marks the other user's
        const char* link;     // "" or a link "name" in the last folder, to the private folder
        bool link_theirs;
        const char* save_to;  // under the shared folder
        bool make_folders;
        bool used;
        const char* named;    // what the refusal names
    } rows[] = {
        {"another user's folder with their empty output in it", "*results", "", false, "results/car_patched.mod",
         false, false, "results"},
        {"another user's folder, --output-dir made inside it", "*results", "", false, "results/new/car_patched.mod",
         true, false, "results"},
        {"another user's link in another user's folder", "*jobs", "out", true, "jobs/out/victim_patched.mod", false,
         false, "jobs"},
        {"another user's link in root's folder", "jobs", "out", true, "jobs/out/victim_patched.mod", false, false,
         "out"},
        {"another user's folder two levels down", "mine/*theirs", "", false, "mine/theirs/car_patched.mod", false,
         false, "theirs"},
        {"root's folders and root's link", "mine/deeper", "out", false, "mine/deeper/out/victim_patched.mod", false,
         true, ""},
        {"root's folders, --output-dir made there", "mine", "", false, "mine/a/b/car_patched.mod", true, true, ""},
        // A relative path begins in the working folder: the folders above it are judged too.
        {"from inside another user's folder, a relative path", "*results", "", false, "@car_patched.mod", false,
         false, "results"},
        {"from inside another user's folder, going up and down again", "mine/*theirs", "", false,
         "@../theirs/car_patched.mod", false, false, "theirs"},
        {"from inside root's folder, a relative path", "mine/deeper", "", false, "@car_patched.mod", false, true, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        fs::permissions(dir.path(), fs::perms(0755));
        const fs::path priv = dir.path() / "private", shared = dir.path() / "shared";
        fs::create_directory(priv);
        fs::permissions(priv, fs::perms(0700));
        dir.write("private/victim_patched.mod", counting(50));
        fs::create_directory(shared);
        fs::permissions(shared, fs::perms(01777));
        fs::path at = shared;
        std::string list = row.folders;
        for (std::size_t from = 0; from < list.size();) {
            const std::size_t to = std::min(list.find('/', from), list.size());
            std::string name = list.substr(from, to - from);
            from = to + 1;
            const bool theirs = name[0] == '*';
            if (theirs) name.erase(0, 1);
            at /= name;
            fs::create_directory(at);
            fs::permissions(at, fs::perms(0777));
            if (theirs) {
                ASSERT_EQ(::chown(at.c_str(), other->pw_uid, other->pw_gid), 0);
            }
        }
        if (row.folders[0] == '*' && std::string(row.link).empty()) {
            // Their empty output waiting there, readable by them.
            ASSERT_EQ(in_child([&] {
                          const int fd = become(other) ? ::open((at / "car_patched.mod").c_str(),
                                                                O_WRONLY | O_CREAT | O_EXCL, 0644)
                                                       : -1;
                          return fd >= 0 && ::close(fd) == 0 ? 0 : 1;
                      }),
                      0);
        }
        if (*row.link != '\0') {
            const fs::path link = at / row.link;
            if (row.link_theirs) {
                ASSERT_EQ(in_child([&] { return become(other) && ::symlink(priv.c_str(), link.c_str()) == 0 ? 0 : 1; }),
                          0);
            } else {
                fs::create_symlink(priv, link);
            }
        }
        // "@": relative to the last folder made, which is then the working folder.
        const bool relative = row.save_to[0] == '@';
        const fs::path out = relative ? fs::path(row.save_to + 1) : shared / row.save_to;
        const fs::path was = fs::current_path();
        if (relative) fs::current_path(at);
        struct Back {
            fs::path to;
            bool go;
            ~Back() {
                if (go) fs::current_path(to);
            }
        } back{was, relative};
        const auto before = snapshot(dir.path());
        try {
            if (row.make_folders) make_folders(out.parent_path());
            save_bytes(out, counting(3000));
            EXPECT_TRUE(row.used) << "used";
            EXPECT_EQ(read_file(out), counting(3000));
        } catch (const FileError& e) {
            EXPECT_FALSE(row.used) << e.what();
            EXPECT_EQ(e.path(), row.make_folders ? out.parent_path() : out);
            EXPECT_NE(e.reason().find("another user, " + std::string(other->pw_name) + " (user " +
                                      std::to_string(other->pw_uid) + ")"),
                      std::string::npos)
                << e.reason();
            EXPECT_NE(e.reason().find(std::string(row.named) + "\" "), std::string::npos) << e.reason();
            EXPECT_NE(e.reason().find(shared.string()), std::string::npos) << "names the shared folder: " << e.reason();
            EXPECT_EQ(snapshot(dir.path()), before) << "nothing written, made or left";
        }
        EXPECT_EQ(read_file(priv / "victim_patched.mod"), row.used && *row.link != '\0' ? counting(3000) : counting(50));
    }
}

// A folder where files may be added but never renamed or removed (chattr +a), or nothing
// changed at all (+i), is refused before any temporary is written: one there could neither
// take the output's place nor go. On a loop-mounted ext4, which keeps these attributes.
TEST(OutputGuard, AppendOnlyOrImmutableFolderIsRefusedBeforeWriting) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a file system and set its attributes";
    TempDir dir;
    const Ext4Folder ext4(dir.path());
    if (!ext4.ready()) GTEST_SKIP() << "cannot loop-mount an ext4 image here";
    const fs::path folder = ext4.path();
    const struct {
        const char* name;
        int flag;
        bool older_output;
        const char* says;
    } rows[] = {
        {"append-only, new output", FS_APPEND_FL, false, "append-only (chattr +a)"},
        {"append-only, over an older output", FS_APPEND_FL, true, "append-only (chattr +a)"},
        {"immutable, over an older output", FS_IMMUTABLE_FL, true, "immutable (chattr +i)"},
    };
    const auto set_flags = [&](int flags) { return ext4.set_flags(flags); };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(set_flags(0));
        for (const fs::path& name : names_in(folder)) fs::remove(folder / name);
        const fs::path out = folder / "car_patched.mod";
        if (row.older_output) {
            const Bytes older = counting(100);
            std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(older.data()), 100);
        }
        ASSERT_TRUE(set_flags(row.flag));
        for (const bool named : {false, true}) {
            SCOPED_TRACE(named ? "named temporary" : "unnamed temporary");
            const auto before = snapshot(folder);
            try {
                AtLastStep none(sys::Call::flush, 1000, named, [] {});
                save_bytes(out, counting(5000));
                ADD_FAILURE() << "saved";
            } catch (const FileError& e) {
                EXPECT_NE(e.reason().find(row.says), std::string::npos) << e.reason();
                EXPECT_NE(e.reason().find(folder.string()), std::string::npos) << e.reason();
            }
            EXPECT_EQ(snapshot(folder), before) << "no temporary left";
        }
        ASSERT_TRUE(set_flags(0));
    }
}

}  // namespace
