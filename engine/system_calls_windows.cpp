// The bare Windows calls behind system_calls.h. Paths stay wide throughout.
#include "system_calls.h"

#include <atomic>
#include <cerrno>
#include <cwchar>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace ori::sys::raw {

namespace {

// Joins the two 32-bit halves into one count of 100-nanosecond steps, 10000000 to the second. The
// high half is widened before the shift: high 1 and low 0 give 4294967296, about 429 seconds.
std::int64_t ticks(FILETIME t) {
    return static_cast<std::int64_t>((std::uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime);
}

// The file's identity, size and times from an open handle.
int state_of_handle(HANDLE h, FileState& out) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info)) return EIO;
    // Clears what is not filled in below, such as owner and group. On the failure above, `out`
    // keeps its old content.
    out = FileState{};
    // Volume and file index together name the file, whatever path led to it.
    out.id = {info.dwVolumeSerialNumber, (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
    out.size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    out.modified = ticks(info.ftLastWriteTime);
    FILE_BASIC_INFO basic{};
    // The change time also moves when only attributes change. A file system that cannot tell it
    // gets the write time instead.
    out.changed = GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) ? basic.ChangeTime.QuadPart
                                                                                       : out.modified;
    out.mode = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
    return 0;
}

// A handle for looking at a file or folder, never for its content; `follow` false looks
// at a link itself.
HANDLE open_for_state(const fs::path& p, bool follow) {
    // Asks for attributes only and shares everything, so that a file in use elsewhere can still be
    // looked at. Without FILE_FLAG_BACKUP_SEMANTICS a folder could not be opened at all.
    return CreateFileW(p.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
}

// Keeps apart the causes that have a matching errno value; every other code becomes EIO, so the
// exact reason is lost here. Where the user should read it, use windows_message.
int errno_of(DWORD code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND: return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION: return EACCES;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS: return EEXIST;
        case ERROR_DISK_FULL: return ENOSPC;
        default: return EIO;
    }
}

// The system's own sentence for a Windows error code, in UTF-8.
std::string windows_message(DWORD code) {
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    // On failure n is 0 and text stays null, which ends in the "system error" text below. The copy
    // must be made before LocalFree.
    std::wstring wide(text != nullptr ? text : L"", n);
    if (text != nullptr) LocalFree(text);
    while (!wide.empty() && (wide.back() == L'\r' || wide.back() == L'\n' || wide.back() == L' ')) wide.pop_back();
    if (wide.empty()) return "system error " + std::to_string(code);
    const std::u8string u8 = fs::path(wide).u8string();
    return {reinterpret_cast<const char*>(u8.data()), u8.size()};
}

}  // namespace

int open_read(const fs::path& p) { return ::_wopen(p.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT); }
int make_blocking(int) { return 0; }
int state_of(int fd, FileState& out, bool& regular) {
    struct _stat64 st {};
    if (::_fstat64(fd, &st) != 0) return errno;
    regular = (st.st_mode & _S_IFMT) == _S_IFREG;
    const auto h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    if (h == INVALID_HANDLE_VALUE || state_of_handle(h, out) != 0) {
        out = FileState{};
        out.size = static_cast<std::uint64_t>(st.st_size);
        out.modified = out.changed = static_cast<std::int64_t>(st.st_mtime);
    }
    return 0;
}
int state_at(const fs::path& p, FileState& out) {
    const HANDLE h = open_for_state(p, true);
    if (h == INVALID_HANDLE_VALUE) return errno_of(GetLastError());
    const int err = state_of_handle(h, out);
    CloseHandle(h);
    return err;
}
ssize read_some(int fd, void* buf, std::size_t n) { return ::_read(fd, buf, static_cast<unsigned>(n)); }
int seek_to(int fd, std::uint64_t pos) { return ::_lseeki64(fd, static_cast<__int64>(pos), SEEK_SET) < 0 ? -1 : 0; }
int done_with(int, std::uint64_t, std::uint64_t) { return 0; }
// Windows refuses to open a folder as a file ("Permission denied"); say what it really is.
std::string open_failure(const fs::path& p, int err) {
    std::error_code ec;
    if (err == EACCES && fs::exists(p, ec) && !fs::is_regular_file(p, ec)) return "not a regular file";
    return errno_text(err);
}

