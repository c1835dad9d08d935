// Removing only the file meant (save_removal.h).
#include "save_removal.h"
#include "descriptor.h"
#include "save_temporary.h"

#include <cerrno>

namespace ori::saving {

namespace fs = std::filesystem;

namespace {

bool unsupported(int err) { return err == ENOSYS || err == EINVAL || err == EOPNOTSUPP || err == EXDEV; }

// No room for the private folder (no block or inode left, a quota reached, or no more
// subfolders allowed), though removing a file needs none: most often just when a save
// failed for lack of space, or its output took the last of it.
bool no_room(int err) {
#ifdef EDQUOT
    if (err == EDQUOT) return true;
#endif
    return err == ENOSPC || err == EMLINK;
}

bool is_it(const sys::Entry& e, const FileId& id, fs::file_type type) { return e.type == type && e.state.id == id; }

// The older way, where nothing better works: look, then remove by name.
Removal remove_by_name(const sys::Folder& folder, const fs::path& name, const FileId& id, fs::file_type type, int& err) {
    sys::Entry e;
    if ((err = sys::entry_at(folder, name, e)) != 0) return Removal::failed;
    if (e.type == fs::file_type::not_found) return Removal::gone;
    if (!is_it(e, id, type)) return Removal::other_file;
    if ((err = sys::remove_at(folder, name)) == 0) return Removal::removed;
    return err == ENOENT ? Removal::gone : Removal::failed;
}

// The private folder goes once empty, and only while its name still holds it: a folder put
// at that name meanwhile is another's. False when it stays (a later save sweeps it).
bool remove_private_folder(const sys::Folder& folder, const fs::path& name, const FileId& id) {
    sys::Entry e;
    if (sys::entry_at(folder, name, e) != 0 || e.type != fs::file_type::directory || e.state.id != id) return true;
    if (sys::remove_folder_at(folder, name) == 0) return true;
    // Still there (not emptied, or the folder locked meanwhile)?
    return sys::entry_at(folder, name, e) == 0 && (e.type != fs::file_type::directory || e.state.id != id);
}

}  // namespace

Removal remove_own_file(const sys::Folder& folder, const fs::path& name, const FileId& id, int& err, fs::file_type type,
                        fs::path* stays) {
    err = 0;
    // Where the system can look and remove through one handle, nothing else is needed.
    switch (const int exact = sys::remove_exact(folder, name, id); exact) {
        case 0: return Removal::removed;
        case ENOENT: return Removal::gone;
        case EEXIST: return Removal::other_file;
        case ENOSYS: break;
        default: err = exact; return Removal::failed;
    }
    // A folder locked against renames and removals would keep the private folder too.
    if (bool append_only = false, immutable = false;
        sys::folder_attributes(folder, append_only, immutable) == 0 && (append_only || immutable)) {
        err = EPERM;
        return Removal::failed;
    }
    // Another user who may rename files in the folder can take the new folder's name in the
    // instant after it was made, and put a folder of theirs there; a fresh name is tried then.
    // Where that user keeps doing so, removing by name gives them nothing: they can rename and
    // remove the folder's files themselves.
    constexpr int attempts = 3;
    fs::path private_name;
    sys::Folder aside;
    FileState state;
    for (int attempt = 1;; ++attempt) {
        private_name = hidden_name();
        if (const int made = sys::make_private_folder_at(folder, private_name); made != 0) {
            if (unsupported(made) || no_room(made)) return remove_by_name(folder, name, id, type, err);
            if (made == EEXIST && attempt < attempts) continue;
            err = made;
            return Removal::failed;
        }
        if ((err = sys::open_folder_at(folder, private_name, aside)) != 0 ||
            (err = sys::folder_state(aside, state)) != 0) {
            // Cannot be entered: it is removed again if it is still the empty folder just made.
            sys::Entry e;
            if (sys::entry_at(folder, private_name, e) == 0 && e.type == fs::file_type::directory) {
                (void)sys::remove_folder_at(folder, private_name);
            }
            return Removal::failed;
        }
        // Files moved into another user's folder would be theirs to rename.
        if (state.owner == sys::runner() && (state.mode & 077) == 0) break;
        if (attempt == attempts) return remove_by_name(folder, name, id, type, err);
    }
    // Under the name of the identity it should have: a later sweep removes it only if it is.
    const fs::path aside_name = hidden_name_for(id);
    const auto done = [&](Removal r) {
        if (!remove_private_folder(folder, private_name, state.id) && stays != nullptr) *stays = private_name;
        return r;
    };

    // Whatever the name holds by now goes into the private folder; there no other user can
    // put a file in its place.
    if (const int moved = sys::move_between(folder, name, aside, aside_name); moved != 0) {
        if (moved == ENOENT) return done(Removal::gone);
        if (unsupported(moved)) {
            if (!remove_private_folder(folder, private_name, state.id) && stays != nullptr) *stays = private_name;
            return remove_by_name(folder, name, id, type, err);
        }
        err = moved;
        return done(Removal::failed);
    }
    sys::Entry there;
    const int looked = sys::entry_at(aside, aside_name, there);
    if (looked == 0 && is_it(there, id, type)) {
        // Held open, its blocks are freed only once it is closed, after the private folder is
        // gone: a program killed in between leaves nothing.
        int opened = -1;
        if (type != fs::file_type::regular || sys::open_read_at(aside, aside_name, opened) != 0) opened = -1;
        const Descriptor held(opened);
        if ((err = sys::remove_at(aside, aside_name)) == 0) return done(Removal::removed);
        // Back to its name, where the caller says it is.
        (void)sys::move_between(aside, aside_name, folder, name);
        return done(Removal::failed);
    }
    // Another file was put at the name just before the move: it goes back, untouched; if its
    // name was taken again meanwhile, under a hidden name beside it.
    int back = sys::move_between(aside, aside_name, folder, name);
    for (int attempt = 0; back == EEXIST && attempt < 100; ++attempt) {
        back = sys::move_between(aside, aside_name, folder, hidden_name());
    }
    err = back != 0 ? back : looked;
    return done(back == 0 ? Removal::other_file : Removal::failed);
}

}  // namespace ori::saving
