// The bare POSIX calls behind system_calls.h.
#include "system_calls.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <time.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/vfs.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace ori::sys::raw {

namespace {

std::int64_t nanoseconds(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

FileState state_from(const struct stat& st) {
    FileState s;
    s.id = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    s.size = static_cast<std::uint64_t>(st.st_size);
    s.modified = nanoseconds(st.st_mtim);
    s.changed = nanoseconds(st.st_ctim);
    s.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
    s.owner = static_cast<std::uint32_t>(st.st_uid);
    s.group = static_cast<std::uint32_t>(st.st_gid);
    return s;
}

fs::file_type type_of(mode_t mode) {
    if (S_ISREG(mode)) return fs::file_type::regular;
    if (S_ISLNK(mode)) return fs::file_type::symlink;
    if (S_ISDIR(mode)) return fs::file_type::directory;
    if (S_ISFIFO(mode)) return fs::file_type::fifo;
    if (S_ISCHR(mode)) return fs::file_type::character;
    if (S_ISBLK(mode)) return fs::file_type::block;
    if (S_ISSOCK(mode)) return fs::file_type::socket;
    return fs::file_type::unknown;
}

}  // namespace

// Non-blocking so that a named pipe is refused as "not a regular file" instead of
// freezing the program while it waits for a writer; see make_blocking.
int open_read(const fs::path& p) { return ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY); }
// Once the file is known to be regular the flag goes: some network and FUSE file systems
// honour it on regular files too, and a read would then fail with EAGAIN.
int make_blocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags < 0 ? -1 : ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}
int state_of(int fd, FileState& out, bool& regular) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno;
    out = state_from(st);
    regular = S_ISREG(st.st_mode);
    return 0;
}
int state_at(const fs::path& p, FileState& out) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return errno;
    out = state_from(st);
    return 0;
}
ssize read_some(int fd, void* buf, std::size_t n) { return ::read(fd, buf, n); }
int seek_to(int fd, std::uint64_t pos) { return ::lseek(fd, static_cast<off_t>(pos), SEEK_SET) < 0 ? -1 : 0; }
// Bytes already read need not stay in the page cache: for images of many gigabytes the
// cache would otherwise fill the memory beside the copy the program holds, and push out
// everything else. Advice only.
int done_with(int fd, std::uint64_t offset, std::uint64_t len) {
    return ::posix_fadvise(fd, static_cast<off_t>(offset), static_cast<off_t>(len), POSIX_FADV_DONTNEED);
}
std::string open_failure(const fs::path&, int err) { return errno_text(err); }