int open_folder(const fs::path& p, int& fd) {
    fd = -1;
    std::error_code ec;
    const fs::path folder = p.empty() ? fs::path(L".") : p;
    if (fs::is_directory(folder, ec)) return 0;
    if (ec) return ec == std::errc::no_such_file_or_directory ? ENOENT : EIO;
    return fs::exists(folder, ec) ? ENOTDIR : ENOENT;
}
int open_folder_at(int, const fs::path& base, const fs::path& rel, int& fd) {
    return open_folder(rel.is_absolute() ? rel : base / rel, fd);
}
int open_folder_through(int, const fs::path& base, const fs::path& link, int& fd) {
    return open_folder(base / link, fd);
}
int make_folder_at(const Folder& base, const fs::path& name) {
    const fs::path p = base.path() / name;
    if (CreateDirectoryW(p.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS) return 0;
    return errno_of(GetLastError());
}
int holds_system_links(const Folder&, bool& holds) {
    holds = false;
    return 0;
}
int folder_state(const Folder& f, FileState& out) {
    return state_at(f.path().empty() ? fs::path(L".") : f.path(), out);
}
int may_add_files(const Folder&) { return 0; }  // only trying would tell
int entry_at(const Folder& f, const fs::path& name, Entry& out) {
    std::error_code ec;
    const fs::path p = f.path() / name;
    const fs::file_type type = fs::symlink_status(p, ec).type();
    if (type == fs::file_type::not_found) {
        out = Entry{fs::file_type::not_found, {}};
        return 0;
    }
    if (ec) return EIO;
    out = Entry{type, {}};
    const HANDLE h = open_for_state(p, false);
    if (h != INVALID_HANDLE_VALUE) {
        (void)state_of_handle(h, out.state);
        CloseHandle(h);
    }
    return 0;
}
int read_link_at(const Folder& f, const fs::path& name, fs::path& target) {
    std::error_code ec;
    target = fs::read_symlink(f.path() / name, ec);
    return ec ? EIO : 0;
}
std::uint32_t runner() { return 0; }
int user_name(std::uint32_t, std::string&) { return ENOSYS; }
int folder_attributes(const Folder&, bool& append_only, bool& immutable) {
    append_only = immutable = false;
    return 0;
}
int open_read_at(const Folder& f, const fs::path& name) {
    return ::_wopen((f.path() / name).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}

int create_unnamed(const Folder&, std::uint32_t) {
    errno = EOPNOTSUPP;
    return -1;
}
// Open for deletion by others too, so that a console interrupt can remove it while it is
// still being written.
int create_named(const Folder& f, const fs::path& name, std::uint32_t) {
    const fs::path p = f.path() / name;
    const HANDLE h = CreateFileW(p.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        errno = errno_of(GetLastError());
        return -1;
    }
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        DeleteFileW(p.c_str());
        errno = EMFILE;
    }
    return fd;
}
int name_unnamed(const Folder&, int, const fs::path&) { return EOPNOTSUPP; }
int fchown_to(int, const FileState&) { return 0; }
int fchmod_to(int, std::uint32_t) { return 0; }  // the new file has the folder's permissions
ssize write_some(int fd, const void* buf, std::size_t n) { return ::_write(fd, buf, static_cast<unsigned>(n)); }
int flush_to_disk(int fd) { return ::_commit(fd); }
int close_file(int fd) { return ::_close(fd); }
// Puts the finished temporary in place of `to`. MOVEFILE_WRITE_THROUGH makes it durable.
// The system's own words for a failed move say more than its errno value: kept for
// rename_failure.
namespace {
thread_local DWORD last_move_failure = 0;
}
int rename_at(const Folder& f, const fs::path& from, const fs::path& to) {
    last_move_failure = 0;
    if (MoveFileExW((f.path() / from).c_str(), (f.path() / to).c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return 0;
    }
    last_move_failure = GetLastError();
    return errno_of(last_move_failure);
}
std::string rename_failure(const Folder& f, const fs::path& to, int err) {
    const DWORD code = last_move_failure;
    if (code == 0 || errno_of(code) != err) return errno_text(err);
    std::string reason = windows_message(code);
    // The usual cause by far: the old output is still open in an editor.
    std::error_code ec;
    if ((code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION) && fs::is_regular_file(f.path() / to, ec)) {
        reason += " The file may be open in another program; close it there and transfer again.";
    }
    return reason;
}
// Without MOVEFILE_REPLACE_EXISTING the move is refused where `to` exists.
int rename_no_replace(const Folder& f, const fs::path& from, const fs::path& to) {
    if (MoveFileExW((f.path() / from).c_str(), (f.path() / to).c_str(), MOVEFILE_WRITE_THROUGH)) return 0;
    return errno_of(GetLastError());
}
int rename_exchange(const Folder&, const fs::path&, const fs::path&) { return ENOSYS; }
int remove_at(const Folder& f, const fs::path& name) {
    std::error_code ec;
    fs::remove(f.path() / name, ec);
    return ec ? ec.default_error_condition().value() : 0;
}
// A folder made here inherits the output folder's access rules, so it is no more private.
int make_private_folder_at(const Folder&, const fs::path&) { return ENOSYS; }
int move_between(const Folder& from_folder, const fs::path& from, const Folder& to_folder, const fs::path& to) {
    if (MoveFileExW((from_folder.path() / from).c_str(), (to_folder.path() / to).c_str(), MOVEFILE_WRITE_THROUGH)) {
        return 0;
    }
    return errno_of(GetLastError());
}
int remove_folder_at(const Folder& f, const fs::path& name) {
    return RemoveDirectoryW((f.path() / name).c_str()) ? 0 : errno_of(GetLastError());
}
int flush_folder(const Folder&) { return 0; }  // MOVEFILE_WRITE_THROUGH already made the rename durable
int file_size_limit(std::uint64_t&) { return 0; }  // none

int names_in(const Folder& f, std::vector<fs::path>& names) {
    std::error_code ec;
    for (fs::directory_iterator it(f.path().empty() ? fs::path(L".") : f.path(), ec), end; !ec && it != end;
         it.increment(ec)) {
        names.push_back(it->path().filename());
    }
    return ec ? ec.default_error_condition().value() : 0;
}
int file_time_now(std::int64_t& now) {
    FILETIME t{};
    GetSystemTimeAsFileTime(&t);
    now = ticks(t);
    return 0;
}

// Images are not mapped on their own here: the heap serves them.
int map_memory(std::size_t, void*&) { return ENOSYS; }
int advise_huge_pages(void*, std::size_t) { return ENOSYS; }
int unmap_memory(void*, std::size_t) { return ENOSYS; }

namespace {
// Guards pending_path: the handler reads the path only after taking the flag, and by taking it
// deletes at most once.
std::atomic<bool> pending{false};
wchar_t pending_path[32768];

// Runs on a thread of its own while the save goes on: the temporary was opened for deletion
// by others, so it can go now; the next handler, the system's, then ends the program.
BOOL WINAPI remove_pending(DWORD) {
    if (pending.exchange(false)) DeleteFileW(pending_path);
    return FALSE;
}
}  // namespace

void set_pending_temporary(const Folder& f, const fs::path& name) {
    const std::wstring p = (f.path() / name).native();
    if (p.size() >= sizeof pending_path / sizeof pending_path[0]) return;
    pending.store(false);
    std::wmemcpy(pending_path, p.c_str(), p.size() + 1);
    pending.store(true);
}
// The console handler deletes by path; a file renamed onto it meanwhile is not told apart here.
void pending_temporary_is(const FileId&) {}
void clear_pending_temporary() { pending.store(false); }
int remove_pending_temporary_on_interrupt() {
    return SetConsoleCtrlHandler(remove_pending, TRUE) ? 0 : errno_of(GetLastError());
}

}  // namespace ori::sys::raw
