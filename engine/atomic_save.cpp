// Saving the output so that its name holds the old file or the complete new one, never
// anything else, and so that nothing but that one name is ever written. The steps, each in
// the file named:
//
// 1. The output's folder is opened once; every later step names files relative to it, so a
//    folder renamed or linked elsewhere meanwhile cannot redirect the save (save_walk.cpp).
// 2. A link at the output's name is followed one step at a time, as the system would
//    follow it, and refused where the system would refuse it (a link planted by another
//    user in a shared sticky folder); what lies at the end must be a regular file or
//    nothing (save_walk.cpp).
// 3. The bytes go to a temporary: without a name where the file system offers that, so that
//    a program killed while writing leaves nothing behind; else a hidden name that a signal
//    handler removes (remove_temporaries_on_interrupt; save_temporary.cpp).
// 4. Every byte is written and forced to disk (here).
// 5. Last checks: every input is still the file that was read (here); then, as late as can
//    be, the output's name does not stand for an input or for a file the caller protects,
//    by identity or by content (save_in_place.cpp).
// 6. One rename puts the temporary in place of the output, made so that it cannot replace
//    anything but what the last check saw: a new name is taken only while it is free, and
//    an existing file is swapped out and its identity compared, and swapped back if it is
//    not the file checked. Before it, the old file is whole; after it, the new one is
//    (save_in_place.cpp). The folder is then flushed so the rename survives a power cut,
//    and temporaries a day old that earlier runs left in the folder go too (here).
#include "atomic_save.h"
#include "input_file.h"
#include "save_in_place.h"
#include "save_temporary.h"
#include "save_walk.h"
#include "system_calls.h"

#include <algorithm>
#include <string>
#include <typeinfo>
#include <utility>

