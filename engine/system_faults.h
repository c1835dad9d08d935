#pragma once

#include <functional>

namespace ori::sys {

// The system calls the file code makes, in the words a test uses to fail them.
enum class Call {
    open,          // an input opened for reading
    open_at,       // the file at the output's name opened, to compare its bytes with the inputs'
    fstat,         // the state of an open input or of the output's folder
    stat,          // the state of a file named by path
    set_flags,     // an input made blocking once it is known to be a regular file
    read,
    seek,
    close,
    folder,        // the output's folder opened, or a folder a link leads to
    mkdir,         // a missing folder on the way to the output made
    lstat,         // a name in that folder looked at, not followed if it is a link
    readlink,      // ... and the link it holds read
    unnamed,       // a temporary without a name, where the file system offers one
    create,        // the named temporary beside the output
    link,          // the finished unnamed temporary given its name
    chown,         // the temporary given the replaced file's owner (best effort)
    chmod,         // ... and its permissions
    write,
    flush,         // the temporary's bytes forced to disk
    rename,        // the temporary put in place of the output, where the system has no better call
    rename_no_replace,  // the temporary given a name only while that name is free
    exchange,      // the temporary and the file at the output's name swapped, or swapped back
    flags,         // the output folder's attributes asked (append-only, immutable)
    flush_folder,  // the rename made durable (best effort, after the output is in place)
    statfs,        // the kind of file system a folder lies on, asked where it holds a link
    access,        // whether this user may add files to the output's folder
    unlink,        // a file removed: a temporary, the replaced file, a stale temporary
    private_folder,  // the save's private folder made, where a file is moved before it is removed
    set_aside,     // a file moved between the output's folder and that private folder
    rmdir,         // the private folder removed again
    remove_exact,  // a file looked at and removed through one handle (Windows; none on POSIX)
    list_folder,   // the names in the output's folder read, for stale temporaries
    getrlimit,     // the file-size limit asked before a save
    fadvise,       // the page cache told that read bytes are no longer needed (advice only)
    clock,         // the time now, to tell how old a temporary is
    geteuid,       // the user whose rights the program has (cannot fail on any system)
    getpwuid,      // a user's login name, for messages
    sigaction,     // the handlers that remove a named temporary when a signal ends the program
    mmap,          // a large image's buffer mapped
    madvise,       // ... and offered huge pages (advice only)
    munmap,        // ... and released
};

// What becomes of one call: `error` fails it with that errno value; `short_io` makes a read
// or write move fewer bytes than asked (at least one), as the system may.
struct Fault {
    int error = 0;
    bool short_io = false;
};

// For tests: consulted before every call the file code makes. An empty function, the
// default, lets every call through.
void set_fault_injector(std::function<Fault(Call)> injector);

}  // namespace ori::sys
