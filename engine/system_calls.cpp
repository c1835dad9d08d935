#include "system_calls.h"
#include "descriptor.h"

#include <cerrno>
#include <limits>
#include <system_error>
#include <utility>

namespace ori::sys {

namespace {

// Built on first use, so it is ready even for calls made during static initialisation. Nothing
// locks it: set the hook before other threads make calls.
std::function<Fault(Call)>& injector() {
    static std::function<Fault(Call)> f;
    return f;
}

// What a test asked of this call; a failure also sets errno, as the real call would.
Fault fault(Call call) {
    if (!injector()) return {};
    const Fault f = injector()(call);
    // Set after the hook has run, so nothing the hook did itself can overwrite it. Callers that
    // return errno right after failed() rely on this.
    if (f.error != 0) errno = f.error;
    return f;
}
bool failed(Call call) { return fault(call).error != 0; }
// Halves a request to imitate a short transfer: 4096 becomes 2048 and 3 becomes 1. A request of 1
// stays 1, as a read of 0 bytes would look like the end of the file.
std::size_t io_size(const Fault& f, std::size_t n) { return f.short_io && n > 1 ? n / 2 : n; }

// The bare calls' own forms turned into the one: 0 or an errno value.
int result(int r) { return r < 0 ? errno : 0; }
int descriptor(int r, int& fd) {
    fd = r;
    return r < 0 ? errno : 0;
}
int moved(ssize r, std::size_t& n) {
    if (r < 0) return errno;
    n = static_cast<std::size_t>(r);
    return 0;
}

}  // namespace

// An empty function turns the faults off again.
void set_fault_injector(std::function<Fault(Call)> f) { injector() = std::move(f); }

std::string errno_text(int err) { return std::generic_category().message(err); }

Folder::Folder(Folder&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}
Folder& Folder::operator=(Folder&& o) noexcept {
    // Without this test a self-move would close the descriptor and then keep its number.
    if (this != &o) {
        if (fd_ >= 0) (void)raw::close_file(fd_);
        fd_ = std::exchange(o.fd_, -1);
        path_ = std::move(o.path_);
    }
    return *this;
}
Folder::~Folder() {
    // The bare close, so that the hook is not asked about a cleanup whose result no one can
    // receive.
    if (fd_ >= 0) (void)raw::close_file(fd_);
}

int open_read(const fs::path& p, int& fd) {
    return retry_interrupted([&] { return failed(Call::open) ? errno : descriptor(raw::open_read(p), fd); });
}
int make_blocking(int fd) { return failed(Call::set_flags) ? errno : result(raw::make_blocking(fd)); }
int state_of(int fd, FileState& st, bool& regular) {
    return failed(Call::fstat) ? errno : raw::state_of(fd, st, regular);
}
int state_at(const fs::path& p, FileState& st) { return failed(Call::stat) ? errno : raw::state_at(p, st); }
int read_some(int fd, void* buf, std::size_t n, std::size_t& got) {
    got = 0;
    const Fault f = fault(Call::read);
    return f.error ? f.error : moved(raw::read_some(fd, buf, io_size(f, n)), got);
}
int seek_to(int fd, std::uint64_t pos) { return failed(Call::seek) ? errno : result(raw::seek_to(fd, pos)); }
int done_with(int fd, std::uint64_t offset, std::uint64_t len) {
    return failed(Call::fadvise) ? errno : raw::done_with(fd, offset, len);
}
// Where the system cannot look at the path again, its reason for the open alone.
std::string open_failure(const fs::path& p, int err) {
    return failed(Call::stat) ? errno_text(err) : raw::open_failure(p, err);
}

// Opens a folder through `open` (the bare call, filling a descriptor), named `path` in messages.
template <class Open>
int open_folder_with(const Open& open, const fs::path& path, Folder& out) {
    if (failed(Call::folder)) return errno;
    // Filled apart from `out`, which stays as it was on failure. `out` may also be the base folder
    // itself: the base is closed only by the move, after the new folder has been opened from it.
    Folder f;
    if (const int err = open(f.fd_); err != 0) return err;
    f.path_ = path;
    out = std::move(f);
    return 0;
}

int open_folder(const fs::path& p, Folder& out) {
    return open_folder_with([&](int& fd) { return raw::open_folder(p, fd); }, p, out);
}
int open_folder_at(const Folder& base, const fs::path& name, Folder& out) {
    return open_folder_with([&](int& fd) { return raw::open_folder_at(base.fd(), base.path(), name, fd); },
                            base.path() / name, out);
}
int open_folder_through(const Folder& base, const fs::path& link, Folder& out) {
    return open_folder_with([&](int& fd) { return raw::open_folder_through(base.fd(), base.path(), link, fd); },
                            base.path() / link, out);
}
int make_folder_at(const Folder& base, const fs::path& name) {
    return failed(Call::mkdir) ? errno : raw::make_folder_at(base, name);
}
int holds_system_links(const Folder& f, bool& holds) {
    holds = false;
    return failed(Call::statfs) ? errno : raw::holds_system_links(f, holds);
}
int folder_state(const Folder& f, FileState& st) { return failed(Call::fstat) ? errno : raw::folder_state(f, st); }
int may_add_files(const Folder& f) { return failed(Call::access) ? errno : raw::may_add_files(f); }
int entry_at(const Folder& f, const fs::path& name, Entry& out) {
    return failed(Call::lstat) ? errno : raw::entry_at(f, name, out);
}
int read_link_at(const Folder& f, const fs::path& name, fs::path& target) {
    return failed(Call::readlink) ? errno : raw::read_link_at(f, name, target);
}
// geteuid cannot fail; a fault stands for a user who owns nothing, so every check of
// ownership fails closed.
std::uint32_t runner() { return failed(Call::geteuid) ? ~std::uint32_t{0} : raw::runner(); }
int user_name(std::uint32_t user, std::string& name) {
    name.clear();
    return failed(Call::getpwuid) ? errno : raw::user_name(user, name);
}
int folder_attributes(const Folder& f, bool& append_only, bool& immutable) {
    append_only = immutable = false;
    return failed(Call::flags) ? errno : raw::folder_attributes(f, append_only, immutable);
}
int open_read_at(const Folder& f, const fs::path& name, int& fd) {
    return retry_interrupted([&] { return failed(Call::open_at) ? errno : descriptor(raw::open_read_at(f, name), fd); });
}

int create_unnamed(const Folder& f, std::uint32_t mode, int& fd) {
    return retry_interrupted([&] { return failed(Call::unnamed) ? errno : descriptor(raw::create_unnamed(f, mode), fd); });
}
int create_named(const Folder& f, const fs::path& name, std::uint32_t mode, int& fd) {
    return retry_interrupted(
        [&] { return failed(Call::create) ? errno : descriptor(raw::create_named(f, name, mode), fd); });
}
int name_unnamed(const Folder& f, int fd, const fs::path& name) {
    return failed(Call::link) ? errno : raw::name_unnamed(f, fd, name);
}
// Owner where the process may set it (root may; others keep their own), then the bits.
// A file whose permissions cannot be carried over is not saved in place of the old one.
int keep_metadata(int fd, const FileState& old) {
    if (!failed(Call::chown)) (void)raw::fchown_to(fd, old);
    return failed(Call::chmod) ? errno : raw::fchmod_to(fd, old.mode & 0777);
}
int write_some(int fd, const void* buf, std::size_t n, std::size_t& put) {
    put = 0;
    const Fault f = fault(Call::write);
    return f.error ? f.error : moved(raw::write_some(fd, buf, io_size(f, n)), put);
}
int flush_to_disk(int fd) {
    return retry_interrupted([&] { return failed(Call::flush) ? errno : result(raw::flush_to_disk(fd)); });
}
int close_file(int fd) {
    if (failed(Call::close)) {
        const int err = errno;
        (void)raw::close_file(fd);  // a failed close still releases the descriptor
        return err;
    }
    return result(raw::close_file(fd));
}
int rename_at(const Folder& f, const fs::path& from, const fs::path& to) {
    return failed(Call::rename) ? errno : raw::rename_at(f, from, to);
}
std::string rename_failure(const Folder& f, const fs::path& to, int err) { return raw::rename_failure(f, to, err); }
int rename_no_replace(const Folder& f, const fs::path& from, const fs::path& to) {
    return failed(Call::rename_no_replace) ? errno : raw::rename_no_replace(f, from, to);
}
int rename_exchange(const Folder& f, const fs::path& a, const fs::path& b) {
    return failed(Call::exchange) ? errno : raw::rename_exchange(f, a, b);
}
int remove_at(const Folder& f, const fs::path& name) { return failed(Call::unlink) ? errno : raw::remove_at(f, name); }
int make_private_folder_at(const Folder& base, const fs::path& name) {
    return failed(Call::private_folder) ? errno : raw::make_private_folder_at(base, name);
}
int move_between(const Folder& from_folder, const fs::path& from, const Folder& to_folder, const fs::path& to) {
    return failed(Call::set_aside) ? errno : raw::move_between(from_folder, from, to_folder, to);
}
int remove_folder_at(const Folder& f, const fs::path& name) {
    return failed(Call::rmdir) ? errno : raw::remove_folder_at(f, name);
}
int flush_folder(const Folder& f) { return failed(Call::flush_folder) ? errno : raw::flush_folder(f); }
int file_size_limit(std::uint64_t& limit) {
    limit = std::numeric_limits<std::uint64_t>::max();
    return failed(Call::getrlimit) ? errno : raw::file_size_limit(limit);
}
int names_in(const Folder& f, std::vector<fs::path>& names) {
    names.clear();
    return failed(Call::list_folder) ? errno : raw::names_in(f, names);
}
int file_time_now(std::int64_t& now) {
    now = 0;
    return failed(Call::clock) ? errno : raw::file_time_now(now);
}
int map_memory(std::size_t size, void*& out) {
    out = nullptr;
    return failed(Call::mmap) ? errno : raw::map_memory(size, out);
}
int advise_huge_pages(void* p, std::size_t size) { return failed(Call::madvise) ? errno : raw::advise_huge_pages(p, size); }
int unmap_memory(void* p, std::size_t size) { return failed(Call::munmap) ? errno : raw::unmap_memory(p, size); }

void set_pending_temporary(const Folder& f, const fs::path& name) { raw::set_pending_temporary(f, name); }
void pending_temporary_is(const FileId& id) { raw::pending_temporary_is(id); }
void clear_pending_temporary() { raw::clear_pending_temporary(); }
int remove_pending_temporary_on_interrupt() {
    return failed(Call::sigaction) ? errno : raw::remove_pending_temporary_on_interrupt();
}

}  // namespace ori::sys

namespace ori {

int Descriptor::close() {
    if (fd_ < 0) return 0;
    return sys::close_file(std::exchange(fd_, -1));
}

}  // namespace ori
