#include "file_io.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <limits>
#include <new>
#include <random>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#ifdef _WIN32
#include <io.h>
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace ori {

namespace fs = std::filesystem;

namespace {

std::string path_to_utf8(const fs::path& path) {
    const std::u8string s = path.u8string();
    return {reinterpret_cast<const char*>(s.data()), s.size()};
}

std::string describe(FileError::Operation operation, const fs::path& path, const std::string& reason) {
    const char* verb = operation == FileError::Operation::read ? "Cannot read" : "Cannot write";
    return std::string(verb) + " \"" + path_to_utf8(path) + "\": " + reason;
}

std::string errno_text(int err) { return std::generic_category().message(err); }

// Repeats a read or write that a signal interrupted before it moved any byte.
template <class Io>
auto retry_interrupted(Io io) {
    for (;;) {
        const auto n = io();
        if (n >= 0 || errno != EINTR) return n;
    }
}

// The few system calls needed, behind one small seam so that paths stay wide on Windows.
namespace sys {

#ifdef _WIN32
using ssize = int;
constexpr std::size_t max_io = 1u << 30;
int open_read(const fs::path& p) { return ::_wopen(p.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT); }
int create_new(const fs::path& p) {
    return ::_wopen(p.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}
ssize read_some(int fd, void* buf, std::size_t n) { return ::_read(fd, buf, static_cast<unsigned>(n)); }
ssize write_some(int fd, const void* buf, std::size_t n) { return ::_write(fd, buf, static_cast<unsigned>(n)); }
int flush_to_disk(int fd) { return ::_commit(fd); }
int close_file(int fd) { return ::_close(fd); }
void flush_folder(const fs::path&) {}  // MOVEFILE_WRITE_THROUGH already made the rename durable
// Windows refuses to open a folder as a file ("Permission denied"); say what it really is.
std::string open_failure(const fs::path& p, int err) {
    std::error_code ec;
    if (err == EACCES && fs::exists(p, ec) && !fs::is_regular_file(p, ec)) return "not a regular file";
    return std::generic_category().message(err);
}
// The system's own sentence for a Windows error code, in UTF-8.
std::string windows_message(DWORD code) {
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring wide(text != nullptr ? text : L"", n);
    if (text != nullptr) LocalFree(text);
    while (!wide.empty() && (wide.back() == L'\r' || wide.back() == L'\n' || wide.back() == L' ')) wide.pop_back();
    if (wide.empty()) return "system error " + std::to_string(code);
    const std::u8string utf8 = fs::path(wide).u8string();
    return {utf8.begin(), utf8.end()};
}
// Puts the finished temporary in place of `to`. Returns the system's reason on failure.
std::string replace_file(const fs::path& from, const fs::path& to) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
    const DWORD code = GetLastError();
    std::string reason = windows_message(code);
    // The usual cause by far: the old output is still open in an editor.
    std::error_code ec;
    if ((code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION) && fs::is_regular_file(to, ec)) {
        reason += " The file may be open in another program; close it there and transfer again.";
    }
    return reason;
}
// Returns 0 and the size for a regular file, or an errno value.
int regular_size(int fd, std::uint64_t& size, bool& regular) {
    struct _stat64 st {};
    if (::_fstat64(fd, &st) != 0) return errno;
    regular = (st.st_mode & _S_IFMT) == _S_IFREG;
    size = static_cast<std::uint64_t>(st.st_size);
    return 0;
}
#else
using ssize = ::ssize_t;
constexpr std::size_t max_io = 1u << 30;
// Non-blocking so that a named pipe is refused as "not a regular file" instead of
// freezing the program while it waits for a writer; regular files ignore the flag.
int open_read(const fs::path& p) { return ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); }
int create_new(const fs::path& p) { return ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666); }
ssize read_some(int fd, void* buf, std::size_t n) { return ::read(fd, buf, n); }
ssize write_some(int fd, const void* buf, std::size_t n) { return ::write(fd, buf, n); }
int flush_to_disk(int fd) { return ::fsync(fd); }
int close_file(int fd) { return ::close(fd); }
std::string open_failure(const fs::path&, int err) { return std::generic_category().message(err); }
std::string replace_file(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec ? ec.message() : std::string();
}
// Makes a rename in `folder` durable. Best effort: some file systems refuse it.
void flush_folder(const fs::path& folder) {
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}
int regular_size(int fd, std::uint64_t& size, bool& regular) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno;
    regular = S_ISREG(st.st_mode);
    size = static_cast<std::uint64_t>(st.st_size);
    return 0;
}
#endif

}  // namespace sys

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) sys::close_file(fd_);
    }
    [[nodiscard]] int get() const { return fd_; }
    // Closes now and reports the result: a failed close can mean lost data on write.
    int close() { return sys::close_file(std::exchange(fd_, -1)) == 0 ? 0 : errno; }

