#pragma once

// The system calls the file code makes, behind one seam. Each `sys::` function asks the
// fault hook of system_faults.h first, so that a test can fail any of them, then makes the
// bare call of its platform (`sys::raw::`, in system_calls_posix.cpp or _windows.cpp).
// Only set_pending_temporary, pending_temporary_is and clear_pending_temporary do not: they
// make no system call.
// Paths stay wide on Windows. Every function that can fail says so one way: it returns 0
// or an errno value, and gives what it found through its last arguments.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "file_state.h"
#include "system_faults.h"

namespace ori::sys {

namespace fs = std::filesystem;

using ssize = std::ptrdiff_t;
inline constexpr std::size_t max_io = std::size_t{1} << 30;

// A folder held open while a save works in it, so that what was checked is what is written.
// On POSIX a descriptor; on Windows only its path, as Windows lets no one rename or remove
// a folder with files open in it anyway.
class Folder {
public:
    Folder() = default;
    Folder(Folder&& o) noexcept;
    Folder& operator=(Folder&& o) noexcept;
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    ~Folder();
    [[nodiscard]] const fs::path& path() const noexcept { return path_; }  // for messages
    [[nodiscard]] int fd() const noexcept { return fd_; }

private:
    template <class Open>
    friend int open_folder_with(const Open& open, const fs::path& path, Folder& out);
    int fd_ = -1;
    fs::path path_;
};

// One name in a folder, not followed if it is a link.
struct Entry {
    fs::file_type type = fs::file_type::none;  // not_found when there is nothing
    FileState state;
};

// Inputs.
int open_read(const fs::path& p, int& fd);
int make_blocking(int fd);
int state_of(int fd, FileState& st, bool& regular);
int state_at(const fs::path& p, FileState& st);  // links followed
int read_some(int fd, void* buf, std::size_t n, std::size_t& got);  // got 0: the end
int seek_to(int fd, std::uint64_t pos);
int done_with(int fd, std::uint64_t offset, std::uint64_t len);  // advice only
std::string open_failure(const fs::path& p, int err);  // the words for a failed open_read

// The output's folder and the names in it.
int open_folder(const fs::path& p, Folder& out);  // "" is the working folder
int open_folder_at(const Folder& base, const fs::path& name, Folder& out);  // one name, not a link
int open_folder_through(const Folder& base, const fs::path& link, Folder& out);  // a link, as the system follows it
int make_folder_at(const Folder& base, const fs::path& name);
// Whether links in this folder are the system's own, naming open files and folders of running
// programs (/proc), whose text is not a path to follow.
int holds_system_links(const Folder& f, bool& holds);
int folder_state(const Folder& f, FileState& st);
int may_add_files(const Folder& f);  // 0 where this user may add files to it
int entry_at(const Folder& f, const fs::path& name, Entry& out);
int read_link_at(const Folder& f, const fs::path& name, fs::path& target);
// The user whose rights the program has; the one call that cannot fail.
std::uint32_t runner();
int user_name(std::uint32_t user, std::string& name);  // the login name, or "" where unknown
// Whether no file may be renamed or removed in the folder (append-only) or nothing changed
// in it at all (immutable). An error means the file system cannot say.
int folder_attributes(const Folder& f, bool& append_only, bool& immutable);
int open_read_at(const Folder& f, const fs::path& name, int& fd);  // a link is not followed

// The temporary and its replacing the output.
int create_unnamed(const Folder& f, std::uint32_t mode, int& fd);
int create_named(const Folder& f, const fs::path& name, std::uint32_t mode, int& fd);
int name_unnamed(const Folder& f, int fd, const fs::path& name);
int keep_metadata(int fd, const FileState& old);
int write_some(int fd, const void* buf, std::size_t n, std::size_t& put);
int flush_to_disk(int fd);
int close_file(int fd);  // the descriptor is released even when this fails
int rename_at(const Folder& f, const fs::path& from, const fs::path& to);
std::string rename_failure(const Folder& f, const fs::path& to, int err);  // the words for a failed rename_at
// The rename, refused with EEXIST when `to` exists; ENOSYS or EINVAL where the system or the
// file system has no such call.
int rename_no_replace(const Folder& f, const fs::path& from, const fs::path& to);
// The two names swapped in one step; ENOSYS or EINVAL where there is no such call.
int rename_exchange(const Folder& f, const fs::path& a, const fs::path& b);
int remove_at(const Folder& f, const fs::path& name);
// A new folder only this user may enter (EEXIST when the name is taken); ENOSYS where the
// system cannot make one private.
int make_private_folder_at(const Folder& base, const fs::path& name);
// A file moved from one folder to another on the same file system; EEXIST when `to` is
// taken: nothing there is replaced. ENOSYS or EINVAL where the file system cannot promise that.
int move_between(const Folder& from_folder, const fs::path& from, const Folder& to_folder, const fs::path& to);
int remove_folder_at(const Folder& f, const fs::path& name);  // only an empty one
int flush_folder(const Folder& f);
int file_size_limit(std::uint64_t& limit);  // the largest file this program may write
int names_in(const Folder& f, std::vector<fs::path>& names);
int file_time_now(std::int64_t& now);  // in the units of FileState::modified
// Memory for a large image, mapped on its own (POSIX only; ENOSYS elsewhere).
int map_memory(std::size_t size, void*& out);
int advise_huge_pages(void* p, std::size_t size);
int unmap_memory(void* p, std::size_t size);
inline constexpr std::int64_t file_time_per_second =
#ifdef _WIN32
    10000000;
#else
    1000000000;
#endif

// The named temporary that a signal must remove, if the program ends before the save does;
// once it is known which file it is, only that file (another file renamed onto its name
// meanwhile stays).
void set_pending_temporary(const Folder& f, const fs::path& name);
void pending_temporary_is(const FileId& id);
void clear_pending_temporary();
int remove_pending_temporary_on_interrupt();

// The bare calls, one set per platform, without the fault hook. Those the system reports
// through -1 and errno keep that form; the functions above turn it into the one form.
namespace raw {
int open_read(const fs::path& p);
int make_blocking(int fd);
int state_of(int fd, FileState& st, bool& regular);
int state_at(const fs::path& p, FileState& st);
ssize read_some(int fd, void* buf, std::size_t n);
int seek_to(int fd, std::uint64_t pos);
int done_with(int fd, std::uint64_t offset, std::uint64_t len);
std::string open_failure(const fs::path& p, int err);
int open_folder(const fs::path& p, int& fd);
int open_folder_at(int base_fd, const fs::path& base, const fs::path& rel, int& fd);
int open_folder_through(int base_fd, const fs::path& base, const fs::path& link, int& fd);
int make_folder_at(const Folder& base, const fs::path& name);
int holds_system_links(const Folder& f, bool& holds);
int folder_state(const Folder& f, FileState& st);
int may_add_files(const Folder& f);
int entry_at(const Folder& f, const fs::path& name, Entry& out);
int read_link_at(const Folder& f, const fs::path& name, fs::path& target);
std::uint32_t runner();
int user_name(std::uint32_t user, std::string& name);
int folder_attributes(const Folder& f, bool& append_only, bool& immutable);
int open_read_at(const Folder& f, const fs::path& name);
int create_unnamed(const Folder& f, std::uint32_t mode);
int create_named(const Folder& f, const fs::path& name, std::uint32_t mode);
int name_unnamed(const Folder& f, int fd, const fs::path& name);
int fchown_to(int fd, const FileState& old);
int fchmod_to(int fd, std::uint32_t mode);
ssize write_some(int fd, const void* buf, std::size_t n);
int flush_to_disk(int fd);
int close_file(int fd);
int rename_at(const Folder& f, const fs::path& from, const fs::path& to);
std::string rename_failure(const Folder& f, const fs::path& to, int err);
int rename_no_replace(const Folder& f, const fs::path& from, const fs::path& to);
int rename_exchange(const Folder& f, const fs::path& a, const fs::path& b);
int remove_at(const Folder& f, const fs::path& name);
int make_private_folder_at(const Folder& base, const fs::path& name);
int move_between(const Folder& from_folder, const fs::path& from, const Folder& to_folder, const fs::path& to);
int remove_folder_at(const Folder& f, const fs::path& name);
int flush_folder(const Folder& f);
int file_size_limit(std::uint64_t& limit);
int names_in(const Folder& f, std::vector<fs::path>& names);
int file_time_now(std::int64_t& now);
int map_memory(std::size_t size, void*& out);
int advise_huge_pages(void* p, std::size_t size);
int unmap_memory(void* p, std::size_t size);
void set_pending_temporary(const Folder& f, const fs::path& name);
void pending_temporary_is(const FileId& id);
void clear_pending_temporary();
int remove_pending_temporary_on_interrupt();
}  // namespace raw

std::string errno_text(int err);

// Repeats a call that a signal interrupted before it did anything; 0 or its errno value.
template <class Call_>
int retry_interrupted(Call_ call) {
    for (;;) {
        if (const int err = call(); err != EINTR) return err;
    }
}

}  // namespace ori::sys
