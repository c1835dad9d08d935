#include "file_io.h"
#include "system_faults.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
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
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace ori {

namespace fs = std::filesystem;

namespace {

// Whole files are read and written in pieces of this size, with a word to Progress after each.
constexpr std::size_t progress_step = std::size_t{4} << 20;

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

}  // namespace

namespace sys {

namespace {
std::function<Fault(Call)>& injector() {
    static std::function<Fault(Call)> f;
    return f;
}
}  // namespace

void set_fault_injector(std::function<Fault(Call)> f) { injector() = std::move(f); }

namespace {

// What a test asked of this call; a failure also sets errno, as the real call would.
Fault fault(Call call) {
    if (!injector()) return {};
    const Fault f = injector()(call);
    if (f.error != 0) errno = f.error;
    return f;
}
std::size_t io_size(const Fault& f, std::size_t n) { return f.short_io && n > 1 ? n / 2 : n; }

// The system's own calls, one set per platform, so that paths stay wide on Windows.
namespace raw {
#ifdef _WIN32
using ssize = int;
int open_read(const fs::path& p) { return ::_wopen(p.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT); }
int make_blocking(int) { return 0; }
int create_new(const fs::path& p) {
    return ::_wopen(p.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}
ssize read_some(int fd, void* buf, std::size_t n) { return ::_read(fd, buf, static_cast<unsigned>(n)); }
ssize write_some(int fd, const void* buf, std::size_t n) { return ::_write(fd, buf, static_cast<unsigned>(n)); }
int flush_to_disk(int fd) { return ::_commit(fd); }
int close_file(int fd) { return ::_close(fd); }
int seek_to(int fd, std::uint64_t pos) { return ::_lseeki64(fd, static_cast<__int64>(pos), SEEK_SET) < 0 ? -1 : 0; }
void flush_folder(const fs::path&) {}  // MOVEFILE_WRITE_THROUGH already made the rename durable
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
    return path_to_utf8(fs::path(wide));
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
// Returns 0 with the size and the modification time of an open file, or an errno value.
int regular_size(int fd, std::uint64_t& size, bool& regular, std::int64_t& modified) {
    struct _stat64 st {};
    if (::_fstat64(fd, &st) != 0) return errno;
    regular = (st.st_mode & _S_IFMT) == _S_IFREG;
    size = static_cast<std::uint64_t>(st.st_size);
    // The stat time has whole seconds only; the file system keeps 100 ns steps.
    FILETIME written{};
    const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    if (handle != INVALID_HANDLE_VALUE && GetFileTime(handle, nullptr, nullptr, &written)) {
        modified = static_cast<std::int64_t>((std::uint64_t{written.dwHighDateTime} << 32) | written.dwLowDateTime);
    } else {
        modified = static_cast<std::int64_t>(st.st_mtime);
    }
    return 0;
}
#else
using ssize = ::ssize_t;
// Non-blocking so that a named pipe is refused as "not a regular file" instead of
// freezing the program while it waits for a writer; see make_blocking.
int open_read(const fs::path& p) { return ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); }
// Once the file is known to be regular the flag goes: some network and FUSE file systems
// honour it on regular files too, and a read would then fail with EAGAIN.
int make_blocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags < 0 ? -1 : ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}
int create_new(const fs::path& p) { return ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666); }
ssize read_some(int fd, void* buf, std::size_t n) { return ::read(fd, buf, n); }
ssize write_some(int fd, const void* buf, std::size_t n) { return ::write(fd, buf, n); }
int flush_to_disk(int fd) { return ::fsync(fd); }
int close_file(int fd) { return ::close(fd); }
int seek_to(int fd, std::uint64_t pos) { return ::lseek(fd, static_cast<off_t>(pos), SEEK_SET) < 0 ? -1 : 0; }
// Makes a rename in `folder` durable. Best effort: some file systems refuse it, and the
// output is in place already.
void flush_folder(const fs::path& folder) {
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}
std::string replace_file(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec ? ec.message() : std::string();
}
int regular_size(int fd, std::uint64_t& size, bool& regular, std::int64_t& modified) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno;
    regular = S_ISREG(st.st_mode);
    size = static_cast<std::uint64_t>(st.st_size);
    modified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return 0;
}
#endif
}  // namespace raw

