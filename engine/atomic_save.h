#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "file_error.h"
#include "file_state.h"
#include "progress.h"

namespace ori {

// What a save must respect besides its own path.
struct SaveRules {
    // Checked just before the output is put in place: each must still be the file that was
    // read (else a FileError names it), and the output must not be any of them.
    std::span<const InputRecord> inputs;
    // Files read earlier in the same run, as they were read: never replaced, whatever name
    // they have come to (by identity), nor through an alias identity cannot see (by their
    // bytes), but not checked for changes.
    std::span<const InputRecord> read;
    // Other files the output must not replace, such as the outputs of the same run.
    std::span<const FileId> keep;
    // Permission bits for a new output (TARGET's, so that a private file stays private),
    // masked by the umask; the owner may always read and write it. None: the usual bits.
    std::optional<std::uint32_t> new_mode;
    // Where given, gets each file of the save's own that it had to leave beside a saved
    // output (the replaced file, in a folder locked meanwhile against its removal, or the
    // private folder it was removed through), so that the caller can say where it is.
    std::vector<std::filesystem::path>* left_behind = nullptr;
};

// Writes the whole image to `path`. The bytes go to a temporary file in the same folder
// (one without a name where the system offers that), which replaces `path` only once every
// byte is written and flushed to disk, so an existing file of that name is never left
// damaged or half-written. A replaced file keeps its permissions, without setuid, setgid or
// sticky, and its owner where allowed.
//
// A symbolic link at `path` is written through, as the system would follow it: a link in a
// folder that every user may write to and that has the sticky bit (such as /tmp) is followed
// only when it belongs to this user or to the folder's owner; below such a folder every
// folder and link on the way must be this user's or root's. The folder is opened once and
// every later step works in it, so the file checked is the file replaced. An append-only or
// immutable folder is refused before anything is written there.
//
// The output's name is checked last, after the inputs are read again, and the rename replaces
// nothing but the file that check saw (where the system offers the calls for it). A file
// there that holds the bytes of an input, or of a file `rules` says was read, counts as it.
//
// Throws FileError on any failure, OutputIsInput when the output turned out to be a file
// `rules` protects, after removing the temporary file.
void save_bytes(const std::filesystem::path& path, std::span<const std::uint8_t> image);

// The same, telling `progress` how far it has come. False when `progress` asked to stop:
// the temporary is removed and any earlier file of that name is unchanged.
[[nodiscard]] bool save_bytes(const std::filesystem::path& path, std::span<const std::uint8_t> image,
                              Progress& progress, const SaveRules& rules = {});

// Where a save of `path` would put its file: the real folder and the name in it, once the
// last link is followed as the save follows it. Throws the FileError the save would give for
// a path it refuses (a planted link, a link loop, something not a regular file, a folder that
// cannot be opened).
struct OutputPlace {
    FileId folder;
    std::filesystem::path name;
    std::optional<FileId> existing;  // the file there now, if any
    bool folder_writable = true;     // whether this user may create files in the folder
    bool folder_locked = false;      // append-only or immutable: no save can take its place there
};
OutputPlace locate_output(const std::filesystem::path& path);

// Makes the folder `path` and those it lies in, where missing, walking the path as a save
// does: a link another user planted in a shared sticky folder is not followed. Throws
// FileError when it cannot.
void make_folders(const std::filesystem::path& path);

// Walks the folder `path` as make_folders does, as far as it exists, making nothing: throws
// the FileError make_folders would give on the way (UntrustedStep for another user's folder
// or link below a shared folder); a missing part is none.
void check_folders(const std::filesystem::path& path);

// The file `path` names now, links followed; none when there is none.
std::optional<FileId> file_id(const std::filesystem::path& path);

// The system's rule for following a link that lies in a folder every user may write to and
// that has the sticky bit: only the link's owner or the folder's owner may have made it
// safely, so a link of anyone else is not followed there.
[[nodiscard]] bool may_follow_link(bool folder_sticky, bool folder_world_writable, std::uint32_t folder_owner,
                                   std::uint32_t link_owner, std::uint32_t runner);

// For a program's main: a named temporary left by a save that a signal ends (SIGINT,
// SIGTERM, SIGHUP, SIGQUIT and every other that ends a program and may be caught; on
// Windows, Ctrl-C or the console closing) is removed first. Signals the program was
// started ignoring stay ignored.
void remove_temporaries_on_interrupt();

}  // namespace ori
