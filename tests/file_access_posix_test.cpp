// File access cases that need POSIX means: other users, resource limits, pipes, devices.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>

#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "file_io.h"
#include "engine_test_support.h"

namespace {

using namespace ori;
using namespace ori::testing;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Runs `body` in a forked child, for limits and identities that must not touch the test process.
// Returns the child's exit code, or -1 if it died.
int in_child(const std::function<int()>& body) {
    const pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(FileAccessPosix, LoadRefusesDevicesAndPipes) {
    TempDir dir;
    const auto pipe = dir.path() / "pipe.bin";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);  // with no writer: must be refused, not waited on
    for (const fs::path& path : {fs::path("/dev/null"), pipe}) {
        SCOPED_TRACE(path);
        try {
            (void)load_bytes(path);
            ADD_FAILURE() << "no exception";
        } catch (const FileError& e) {
            EXPECT_EQ(e.path(), path);
            EXPECT_NE(e.reason().find("not a regular file"), std::string::npos) << e.reason();
        }
    }
}

TEST(FileAccessPosix, LoadReportsPermissionDenied) {
    TempDir dir;
    const auto secret = dir.write("secret.ori", counting(10));
    fs::permissions(secret, fs::perms::owner_write);
    // Root reads anything, so the check runs as an unprivileged user in a child.
    const int code = in_child([&] {
        if (geteuid() == 0) {
            const passwd* nobody = getpwnam("nobody");
            fs::permissions(dir.path(), fs::perms::all, fs::perm_options::add);
            if (nobody == nullptr || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) return 3;
        }
        try {
            (void)load_bytes(secret);
            return 1;
        } catch (const FileError& e) {
            return e.reason().find("Permission denied") != std::string::npos && e.path() == secret ? 0 : 2;
        }
    });
    EXPECT_EQ(code, 0);
}

TEST(FileAccessPosix, LoadRefusesAFileThatGrowsWhileRead) {
    // Files under /proc report a size of zero yet yield bytes: exactly a file that changed under the reader.
    try {
        (void)load_bytes("/proc/self/status");
        ADD_FAILURE() << "no exception";
    } catch (const FileError& e) {
        EXPECT_NE(e.reason().find("grew while being read"), std::string::npos) << e.reason();
    }
}

#if !defined(__SANITIZE_ADDRESS__)
TEST(FileAccessPosix, LoadReportsAFileTooLargeForMemory) {
    TempDir dir;
    const auto huge = dir.path() / "huge.bin";
    {
        const int fd = ::open(huge.c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, off_t{1} << 30), 0);  // sparse: costs no disk
        ::close(fd);
    }
    const int code = in_child([&] {
        const rlimit limit{512u << 20, 512u << 20};
        if (setrlimit(RLIMIT_AS, &limit) != 0) return 3;
        try {
            (void)load_bytes(huge);
            return 1;
        } catch (const FileError& e) {
            return e.reason().find("not enough memory") != std::string::npos ? 0 : 2;
        }
    });
    EXPECT_EQ(code, 0);
}
#endif