// The few system calls needed, behind one small seam: each goes through here, where a
// test can fail it.
using ssize = raw::ssize;
constexpr std::size_t max_io = 1u << 30;

int open_read(const fs::path& p) {
    return retry_interrupted([&] { return fault(Call::open).error ? -1 : raw::open_read(p); });
}
int make_blocking(int fd) { return fault(Call::set_flags).error ? -1 : raw::make_blocking(fd); }
int create_new(const fs::path& p) {
    return retry_interrupted([&] { return fault(Call::create).error ? -1 : raw::create_new(p); });
}
ssize read_some(int fd, void* buf, std::size_t n) {
    const Fault f = fault(Call::read);
    return f.error ? -1 : raw::read_some(fd, buf, io_size(f, n));
}
ssize write_some(int fd, const void* buf, std::size_t n) {
    const Fault f = fault(Call::write);
    return f.error ? -1 : raw::write_some(fd, buf, io_size(f, n));
}
int flush_to_disk(int fd) {
    return retry_interrupted([&] { return fault(Call::flush).error ? -1 : raw::flush_to_disk(fd); });
}
int close_file(int fd) {
    if (fault(Call::close).error) {
        const int err = errno;
        raw::close_file(fd);  // a failed close still releases the descriptor
        errno = err;
        return -1;
    }
    return raw::close_file(fd);
}
int seek_to(int fd, std::uint64_t pos) { return fault(Call::seek).error ? -1 : raw::seek_to(fd, pos); }
std::string replace_file(const fs::path& from, const fs::path& to) {
    return fault(Call::rename).error ? errno_text(errno) : raw::replace_file(from, to);
}
void flush_folder(const fs::path& folder) {
    if (!fault(Call::flush_folder).error) raw::flush_folder(folder);
}
int regular_size(int fd, std::uint64_t& size, bool& regular, std::int64_t& modified) {
    return fault(Call::stat).error ? errno : raw::regular_size(fd, size, regular, modified);
}

#ifdef _WIN32
void done_with(int, std::uint64_t, std::uint64_t) {}
int keep_metadata(int, const fs::path&) { return 0; }  // the new file inherits the folder's permissions
std::string exceeds_size_limit(std::uint64_t) { return {}; }
// Windows refuses to open a folder as a file ("Permission denied"); say what it really is.
std::string open_failure(const fs::path& p, int err) {
    std::error_code ec;
    if (err == EACCES && fs::exists(p, ec) && !fs::is_regular_file(p, ec)) return "not a regular file";
    return std::generic_category().message(err);
}
#else
// Bytes already read need not stay in the page cache: for images of many gigabytes the
// cache would otherwise fill the memory beside the copy the program holds, and push out
// everything else. Advice only.
void done_with(int fd, std::uint64_t offset, std::uint64_t len) {
    (void)::posix_fadvise(fd, static_cast<off_t>(offset), static_cast<off_t>(len), POSIX_FADV_DONTNEED);
}
std::string open_failure(const fs::path&, int err) { return std::generic_category().message(err); }
// A replaced output keeps its permission bits, and its owner and group where the process
// may set them (root may; others keep their own). Returns 0 or an errno value: a file whose
// permissions cannot be carried over is not saved in its place with others.
int keep_metadata(int fd, const fs::path& old_file) {
    struct stat st {};
    if (fault(Call::stat).error || ::stat(old_file.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
    if (!S_ISREG(st.st_mode)) return 0;
    const auto chown_to = [&](uid_t uid, gid_t gid) { return fault(Call::chown).error ? -1 : ::fchown(fd, uid, gid); };
    if (chown_to(st.st_uid, st.st_gid) != 0) (void)chown_to(static_cast<uid_t>(-1), st.st_gid);
    if (fault(Call::chmod).error || ::fchmod(fd, st.st_mode & 07777) != 0) return errno;
    return 0;
}
// Writing past the file-size limit (ulimit -f) would raise SIGXFSZ, which ends the program.
// The temporary file grows from nothing to exactly `size`, so the limit is known beforehand.
std::string exceeds_size_limit(std::uint64_t size) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || size <= limit.rlim_cur) return {};
    return "the file would exceed this program's file-size limit (ulimit -f) of " + std::to_string(limit.rlim_cur) +
           " bytes";
}
#endif

