// Saving and loading with every system call they make failed in turn, one run per call
// and per error that call can really give: the old output must survive each one whole.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <iostream>
#include <optional>
#include <span>
#include <random>
#include <thread>
#include <chrono>
#include <csignal>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine_test_support.h"
#include "byte_image.h"
#include "file_io.h"
#include "system_faults.h"

namespace {

using namespace ori;
using namespace ori::testing;
namespace fs = std::filesystem;
using sys::Call;
using sys::Fault;
using Bytes = std::vector<std::uint8_t>;

// Records every call; fails the one at index `fail_at` (when set) with `fault`.
class Injector {
public:
    Injector(std::optional<std::size_t> fail_at, Fault fault) : fail_at_(fail_at), fault_(fault) {
        sys::set_fault_injector([this](Call call) {
            calls.push_back(call);
            return fail_at_ && calls.size() - 1 == *fail_at_ ? fault_ : Fault{};
        });
    }
    Injector(const Injector&) = delete;
    Injector& operator=(const Injector&) = delete;
    ~Injector() { sys::set_fault_injector({}); }
    std::vector<Call> calls;

private:
    std::optional<std::size_t> fail_at_;
    Fault fault_;
};

constexpr Fault short_io{0, true};

// The errors each call can give in practice (and EINTR, and short transfers where they occur).
std::vector<Fault> faults_for(Call call) {
    switch (call) {
        case Call::open: return {{EACCES}, {EIO}, {EMFILE}, {EINTR}};
        case Call::open_at: return {{EACCES}, {EIO}, {EMFILE}, {EINTR}};
        case Call::fstat: return {{EIO}, {EOVERFLOW}};
        case Call::stat: return {{EIO}, {EOVERFLOW}};
        case Call::set_flags: return {{EINVAL}};
        case Call::read: return {{EIO}, {EINTR}, short_io};
        case Call::seek: return {{EINVAL}};
        case Call::close: return {{EIO}, {EDQUOT}, {EINTR}};
        case Call::folder: return {{EACCES}, {EIO}, {EMFILE}, {ENOENT}};
        case Call::mkdir: return {{EACCES}, {EIO}, {ENOSPC}, {EDQUOT}, {EROFS}};
        case Call::lstat: return {{EACCES}, {EIO}, {ENOMEM}};
        case Call::readlink: return {{EACCES}, {EIO}, {ENOMEM}};
        case Call::unnamed: return {{EOPNOTSUPP}, {EISDIR}, {EACCES}, {ENOSPC}};
        case Call::link: return {{ENOENT}, {EPERM}, {EIO}, {ENOSPC}};
        case Call::create: return {{ENOSPC}, {EDQUOT}, {EACCES}, {EIO}, {EROFS}, {EMFILE}, {EINTR}};
        case Call::chown: return {{EPERM}, {EIO}};
        case Call::chmod: return {{EPERM}, {EIO}};
        case Call::write: return {{EIO}, {ENOSPC}, {EDQUOT}, {EFBIG}, {EINTR}, short_io};
        case Call::flush: return {{EIO}, {ENOSPC}, {EDQUOT}, {EINTR}};
        case Call::rename: return {{EIO}, {ENOSPC}, {EDQUOT}, {EACCES}, {EBUSY}, {EINVAL}};
        case Call::rename_no_replace: return {{EIO}, {ENOSPC}, {EDQUOT}, {EACCES}, {EBUSY}, {EINVAL}, {ENOSYS}};
        case Call::exchange: return {{EIO}, {ENOSPC}, {EACCES}, {EBUSY}, {EINVAL}, {ENOSYS}};
        case Call::flags: return {{ENOTTY}, {EIO}};
        case Call::flush_folder: return {{EIO}};
        case Call::statfs: return {{EIO}, {ENOSYS}};
        case Call::access: return {{EACCES}, {EROFS}, {EIO}};
        case Call::unlink: return {{EIO}, {EBUSY}};
        case Call::private_folder: return {{EACCES}, {ENOSPC}, {EDQUOT}, {EMLINK}, {EIO}};
        case Call::set_aside: return {{EIO}, {EACCES}, {ENOSPC}, {EINVAL}};
        case Call::rmdir: return {{EIO}, {EBUSY}, {ENOTEMPTY}};
        case Call::remove_exact: return {};  // no such call here: it answers ENOSYS
        case Call::list_folder: return {{EMFILE}, {EIO}, {ENOMEM}};
        case Call::getrlimit: return {{EINVAL}};
        case Call::fadvise: return {{EINVAL}, {ESPIPE}};
        case Call::clock: return {{EINVAL}};
        case Call::geteuid: return {};
        case Call::getpwuid: return {{EIO}, {ENOMEM}, {EMFILE}};
        case Call::sigaction: return {{EINVAL}};
        case Call::mmap: return {{ENOMEM}, {EAGAIN}};
        case Call::madvise: return {{EINVAL}, {EAGAIN}};
        case Call::munmap: return {{EINVAL}};
    }
    return {};
}

// The runs that must still succeed: an interrupted call that is retried, a short transfer
// that is continued, a temporary without a name that the file system refuses to make or to
// name (the save writes a named one instead), and the calls whose failure costs nothing the
// user relies on (giving the file its owner, which only root may; making an accomplished
// rename durable; closing an input that has been read; asking the folder's attributes, which
// many file systems cannot tell), and a rename the file system does not offer (EINVAL,
// ENOSYS: a plain rename after one more look at the name does instead).
bool must_succeed(Call call, Fault fault, bool loading) {
    if (fault.short_io) return true;
    if (fault.error == EINTR) return call != Call::close || loading;
    if (call == Call::flags) return true;
    if ((call == Call::rename_no_replace || call == Call::exchange) && (fault.error == EINVAL || fault.error == ENOSYS)) {
        return true;
    }
    // Nor do advice the system may ignore, the sweep of stale temporaries, a size limit or a
    // clock that cannot be asked (taken as none, and as the earliest time), and removing the
    // replaced file once the new one is in place.
    if (call == Call::fadvise || call == Call::madvise || call == Call::list_folder || call == Call::getrlimit ||
        call == Call::clock || call == Call::unlink || call == Call::getpwuid || call == Call::private_folder ||
        call == Call::set_aside || call == Call::rmdir) {
        return true;
    }
    return call == Call::chown || call == Call::flush_folder || call == Call::unnamed || call == Call::link ||
           (loading && call == Call::close);
}

const char* name(Call call) {
    switch (call) {
        case Call::open: return "open";
        case Call::open_at: return "open_at";
        case Call::fstat: return "fstat";
        case Call::stat: return "stat";
        case Call::set_flags: return "set_flags";
        case Call::read: return "read";
        case Call::seek: return "seek";
        case Call::close: return "close";
        case Call::folder: return "folder";
        case Call::mkdir: return "mkdir";
        case Call::lstat: return "lstat";
        case Call::readlink: return "readlink";
        case Call::unnamed: return "unnamed";
        case Call::link: return "link";
        case Call::create: return "create";
        case Call::chown: return "chown";
        case Call::chmod: return "chmod";
        case Call::write: return "write";
        case Call::flush: return "flush";
        case Call::rename: return "rename";
        case Call::rename_no_replace: return "rename_no_replace";
        case Call::flush_folder: return "flush_folder";
        case Call::exchange: return "exchange";
        case Call::flags: return "flags";
        case Call::statfs: return "statfs";
        case Call::access: return "access";
        case Call::unlink: return "unlink";
        case Call::private_folder: return "private_folder";
        case Call::set_aside: return "set_aside";
        case Call::rmdir: return "rmdir";
        case Call::remove_exact: return "remove_exact";
        case Call::list_folder: return "list_folder";
        case Call::getrlimit: return "getrlimit";
        case Call::fadvise: return "fadvise";
        case Call::clock: return "clock";
        case Call::geteuid: return "geteuid";
        case Call::getpwuid: return "getpwuid";
        case Call::sigaction: return "sigaction";
        case Call::mmap: return "mmap";
        case Call::madvise: return "madvise";
        case Call::munmap: return "munmap";
    }
    return "?";
}

// Runs `operation` once without faults to learn its calls, then once per call and per fault
// of that call, failing only that one; `check` sees each outcome, with the calls made
// before the failing one. Returns the number of runs.
std::size_t fail_each_call(const std::function<void()>& reset, const std::function<void()>& operation,
                           const std::function<void(Call, Fault, const FileError*, std::span<const Call>)>& check) {
    std::vector<Call> calls;
    reset();
    {
        Injector record(std::nullopt, {});
        operation();
        calls = record.calls;
    }
    std::size_t runs = 0;
    for (std::size_t k = 0; k < calls.size(); ++k) {
        for (const Fault fault : faults_for(calls[k])) {
            SCOPED_TRACE(::testing::Message() << "call " << k << " (" << name(calls[k]) << ") fails with "
                                            << (fault.short_io ? "a short transfer" : std::strerror(fault.error)));
            reset();
            std::optional<FileError> error;
            {
                Injector inject(k, fault);
                try {
                    operation();
                } catch (const FileError& e) {
                    error = e;
                }
            }
            check(calls[k], fault, error ? &*error : nullptr, std::span<const Call>(calls).first(k));
            ++runs;
        }
    }
    return runs;
}

// A run either succeeds where it must, or ends in a FileError naming `path` for `operation`.
void expect_outcome(Call call, Fault fault, const FileError* e, const fs::path& path, FileError::Operation operation) {
    if (must_succeed(call, fault, operation == FileError::Operation::read)) {
        EXPECT_EQ(e, nullptr) << e->what();
    } else if (e == nullptr) {
        ADD_FAILURE() << "the operation succeeded";
    } else {
        EXPECT_EQ(e->path(), path);
        EXPECT_EQ(e->operation(), operation);
    }
}

// Over an older output, and under a new name (taken only while it is free).
TEST(FileFaults, SaveFailsCleanlyAtEveryCall) {
    for (const bool replacing : {true, false}) {
        SCOPED_TRACE(replacing ? "over an older output" : "a new output");
        TempDir dir;
        const Bytes old_bytes = counting(5000), new_bytes = counting(200000);
        const auto out = dir.path() / "car_patched.mod";
        const auto reset = [&] {
            std::error_code ignored;
            fs::remove(out, ignored);
            if (!replacing) return;
            dir.write("car_patched.mod", old_bytes);
            fs::permissions(out, fs::perms(0640));
        };
        const std::size_t runs = fail_each_call(reset, [&] { save_bytes(out, new_bytes); },
                                                [&](Call call, Fault fault, const FileError* e,
                                                    std::span<const Call> before) {
            const Call previous = before.empty() ? call : before.back();
            // Once the replaced file is being removed, the new output is in place: what fails
            // then costs only that removal.
            const bool in_place = call == Call::private_folder ||
                                  std::find(before.begin(), before.end(), Call::private_folder) != before.end();
            // A new output takes its name by linking the unnamed temporary there: closing it
            // afterwards cannot undo that, and its bytes are on disk already.
            if (!replacing && call == Call::close && previous == Call::link) {
                EXPECT_EQ(e, nullptr) << e->what();
            } else if (in_place && call != Call::flush_folder) {
                // The replaced file that cannot be removed stays under the temporary's hidden
                // name, whole, for a later save to sweep away, and so does the private folder
                // it was to be removed in, empty; the output is the new one.
                EXPECT_EQ(e, nullptr) << e->what();
                EXPECT_EQ(read_file(out), new_bytes);
                std::vector<fs::path> others = names_in(dir.path());
                std::erase(others, fs::path("car_patched.mod"));
                EXPECT_LE(others.size(), 1u);
                for (const fs::path& other : others) {
                    EXPECT_EQ(other.string().rfind(".ori-transfer-", 0), 0u) << other;
                    if (fs::is_directory(dir.path() / other)) {
                        EXPECT_TRUE(fs::is_empty(dir.path() / other)) << other;
                    } else {
                        EXPECT_EQ(read_file(dir.path() / other), old_bytes);
                    }
                    fs::remove(dir.path() / other);
                }
                return;
            } else {
                expect_outcome(call, fault, e, out, FileError::Operation::write);
            }
            if (e != nullptr && !replacing) {
                EXPECT_FALSE(fs::exists(out));
                EXPECT_EQ(names_in(dir.path()), std::vector<fs::path>{}) << "a temporary is left";
                return;
            }
            EXPECT_EQ(read_file(out), e != nullptr ? old_bytes : new_bytes);
            if (replacing) {
                EXPECT_EQ(fs::status(out).permissions(), fs::perms(0640));
            }
            EXPECT_EQ(names_in(dir.path()), std::vector<fs::path>{"car_patched.mod"}) << "a temporary is left";
        });
        std::cout << "save: " << runs << " runs with one failing call\n";
        EXPECT_GT(runs, 0u);
    }
}

TEST(FileFaults, LoadFailsCleanlyAtEveryCall) {
    TempDir dir;
    const Bytes bytes = counting(300000);
    const auto path = dir.write(u8"Stra\u00DFe.ori", bytes);
    const std::size_t runs = fail_each_call([] {}, [&] { (void)load_bytes(path); },
                                            [&](Call call, Fault fault, const FileError* e, std::span<const Call>) {
        expect_outcome(call, fault, e, path, FileError::Operation::read);
    });
    // The bytes after a retried or shortened read are the file's own.
    for (const Fault fault : {Fault{EINTR}, short_io}) {
        Injector inject(3, fault);  // open, fstat, set_flags, then the first read
        EXPECT_EQ(bytes_of(load_bytes(path)), bytes);
        ASSERT_GT(inject.calls.size(), 3u);
        EXPECT_EQ(inject.calls[3], Call::read);
    }
    std::cout << "load: " << runs << " runs with one failing call\n";
    EXPECT_GT(runs, 0u);
}

// A large image's buffer with each of its calls failed in turn: a mapping refused is the
// memory refused; advice refused, or a release that fails, leave a buffer that holds what
// is put in it.
TEST(FileFaults, LargeBufferFailsOnlyWhereItsMemoryIsRefused) {
    const std::size_t size = (std::size_t{4} << 20) + 3;
    std::vector<Call> calls;
    {
        Injector record(std::nullopt, {});
        { ByteImage image(size); }
        calls = record.calls;
    }
    EXPECT_EQ(calls, (std::vector<Call>{Call::mmap, Call::madvise, Call::munmap}));
    for (std::size_t k = 0; k < calls.size(); ++k) {
        for (const Fault fault : faults_for(calls[k])) {
            SCOPED_TRACE(::testing::Message() << name(calls[k]) << " fails with " << std::strerror(fault.error));
            Injector inject(k, fault);
            if (calls[k] == Call::mmap) {
                EXPECT_THROW(ByteImage{size}, std::bad_alloc);
                continue;
            }
            ByteImage image(size);
            std::uint8_t* bytes = image.data();
            for (std::size_t i = 0; i < size; i += 4093) bytes[i] = static_cast<std::uint8_t>(i);
            bytes[size - 1] = 0xA5;
            std::size_t wrong = 0;
            for (std::size_t i = 0; i < size; i += 4093) wrong += bytes[i] != static_cast<std::uint8_t>(i);
            EXPECT_EQ(wrong, 0u);
            EXPECT_EQ(bytes[size - 1], 0xA5);
        }
    }
}

// The program killed at a random moment while it saves over an older output: afterwards the
// name holds the old file or the complete new one, nothing else. Where the file system gives
// temporaries no name, a kill leaves nothing else either, but for the instant in which the
// finished temporary is named and renamed; elsewhere it can leave the hidden
// .ori-transfer-….tmp beside the output. Those are counted.
// ORI_KILL_TEST_MIB sets the image size (8 MiB by default; the benchmark script uses 64).
TEST(FileFaults, KilledWhileSavingLeavesTheOldOrTheNewFile) {
    const char* mib_text = std::getenv("ORI_KILL_TEST_MIB");
    const std::size_t size = std::size_t{mib_text != nullptr ? std::stoul(mib_text) : 8} << 20;
    TempDir dir;
    const auto out = dir.path() / "car_patched.mod";
    const Bytes old_bytes = counting(size / 2 + 1);
    Bytes new_bytes = counting(size);
    for (std::size_t i = 0; i < new_bytes.size(); i += 4096) new_bytes[i] ^= 0xFF;

    // Starts a save in a child and returns its pid once it is about to begin.
    const auto start_save = [&] {
        int ready[2];
        if (::pipe(ready) != 0) return pid_t{-1};
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            (void)!::write(ready[1], "r", 1);
            try {
                save_bytes(out, new_bytes);
            } catch (...) {
                ::_exit(1);
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        char c = 0;
        (void)!::read(ready[0], &c, 1);
        ::close(ready[0]);
        return pid;
    };
    using clock = std::chrono::steady_clock;
    // How long an undisturbed save takes here, to spread the kills from open to rename.
    double full = 0;
    for (int i = 0; i < 3; ++i) {
        dir.write("car_patched.mod", old_bytes);
        const auto begin = clock::now();
        const pid_t pid = start_save();
        ASSERT_GT(pid, 0);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        full = std::max(full, std::chrono::duration<double>(clock::now() - begin).count());
    }
    std::mt19937 rng(20261214);
    std::uniform_real_distribution<double> moment(0.0, 1.1 * full);
    int kept_old = 0, got_new = 0, temporaries = 0, empty_folders = 0;
    for (int run = 0; run < 30; ++run) {
        dir.write("car_patched.mod", old_bytes);
        const double delay = moment(rng);
        SCOPED_TRACE(::testing::Message() << "killed after " << delay * 1000 << " ms of " << full * 1000);
        const pid_t pid = start_save();
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(std::chrono::duration<double>(delay));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        const Bytes now = read_file(out);
        if (now == old_bytes) {
            ++kept_old;
        } else if (now == new_bytes) {
            ++got_new;
        } else {
            ADD_FAILURE() << "the output holds " << now.size() << " bytes that are neither file";
        }
        for (const fs::path& name : names_in(dir.path())) {
            if (name == "car_patched.mod") continue;
            EXPECT_EQ(name.string().rfind(".ori-transfer-", 0), 0u) << name;
            const fs::path left = dir.path() / name;
            if (fs::is_directory(left) && fs::is_empty(left)) {
                ++empty_folders;
            } else {
                ++temporaries;
            }
            fs::remove_all(left);
        }
    }
    const int unnamed = ::open(dir.path().c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (unnamed >= 0) {
        ::close(unnamed);
        // The temporary is named only for the moment between the last checks and the rename.
        // ... and for the instant the replaced file is moved aside to be removed.
        EXPECT_LE(temporaries + empty_folders, 2) << "the file system offers unnamed files, yet kills left temporaries";
    }
    std::cout << "killed 30 saves of " << (size >> 20) << " MiB (an undisturbed save took " << full * 1000
              << " ms): " << kept_old << " kept the old file, " << got_new << " held the new one, " << temporaries
              << " left a temporary, " << empty_folders << " an empty private folder\n";
}

}  // namespace