int open_folder(const fs::path& p, int& fd) {
    fd = ::open(p.empty() ? "." : p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return fd < 0 ? errno : 0;
}
// One name, never followed if it has become a link since it was looked at.
int open_folder_at(int base_fd, const fs::path&, const fs::path& name, int& fd) {
    fd = ::openat(base_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    return fd < 0 ? errno : 0;
}
int open_folder_through(int base_fd, const fs::path&, const fs::path& link, int& fd) {
    fd = ::openat(base_fd, link.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return fd < 0 ? errno : 0;
}
int make_folder_at(const Folder& base, const fs::path& name) {
    return ::mkdirat(base.fd(), name.c_str(), 0777) == 0 || errno == EEXIST ? 0 : errno;
}
int holds_system_links(const Folder& f, bool& holds) {
    struct statfs st {};
    if (::fstatfs(f.fd(), &st) != 0) return errno;
    holds = st.f_type == PROC_SUPER_MAGIC;
    return 0;
}
int folder_state(const Folder& f, FileState& out) {
    bool regular = false;
    return state_of(f.fd(), out, regular);
}
int may_add_files(const Folder& f) { return ::faccessat(f.fd(), ".", W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno; }
int entry_at(const Folder& f, const fs::path& name, Entry& out) {
    struct stat st {};
    if (::fstatat(f.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return errno;
        out = Entry{fs::file_type::not_found, {}};
        return 0;
    }
    out = Entry{type_of(st.st_mode), state_from(st)};
    return 0;
}
int read_link_at(const Folder& f, const fs::path& name, fs::path& target) {
    std::string buf(256, '\0');
    for (;;) {
        const ::ssize_t n = ::readlinkat(f.fd(), name.c_str(), buf.data(), buf.size());
        if (n < 0) return errno;
        if (static_cast<std::size_t>(n) < buf.size()) {
            buf.resize(static_cast<std::size_t>(n));
            target = fs::path(buf);
            return 0;
        }
        buf.resize(buf.size() * 2);
    }
}
std::uint32_t runner() { return static_cast<std::uint32_t>(::geteuid()); }
int user_name(std::uint32_t user, std::string& name) {
    std::string buf(4096, '\0');
    passwd entry {};
    passwd* found = nullptr;
    if (const int err = ::getpwuid_r(static_cast<uid_t>(user), &entry, buf.data(), buf.size(), &found); err != 0) {
        return err;
    }
    if (found == nullptr) return ENOENT;
    if (found->pw_name != nullptr) name = found->pw_name;
    return 0;
}
int folder_attributes(const Folder& f, bool& append_only, bool& immutable) {
    // The kernel writes an int here, whatever the ioctl's name says.
    int flags = 0;
    if (::ioctl(f.fd(), FS_IOC_GETFLAGS, &flags) != 0) return errno;
    append_only = (flags & FS_APPEND_FL) != 0;
    immutable = (flags & FS_IMMUTABLE_FL) != 0;
    return 0;
}
int open_read_at(const Folder& f, const fs::path& name) {
    return ::openat(f.fd(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
}

int create_unnamed(const Folder& f, std::uint32_t mode) {
#ifdef O_TMPFILE
    return ::openat(f.fd(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, static_cast<mode_t>(mode));
#else
    (void)f;
    (void)mode;
    errno = EOPNOTSUPP;
    return -1;
#endif
}
int create_named(const Folder& f, const fs::path& name, std::uint32_t mode) {
    return ::openat(f.fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(mode));
}
// Through /proc, which needs no privilege; where /proc is missing, the direct way, which
// needs one most users lack.
int name_unnamed(const Folder& f, int fd, const fs::path& name) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, self.c_str(), f.fd(), name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
#ifdef AT_EMPTY_PATH
    if (::linkat(fd, "", f.fd(), name.c_str(), AT_EMPTY_PATH) == 0) return 0;
#endif
    return errno;
}
// Owner and group where allowed; where only the group may be given, that at least.
int fchown_to(int fd, const FileState& old) {
    const auto uid = static_cast<uid_t>(old.owner);
    const auto gid = static_cast<gid_t>(old.group);
    if (::fchown(fd, uid, gid) == 0 || ::fchown(fd, static_cast<uid_t>(-1), gid) == 0) return 0;
    return errno;
}
int fchmod_to(int fd, std::uint32_t mode) { return ::fchmod(fd, static_cast<mode_t>(mode)) == 0 ? 0 : errno; }
ssize write_some(int fd, const void* buf, std::size_t n) { return ::write(fd, buf, n); }
int flush_to_disk(int fd) { return ::fsync(fd); }
int close_file(int fd) { return ::close(fd); }
int rename_at(const Folder& f, const fs::path& from, const fs::path& to) {
    return ::renameat(f.fd(), from.c_str(), f.fd(), to.c_str()) == 0 ? 0 : errno;
}
std::string rename_failure(const Folder&, const fs::path&, int err) { return errno_text(err); }
int rename_no_replace(const Folder& f, const fs::path& from, const fs::path& to) {
    return ::renameat2(f.fd(), from.c_str(), f.fd(), to.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
}
int rename_exchange(const Folder& f, const fs::path& a, const fs::path& b) {
    return ::renameat2(f.fd(), a.c_str(), f.fd(), b.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
}
int remove_at(const Folder& f, const fs::path& name) { return ::unlinkat(f.fd(), name.c_str(), 0) == 0 ? 0 : errno; }
int make_private_folder_at(const Folder& base, const fs::path& name) {
    return ::mkdirat(base.fd(), name.c_str(), 0700) == 0 ? 0 : errno;
}
int move_between(const Folder& from_folder, const fs::path& from, const Folder& to_folder, const fs::path& to) {
    return ::renameat2(from_folder.fd(), from.c_str(), to_folder.fd(), to.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
}
int remove_exact(const Folder&, const fs::path&, const FileId&) { return ENOSYS; }
int remove_folder_at(const Folder& f, const fs::path& name) {
    return ::unlinkat(f.fd(), name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}
// Makes a rename durable. Best effort: some file systems refuse it, and the output is in
// place already.
int flush_folder(const Folder& f) { return ::fsync(f.fd()) == 0 ? 0 : errno; }
int file_size_limit(std::uint64_t& limit) {
    rlimit l{};
    if (::getrlimit(RLIMIT_FSIZE, &l) != 0) return errno;
    if (l.rlim_cur != RLIM_INFINITY) limit = static_cast<std::uint64_t>(l.rlim_cur);
    return 0;
}

// What could be listed stays in `names` when the listing fails part way.
int names_in(const Folder& f, std::vector<fs::path>& names) {
    const int fd = ::openat(f.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
        const int err = errno;
        ::close(fd);
        return err;
    }
    errno = 0;
    while (const dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
    const int err = errno;
    ::closedir(d);
    return err;
}
int file_time_now(std::int64_t& now) {
    timespec t{};
    if (::clock_gettime(CLOCK_REALTIME, &t) != 0) return errno;
    now = nanoseconds(t);
    return 0;
}

int map_memory(std::size_t size, void*& out) {
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return errno;
    out = p;
    return 0;
}
int advise_huge_pages(void* p, std::size_t size) {
#ifdef MADV_HUGEPAGE
    return ::madvise(p, size, MADV_HUGEPAGE) == 0 ? 0 : errno;
#else
    (void)p;
    (void)size;
    return ENOSYS;
#endif
}
int unmap_memory(void* p, std::size_t size) { return ::munmap(p, size) == 0 ? 0 : errno; }

// What a signal handler may touch: a descriptor published last, after the name is in place,
// and the temporary's identity where it is known.
namespace {
std::atomic<int> pending_folder{-1};
char pending_name[256];
std::atomic<bool> pending_known{false};
std::atomic<std::uint64_t> pending_device{0}, pending_index{0};

// Another file moved onto the temporary's name must not go with it: what the name holds is
// moved into a private folder, removed there only if it is the temporary, else moved back
// (the save's own removal, in system calls a handler may make). The folder's name is chosen
// at random when the temporary is published, so nothing need be made here; a name derived
// from the temporary's could be derived by another user who sees it, and taken first.
char pending_aside[sizeof pending_name];

void remove_exactly(int folder) {
    const char* aside = pending_aside;
    if (::mkdirat(folder, aside, 0700) != 0) return;  // left under its name for a later save's sweep
    const int inside = ::openat(folder, aside, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat own {};
    if (inside >= 0 && ::fstat(inside, &own) == 0 && own.st_uid == ::geteuid() && (own.st_mode & 077) == 0 &&
        ::renameat2(folder, pending_name, inside, pending_name, RENAME_NOREPLACE) == 0) {
        struct stat st {};
        if (::fstatat(inside, pending_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            static_cast<std::uint64_t>(st.st_dev) == pending_device.load() &&
            static_cast<std::uint64_t>(st.st_ino) == pending_index.load()) {
            (void)::unlinkat(inside, pending_name, 0);
        } else {
            (void)::renameat2(inside, pending_name, folder, pending_name, RENAME_NOREPLACE);
        }
    }
    if (inside >= 0) (void)::close(inside);
    (void)::unlinkat(folder, aside, AT_REMOVEDIR);
}

void remove_pending_and_end(int signal) {
    const int folder = pending_folder.exchange(-1);
    if (folder >= 0 && pending_known.load()) {
        remove_exactly(folder);
    } else if (folder >= 0) {
        (void)::unlinkat(folder, pending_name, 0);  // only just made: nothing else can be there yet
    }
    // The handler was reset on entry; the signal now ends the program as it would have.
    (void)::raise(signal);
}
}  // namespace

void set_pending_temporary(const Folder& f, const fs::path& name, const FileId* id) {
    const std::string& n = name.native();
    if (n.size() >= sizeof pending_name) return;
    pending_folder.store(-1);
    std::memcpy(pending_name, n.c_str(), n.size() + 1);
    // A hidden name of the save's kind, so that a folder a handler killed inside leaves is
    // swept by a later save like any other private folder.
    std::uint64_t random = 0;
    if (::getrandom(&random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
        timespec t{};
        (void)::clock_gettime(CLOCK_MONOTONIC, &t);
        random ^= (static_cast<std::uint64_t>(t.tv_nsec) << 20) ^ static_cast<std::uint64_t>(t.tv_sec) ^
                  (static_cast<std::uint64_t>(::getpid()) << 44);
    }
    static const char hex[] = "0123456789abcdef";
    std::string aside = ".ori-transfer-";
    for (int shift = 60; shift >= 0; shift -= 4) aside += hex[(random >> shift) & 0xF];
    aside += ".tmp";
    std::memcpy(pending_aside, aside.c_str(), aside.size() + 1);
    pending_known.store(id != nullptr);
    if (id != nullptr) {
        pending_device.store(id->device);
        pending_index.store(id->index);
    }
    pending_folder.store(f.fd());
}
void clear_pending_temporary() { pending_folder.store(-1); }
int remove_pending_temporary_on_interrupt() {
    static_assert(std::atomic<int>::is_always_lock_free && std::atomic<std::uint64_t>::is_always_lock_free,
                  "a signal handler may only touch lock-free atomics");
    // Every signal that ends a program by default and may be caught; SIGXFSZ cannot arise
    // (the size limit is checked first). The first failure is reported; the rest are tried.
    int first = 0;
    for (const int signal :
         {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU, SIGVTALRM, SIGPROF}) {
        struct sigaction old {};
        if (::sigaction(signal, nullptr, &old) != 0) {
            if (first == 0) first = errno;
            continue;
        }
        if (old.sa_handler != SIG_DFL) continue;
        struct sigaction action {};
        action.sa_handler = remove_pending_and_end;
        sigemptyset(&action.sa_mask);
        action.sa_flags = static_cast<int>(SA_RESETHAND);
        if (::sigaction(signal, &action, nullptr) != 0 && first == 0) first = errno;
    }
    return first;
}

}  // namespace ori::sys::raw