// One step through a chain of symbolic links: what `p` is, and where it points if a link.
fs::file_type kind_of(const fs::path& p, std::error_code& ec) {
    if (fault(Call::resolve).error) {
        ec.assign(errno, std::generic_category());
        return fs::file_type::none;
    }
    return fs::symlink_status(p, ec).type();
}

}  // namespace

}  // namespace sys

namespace {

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

// A hidden name of fixed length in `folder`: it must not grow with the output's name, or
// outputs near the file system's name limit could not be saved.
fs::path temporary_in(const fs::path& folder) {
    static std::atomic<std::uint64_t> counter{0};
    static const std::uint64_t seed = []() -> std::uint64_t {
        auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        try {
            std::random_device rd;
            return (std::uint64_t{rd()} << 32) ^ rd() ^ now;
        } catch (...) {
            // No random source: the clock, the counter and O_EXCL still give unique names.
            return now * 0x9E3779B97F4A7C15ULL;
        }
    }();
    const std::uint64_t tag = seed + 0x9E3779B97F4A7C15ULL * ++counter;
    static const char hex[] = "0123456789abcdef";
    std::string name = ".ori-transfer-";
    for (int shift = 60; shift >= 0; shift -= 4) name += hex[(tag >> shift) & 0xF];
    name += ".tmp";
    return folder / name;
}

// The file a path names once symbolic links are followed, as the system follows them:
// replacing a linked output writes the file the link points to, as overwriting its content
// would, and keeps the link. A loop or an over-long chain, or anything at the end that is
// not a regular file (a device, a pipe, a folder), is refused before anything is created.
// A link to a file that does not exist yet leads to where that file is created.
template <class Fail>
fs::path resolve_output(const fs::path& path, const Fail& fail) {
    constexpr int max_links = 40;  // the system's own limit
    fs::path p = path;
    for (int followed = 0;; ++followed) {
        std::error_code ec;
        const fs::file_type type = sys::kind_of(p, ec);
        if (type == fs::file_type::not_found || type == fs::file_type::regular) return p;
        if (ec) throw fail(ec.message());
        if (type != fs::file_type::symlink) throw fail("not a regular file");
        if (followed == max_links) throw fail(errno_text(ELOOP));
        const fs::path next = fs::read_symlink(p, ec);
        if (ec) throw fail(ec.message());
        p = next.is_absolute() ? next : p.parent_path() / next;
    }
}

// Saving needs a new file beside the output, even to replace one that may be written:
// where the folder forbids that, say so rather than blame the file.
std::string create_failure(const fs::path& folder, int err) {
    if (err != EACCES && err != EPERM && err != EROFS) return errno_text(err);
    std::error_code ec;
    const fs::path shown = folder.empty() ? fs::current_path(ec) : folder;
    return "its folder \"" + path_to_utf8(shown) + "\" does not allow new files (" + errno_text(err) +
           "), and saving writes a new file there to replace this one safely";
}

}  // namespace

FileError::FileError(Operation operation, fs::path path, std::string reason)
    : std::runtime_error(describe(operation, path, reason)),
      operation_(operation),
      path_(std::move(path)),
      reason_(std::move(reason)) {}

namespace {
// Files from this size on leave no trail in the page cache as they are read.
constexpr std::uint64_t large_file = std::uint64_t{1} << 30;
}  // namespace

InputFile::InputFile(fs::path path) : path_(std::move(path)), fd_(sys::open_read(path_)) {
    if (fd_ < 0) throw fail(sys::open_failure(path_, errno));
    bool regular = false;
    int err = sys::regular_size(fd_, size_, regular, modified_);
    if (err == 0 && regular && sys::make_blocking(fd_) != 0) err = errno;
    if (err == 0 && regular) return;
    sys::close_file(fd_);  // no destructor runs for a constructor that throws
    throw fail(err != 0 ? errno_text(err) : "not a regular file");
}

InputFile::~InputFile() { sys::close_file(fd_); }

FileError InputFile::fail(std::string reason) const {
    return FileError(FileError::Operation::read, path_, std::move(reason));
}

void InputFile::read(std::uint8_t* out, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        const std::size_t want = std::min(n - done, sys::max_io);
        const auto got = retry_interrupted([&] { return sys::read_some(fd_, out + done, want); });
        if (got < 0) throw fail(errno_text(errno));
        if (got == 0) {
            throw fail("file shrank while being read (expected " + std::to_string(size_) + " bytes, got " +
                       std::to_string(position_ + done) + ")");
        }
        done += static_cast<std::size_t>(got);
    }
    if (size_ >= large_file) sys::done_with(fd_, position_, n);
    position_ += n;
}

