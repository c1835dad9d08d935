#include <gtest/gtest.h>

#include <csignal>
#include <functional>

#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "byte_image.h"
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

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

Bytes counting(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i ^ (i >> 8));
    return b;
}

TEST(FileAccess, SaveThenLoadRoundTripsAndReplacesAnExistingFile) {
    TempDir dir;
    const auto out = dir.path() / "car_patched.mod";
    for (const std::size_t n : {std::size_t{100000}, std::size_t{0}, std::size_t{3}, std::size_t{70000}}) {
        SCOPED_TRACE(n);
        const Bytes bytes = counting(n);
        save_bytes(out, bytes);
        EXPECT_EQ(read_file(out), bytes);
        EXPECT_EQ(bytes_of(load_bytes(out)), bytes);
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"car_patched.mod"});
    }
}

TEST(FileAccess, LoadRefusesWhatIsNotAReadableRegularFile) {
    TempDir dir;
    const auto pipe = dir.path() / "pipe.bin";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);  // with no writer: must be refused, not waited on
    const struct {
        const char* what;
        fs::path path;
        const char* reason;
    } cases[] = {
        {"missing file", dir.path() / "missing.ori", "No such file"},
        {"directory", dir.path(), "not a regular file"},
        {"device", "/dev/null", "not a regular file"},
        {"named pipe", pipe, "not a regular file"},
        {"missing folder", dir.path() / "no" / "such.bin", "No such file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            (void)load_bytes(c.path);
            ADD_FAILURE() << "no exception";
        } catch (const FileError& e) {
            EXPECT_EQ(e.path(), c.path);
            EXPECT_EQ(e.operation(), FileError::Operation::read);
            EXPECT_NE(e.reason().find(c.reason), std::string::npos) << e.reason();
            EXPECT_NE(std::string(e.what()).find(c.path.string()), std::string::npos) << e.what();
        }
    }
}

TEST(FileAccess, LoadReportsPermissionDenied) {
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

TEST(FileAccess, LoadRefusesAFileThatGrowsWhileRead) {
    // Files under /proc report a size of zero yet yield bytes: exactly a file that changed under the reader.
    try {
        (void)load_bytes("/proc/self/status");
        ADD_FAILURE() << "no exception";
    } catch (const FileError& e) {
        EXPECT_NE(e.reason().find("grew while being read"), std::string::npos) << e.reason();
    }
}

#if !defined(__SANITIZE_ADDRESS__)
TEST(FileAccess, LoadReportsAFileTooLargeForMemory) {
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

TEST(FileAccess, FailedSaveKeepsTheOldFileAndLeavesNoTemporary) {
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
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"car_patched.mod"});
}

TEST(FileAccess, SaveRefusesUnwritablePlaces) {
    TempDir dir;
    fs::create_directory(dir.path() / "taken.mod");
    const fs::path cases[] = {dir.path() / "no-such-folder" / "car_patched.mod", dir.path() / "taken.mod"};
    for (const auto& path : cases) {
        SCOPED_TRACE(path);
        try {
            save_bytes(path, counting(10));
            ADD_FAILURE() << "no exception";
        } catch (const FileError& e) {
            EXPECT_EQ(e.path(), path);
            EXPECT_FALSE(e.reason().empty());
        }
    }
    EXPECT_TRUE(fs::is_directory(dir.path() / "taken.mod"));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"taken.mod"});
}

}  // namespace