namespace ori {

namespace fs = std::filesystem;
using saving::Located;
using sys::errno_text;

namespace {

// Whole files are written in pieces of this size, with a word to Progress after each.
constexpr std::size_t progress_step = std::size_t{4} << 20;

}  // namespace

void save_bytes(const fs::path& path, std::span<const std::uint8_t> image) {
    [[maybe_unused]] const bool saved = save_bytes(path, image, no_progress());
}

bool save_bytes(const fs::path& path, std::span<const std::uint8_t> image, Progress& progress,
                const SaveRules& rules) {
    const auto fail = [&](std::string reason) { return FileError(FileError::Operation::write, path, std::move(reason)); };
    // Writing past the file-size limit (ulimit -f) would raise SIGXFSZ, which ends the program.
    // The temporary grows from nothing to exactly the image's size, so the limit is known
    // beforehand; one that cannot be asked is taken as none.
    if (std::uint64_t limit = 0; sys::file_size_limit(limit) == 0 && image.size() > limit) {
        std::string reason = "the file would exceed this program's file-size limit (ulimit -f) of ";
        reason += std::to_string(limit);
        reason += " bytes";
        throw fail(std::move(reason));
    }

    const Located at = saving::locate(path, fail);
    // A folder where files may be added but not renamed or removed would keep a temporary
    // that can neither take the output's place nor go.
    if (bool append_only = false, immutable = false;
        sys::folder_attributes(at.folder, append_only, immutable) == 0 && (append_only || immutable)) {
        std::string reason = "its folder \"";
        reason += saving::shown_folder(at.folder.path());
        reason += immutable ? "\" is immutable (chattr +i): no file there may be added, renamed or removed"
                            : "\" is append-only (chattr +a): files may be added there but never renamed or removed";
        reason += ", and saving puts a new file in the output's place by renaming it, so nothing was written";
        throw fail(std::move(reason));
    }
    const bool replacing = at.entry.type == fs::file_type::regular;
    if (replacing && saving::protected_file(at.entry.state.id, rules)) throw OutputIsInput(path);
    // A replaced file's bits are set once the temporary exists; until then it is private.
    const std::uint32_t mode = replacing ? 0600 : rules.new_mode ? ((*rules.new_mode & 0777) | 0600) : 0666;

    // Unnamed first; named where the file system has no unnamed files or cannot name one.
    for (const bool unnamed : {true, false}) {
        saving::Temporary temp(at.folder);
        if (unnamed) {
            if (!temp.create_unnamed(mode)) continue;
        } else if (const int err = temp.create_named(mode); err != 0) {
            throw fail(saving::create_failure(at.folder, err));
        }
        if (const int err = temp.identify(replacing ? &at.entry.state.id : nullptr); err != 0) {
            throw fail(errno_text(err));
        }
        if (replacing) {
            if (const int err = sys::keep_metadata(temp.fd(), at.entry.state); err != 0) throw fail(errno_text(err));
        }
        for (std::size_t done = 0;;) {
            if (!progress.progress(Stage::writing, done, image.size())) return false;  // the temporary goes
            if (done == image.size()) break;
            const std::size_t want = std::min(image.size() - done, progress_step);
            std::size_t put = 0;
            if (const int err = sys::retry_interrupted(
                    [&] { return sys::write_some(temp.fd(), image.data() + done, want, put); });
                err != 0) {
                throw fail(errno_text(err));
            }
            if (put == 0) throw fail("the system accepted no more bytes (disk full?)");
            done += put;
        }
        if (const int err = sys::flush_to_disk(temp.fd()); err != 0) throw fail(errno_text(err));

        bool placed = false;
        try {
            for (const InputRecord& input : rules.inputs) check_unchanged(input);
            placed = saving::put_in_place(at, temp, unnamed, image, rules, path, fail);
        } catch (const FileError& e) {
            // A folder locked meanwhile (chattr +a) may keep the temporary: say where it is.
            const fs::path left = temp.name();
            const int err = temp.discard();
            if ((err != 0 || !temp.folder_left().empty()) && typeid(e) == typeid(FileError) &&
                e.operation() == FileError::Operation::write && e.path() == path) {
                std::string reason = e.reason();
                if (err != 0) {
                    reason += "; its temporary \"";
                    reason += path_to_utf8(left);
                    reason += "\" in the same folder could not be removed (";
                    reason += errno_text(err);
                    reason += ")";
                }
                if (!temp.folder_left().empty()) {
                    reason += "; the folder \"";
                    reason += path_to_utf8(temp.folder_left());
                    reason += "\" it was removed through stays in the same folder, which could not be emptied of it";
                }
                throw fail(std::move(reason));
            }
            throw;
        }
        if (placed) {
            (void)sys::flush_folder(at.folder);  // best effort: the output is in place already
            saving::remove_stale_temporaries(at.folder,
                                             [&](const FileId& id) { return saving::protected_file(id, rules); });
            return true;
        }
    }
    throw fail("cannot create a temporary file in its folder");  // not reached: the named pass throws
}

OutputPlace locate_output(const fs::path& path) {
    const auto fail = [&](std::string reason) { return FileError(FileError::Operation::write, path, std::move(reason)); };
    const Located at = saving::locate(path, fail);
    OutputPlace place;
    FileState folder;
    if (const int err = sys::folder_state(at.folder, folder); err != 0) throw fail(errno_text(err));
    place.folder = folder.id;
    place.name = at.name;
    if (at.entry.type == fs::file_type::regular) place.existing = at.entry.state.id;
    place.folder_writable = sys::may_add_files(at.folder) == 0;
    bool append_only = false, immutable = false;
    place.folder_locked = sys::folder_attributes(at.folder, append_only, immutable) == 0 && (append_only || immutable);
    return place;
}

std::optional<FileId> file_id(const fs::path& path) {
    FileState st;
    if (sys::state_at(path, st) != 0) return std::nullopt;
    return st.id;
}

void make_folders(const fs::path& path) {
    const auto fail = [&](std::string reason) { return FileError(FileError::Operation::write, path, std::move(reason)); };
    (void)saving::locate(path, fail, true);
}

void check_folders(const fs::path& path) {
    const auto fail = [&](std::string reason) { return FileError(FileError::Operation::write, path, std::move(reason)); };
    (void)saving::locate(path, fail, true, false);
}

void remove_temporaries_on_interrupt() { (void)sys::remove_pending_temporary_on_interrupt(); }

}  // namespace ori