private:
    int fd_;
};

fs::path temporary_beside(const fs::path& path) {
    static std::atomic<std::uint64_t> counter{0};
    static const std::uint64_t seed = [] {
        std::random_device rd;
        return (std::uint64_t{rd()} << 32) ^ rd() ^
               static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    }();
    const std::uint64_t tag = seed + 0x9E3779B97F4A7C15ULL * ++counter;
    fs::path name = path.filename();
    name += ".tmp-" + std::to_string(tag % 100000000ULL);
    return path.parent_path() / (fs::path(".") += name);
}

}  // namespace

FileError::FileError(Operation operation, fs::path path, std::string reason)
    : std::runtime_error(describe(operation, path, reason)),
      operation_(operation),
      path_(std::move(path)),
      reason_(std::move(reason)) {}

ByteImage load_bytes(const fs::path& path) {
    const auto fail = [&](std::string reason) { return FileError(FileError::Operation::read, path, std::move(reason)); };

    Descriptor file(sys::open_read(path));
    if (file.get() < 0) throw fail(sys::open_failure(path, errno));

    std::uint64_t size = 0;
    bool regular = false;
    if (const int err = sys::regular_size(file.get(), size, regular); err != 0) throw fail(errno_text(err));
    if (!regular) throw fail("not a regular file");
    if (size > std::numeric_limits<std::size_t>::max()) throw fail("file is too large for this system");

    ByteImage image;
    try {
        image = ByteImage(static_cast<std::size_t>(size));
    } catch (const std::bad_alloc&) {
        throw fail("not enough memory to hold its " + std::to_string(size) + " bytes");
    }

    std::size_t done = 0;
    while (done < image.size()) {
        const std::size_t want = std::min(image.size() - done, sys::max_io);
        const auto got = retry_interrupted([&] { return sys::read_some(file.get(), image.data() + done, want); });
        if (got < 0) throw fail(errno_text(errno));
        if (got == 0) {
            throw fail("file shrank while being read (expected " + std::to_string(size) + " bytes, got " +
                       std::to_string(done) + ")");
        }
        done += static_cast<std::size_t>(got);
    }
    // One more byte means someone is still writing the file: its content is not settled.
    std::uint8_t probe = 0;
    const auto extra = retry_interrupted([&] { return sys::read_some(file.get(), &probe, 1); });
    if (extra < 0) throw fail(errno_text(errno));
    if (extra > 0) throw fail("file grew while being read (expected " + std::to_string(size) + " bytes)");
    return image;
}

void save_bytes(const fs::path& path, std::span<const std::uint8_t> image) {
    const auto fail = [&](std::string reason) { return FileError(FileError::Operation::write, path, std::move(reason)); };

    fs::path temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = temporary_beside(path);
        fd = sys::create_new(temp);
        if (fd < 0 && errno != EEXIST) throw fail(errno_text(errno));
    }
    if (fd < 0) throw fail("cannot create a temporary file in its folder");

    Descriptor file(fd);
    // Removes the temporary and gives the error to throw.
    const auto discard = [&](std::string reason) {
        file.close();
        std::error_code ignored;
        fs::remove(temp, ignored);
        return fail(std::move(reason));
    };

    std::size_t done = 0;
    while (done < image.size()) {
        const std::size_t want = std::min(image.size() - done, sys::max_io);
        const auto put = retry_interrupted([&] { return sys::write_some(file.get(), image.data() + done, want); });
        if (put < 0) throw discard(errno_text(errno));
        if (put == 0) throw discard("the system accepted no more bytes (disk full?)");
        done += static_cast<std::size_t>(put);
    }
    if (sys::flush_to_disk(file.get()) != 0) throw discard(errno_text(errno));
    if (const int err = file.close(); err != 0) throw discard(errno_text(err));

    if (const std::string reason = sys::replace_file(temp, path); !reason.empty()) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        throw fail(reason);
    }
    sys::flush_folder(path.parent_path());
}

}  // namespace ori