bool InputFile::changed_since_open() const {
    std::uint64_t size = 0;
    bool regular = false;
    std::int64_t modified = 0;
    return sys::regular_size(fd_, size, regular, modified) != 0 || size != size_ || modified != modified_;
}

void InputFile::expect_end() {
    // One more byte means someone is still writing the file: its content is not settled.
    std::uint8_t probe = 0;
    const auto extra = retry_interrupted([&] { return sys::read_some(fd_, &probe, 1); });
    if (extra < 0) throw fail(errno_text(errno));
    if (extra > 0) throw fail("file grew while being read (expected " + std::to_string(size_) + " bytes)");
}

void InputFile::seek(std::uint64_t position) {
    if (sys::seek_to(fd_, position) != 0) throw fail(errno_text(errno));
    position_ = position;
}

ByteImage load_bytes(const fs::path& path) { return *load_bytes(path, no_progress(), Stage::reading_target); }

std::optional<ByteImage> load_bytes(const fs::path& path, Progress& progress, Stage stage, std::size_t piece) {
    piece = std::max<std::size_t>(piece, 1);
    InputFile file(path);
    if (file.size() > std::numeric_limits<std::size_t>::max()) throw file.fail("file is too large for this system");
    ByteImage image;
    try {
        image = ByteImage(static_cast<std::size_t>(file.size()));
    } catch (const std::bad_alloc&) {
        throw file.fail("not enough memory to hold its " + std::to_string(file.size()) + " bytes");
    }
    for (std::size_t done = 0;;) {
        if (!progress.progress(stage, done, image.size())) return std::nullopt;
        if (done == image.size()) break;
        const std::size_t n = std::min(image.size() - done, piece);
        file.read(image.data() + done, n);
        done += n;
    }
    file.expect_end();
    return image;
}

void save_bytes(const fs::path& path, std::span<const std::uint8_t> image) {
    [[maybe_unused]] const bool saved = save_bytes(path, image, no_progress());
}

bool save_bytes(const fs::path& path, std::span<const std::uint8_t> image, Progress& progress) {
    const auto fail = [&](std::string reason) { return FileError(FileError::Operation::write, path, std::move(reason)); };

    if (const std::string reason = sys::exceeds_size_limit(image.size()); !reason.empty()) throw fail(reason);

    // Errors name the path the user knows; the bytes go to the file it stands for.
    const fs::path destination = resolve_output(path, fail);
    fs::path temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = temporary_in(destination.parent_path());
        fd = sys::create_new(temp);
        if (fd < 0 && errno != EEXIST) throw fail(create_failure(destination.parent_path(), errno));
    }
    if (fd < 0) throw fail("cannot create a temporary file in its folder");

    // Whatever ends the save early (an error, or an exception from memory), the temporary
    // goes: the descriptor is closed first, as Windows cannot remove an open file.
    struct Discard {
        const fs::path& temp;
        bool kept = false;
        ~Discard() {
            std::error_code ignored;
            if (!kept) fs::remove(temp, ignored);
        }
    } discard_on_exit{temp};
    Descriptor file(fd);
    const auto discard = [&](std::string reason) {
        file.close();
        return fail(std::move(reason));
    };
    if (const int err = sys::keep_metadata(fd, destination); err != 0) throw discard(errno_text(err));

    for (std::size_t done = 0;;) {
        if (!progress.progress(Stage::writing, done, image.size())) return false;  // the temporary goes
        if (done == image.size()) break;
        const std::size_t want = std::min(image.size() - done, progress_step);
        const auto put = retry_interrupted([&] { return sys::write_some(file.get(), image.data() + done, want); });
        if (put < 0) throw discard(errno_text(errno));
        if (put == 0) throw discard("the system accepted no more bytes (disk full?)");
        done += static_cast<std::size_t>(put);
    }
    if (sys::flush_to_disk(file.get()) != 0) throw discard(errno_text(errno));
    if (const int err = file.close(); err != 0) throw discard(errno_text(err));

    if (const std::string reason = sys::replace_file(temp, destination); !reason.empty()) throw fail(reason);
    discard_on_exit.kept = true;
    sys::flush_folder(destination.parent_path());
    return true;
}

}  // namespace ori
