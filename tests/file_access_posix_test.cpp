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

Bytes counting(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i ^ (i >> 8));
    return b;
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

    // A small file-size limit makes writes fail partway, as a full disk would.
    const int code = in_child([&] {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{64 * 1024, 64 * 1024};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
        try {
            save_bytes(out, counting(1 << 20));
            return 1;
        } catch (const FileError& e) {
            return e.path() == out && e.operation() == FileError::Operation::write ? 0 : 2;
        }
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(read_file(out), old_bytes);
    EXPECT_EQ(names_in(dir.path()), std::vector<fs::path>{"car_patched.mod"});
}

}  // namespace