TEST(FileAccessPosix, FailedSaveKeepsTheOldFileAndLeavesNoTemporary) {
    TempDir dir;
    const Bytes old_bytes = counting(1000);
    const auto out = dir.write("car_patched.mod", old_bytes);

    // A file-size limit (ulimit -f) must end in a FileError, not in SIGXFSZ killing the
    // program: the child keeps the signal's default action, as the program does.
    const int code = in_child([&] {
        std::signal(SIGXFSZ, SIG_DFL);
        const rlimit limit{64 * 1024, 64 * 1024};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
        try {
            save_bytes(out, counting(1 << 20));
            return 1;
        } catch (const FileError& e) {
            return e.path() == out && e.operation() == FileError::Operation::write &&
                           e.reason().find("file-size limit") != std::string::npos
                       ? 0
                       : 2;
        }
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(read_file(out), old_bytes);
    EXPECT_EQ(names_in(dir.path()), std::vector<fs::path>{"car_patched.mod"});
}

TEST(FileAccessPosix, ReplacedOutputKeepsItsPermissionsAndOwner) {
    TempDir dir;
    const struct {
        fs::perms mode;
        bool give_to_nobody;
    } cases[] = {{fs::perms::owner_read | fs::perms::owner_write, false},
                 {fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read, true}};
    for (const auto& c : cases) {
        const auto out = dir.write("car_patched.mod", counting(100));
        fs::permissions(out, c.mode);
        struct stat before {};
        if (c.give_to_nobody && geteuid() == 0) {
            const passwd* nobody = getpwnam("nobody");
            ASSERT_NE(nobody, nullptr);
            ASSERT_EQ(::chown(out.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        }
        ASSERT_EQ(::stat(out.c_str(), &before), 0);
        save_bytes(out, counting(5000));
        struct stat after {};
        ASSERT_EQ(::stat(out.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_gid, before.st_gid);
        EXPECT_EQ(read_file(out), counting(5000));
    }
    // A new output gets the usual permissions for new files.
    const auto fresh = dir.path() / "new_patched.mod";
    const mode_t mask = ::umask(022);
    save_bytes(fresh, counting(10));
    ::umask(mask);
    EXPECT_EQ(fs::status(fresh).permissions(), fs::perms(0644));
}

TEST(FileAccessPosix, SymbolicLinkIsWrittenThroughHardLinkKeepsTheOldFile) {
    TempDir dir;
    fs::create_directory(dir.path() / "store");
    const auto real = dir.write("store/car_real.mod", counting(100));
    const auto link = dir.path() / "car_patched.mod";
    fs::create_symlink(real, link);

    save_bytes(link, counting(3000));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), real);
    EXPECT_EQ(read_file(real), counting(3000));
    EXPECT_EQ(names_in(dir.path()), (std::vector<fs::path>{"car_patched.mod", "store"}));
    EXPECT_EQ(names_in(dir.path() / "store"), std::vector<fs::path>{"car_real.mod"});

    // A link relative to its own folder, through a second link.
    const auto relative = dir.path() / "relative.mod";
    fs::create_symlink("car_patched.mod", relative);
    save_bytes(relative, counting(7));
    EXPECT_EQ(read_file(real), counting(7));

    // A hard link is another name for the old file: the output name gets the new file
    // and the other name keeps the old content, as with any safe replacement.
    const auto other_name = dir.path() / "other_name.mod";
    fs::create_hard_link(real, other_name);
    save_bytes(real, counting(55));
    EXPECT_EQ(read_file(real), counting(55));
    EXPECT_EQ(read_file(other_name), counting(7));
}

// A save follows links as the system would, and never replaces what is not a regular file:
// not a link in a loop, not a link halfway along an over-long chain, not a device or a pipe.
TEST(FileAccessPosix, SaveThroughLinksRefusesLoopsLongChainsAndSpecialFiles) {
    TempDir dir;
    const auto p = [&](const char* name) { return dir.path() / name; };
    const auto chain = [&](const std::string& prefix, int links, const fs::path& end) {
        // prefix0 -> prefix1 -> ... -> prefix<links-1> -> end
        for (int i = 0; i < links; ++i) {
            const fs::path next = i + 1 < links ? fs::path(prefix + std::to_string(i + 1)) : end;
            fs::create_symlink(next, p((prefix + std::to_string(i)).c_str()));
        }
        return p((prefix + "0").c_str());
    };
    const Bytes old_bytes = counting(64);
    ASSERT_EQ(::mkfifo(p("pipe").c_str(), 0600), 0);
    fs::create_directory(p("folder"));
    fs::create_symlink("b", p("out"));
    fs::create_symlink("c", p("b"));
    fs::create_symlink("out", p("c"));
    const auto end_of_long = dir.write("far.mod", old_bytes);
    const auto end_of_40 = dir.write("near.mod", old_bytes);

    const struct {
        const char* name;
        fs::path out;
        const char* reason;  // empty: saved
        fs::path written;
    } cases[] = {
        {"loop", p("out"), "oo many levels of symbolic links", {}},
        {"41 links", chain("long", 41, "far.mod"), "oo many levels of symbolic links", {}},
        {"40 links, the system's limit", chain("ok", 40, "near.mod"), "", end_of_40},
        {"link to the null device", chain("null", 1, "/dev/null"), "not a regular file", {}},
        {"link to a named pipe", chain("fifo", 2, "pipe"), "not a regular file", {}},
        {"a named pipe itself", p("pipe"), "not a regular file", {}},
        {"a folder itself", p("folder"), "not a regular file", {}},
        {"link to a folder", chain("dir", 1, "folder"), "not a regular file", {}},
        {"dangling link creates the file it names", chain("new", 2, "created.mod"), "", p("created.mod")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<fs::path> before = names_in(dir.path());
        before.erase(std::remove(before.begin(), before.end(), "created.mod"), before.end());
        try {
            save_bytes(c.out, counting(300));
            EXPECT_STREQ(c.reason, "") << "saved";
            EXPECT_EQ(read_file(c.written), counting(300));
            EXPECT_FALSE(fs::is_symlink(c.written));
        } catch (const FileError& e) {
            EXPECT_EQ(e.path(), c.out);
            EXPECT_NE(e.reason().find(c.reason), std::string::npos) << e.reason();
            EXPECT_STRNE(c.reason, "");
        }
        std::vector<fs::path> after = names_in(dir.path());
        after.erase(std::remove(after.begin(), after.end(), "created.mod"), after.end());
        EXPECT_EQ(after, before) << "no temporary, nothing replaced or created";
    }
    // Every link is still a link, the loop's included; the pipe is a pipe.
    for (const char* name : {"out", "b", "c", "long0", "long40", "null0", "fifo1"}) EXPECT_TRUE(fs::is_symlink(p(name))) << name;
    EXPECT_TRUE(fs::is_fifo(p("pipe")));
    EXPECT_EQ(read_file(end_of_long), old_bytes);
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

// Inputs are opened non-blocking so that a pipe is refused; a regular file must not keep
// the flag, or file systems that honour it fail reads with EAGAIN.
TEST(FileAccessPosix, OpenInputIsBlockingOnceKnownRegular) {
    TempDir dir;
    const auto path = dir.write("car.ori", counting(100));
    InputFile file(path);
    int flags = -1;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(entry.path(), ec) != path) continue;
        flags = ::fcntl(std::stoi(entry.path().filename().string()), F_GETFL);
    }
    ASSERT_GE(flags, 0) << "descriptor of the open input not found";
    EXPECT_EQ(flags & O_NONBLOCK, 0);
}

// Replacing the output safely needs a new file in its folder. Where the folder forbids
// new files, the message says so and names the folder, even when the output itself may be
// written; nothing is written.
TEST(FileAccessPosix, FolderThatAllowsNoNewFilesIsNamed) {
    TempDir dir;
    const auto folder = dir.path() / "locked";
    fs::create_directory(folder);
    const auto out = dir.write("locked/car_patched.mod", counting(3));
    fs::permissions(out, fs::perms::all);
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(dir.path(), fs::perms::all, fs::perm_options::add);
    // Root may create files anywhere, so the save runs as an unprivileged user.
    const int code = in_child([&] {
        if (geteuid() == 0) {
            const passwd* nobody = getpwnam("nobody");
            if (nobody == nullptr || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) return 3;
        }
        try {
            save_bytes(out, counting(10));
            return 1;
        } catch (const FileError& e) {
            const std::string expected = "its folder \"" + utf8(folder) + "\" does not allow new files (Permission denied)";
            return e.path() == out && e.reason().find(expected) != std::string::npos ? 0 : 2;
        }
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(read_file(out), counting(3));
    EXPECT_EQ(names_in(folder), std::vector<fs::path>{"car_patched.mod"});
    fs::permissions(folder, fs::perms::all);
}

}  // namespace
