// File access cases that need POSIX means: other users, resource limits, pipes, devices.
#include <gtest/gtest.h>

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

}  // namespace
