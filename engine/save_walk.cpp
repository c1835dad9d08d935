// The walk to the output's folder (save_walk.h): one name at a time, so that the system's
// rule for shared folders holds at every link on the way, not only at the last.
#include "save_walk.h"
#include "atomic_save.h"

#include <cerrno>
#include <deque>
#include <system_error>
#include <utility>
#include <vector>

namespace ori {

bool may_follow_link(bool folder_sticky, bool folder_world_writable, std::uint32_t folder_owner,
                     std::uint32_t link_owner, std::uint32_t runner) {
    return !(folder_sticky && folder_world_writable) || link_owner == runner || link_owner == folder_owner;
}

namespace saving {

namespace fs = std::filesystem;
using sys::errno_text;

std::string shown_folder(const fs::path& folder) {
    std::error_code ec;
    return path_to_utf8(folder.empty() ? fs::current_path(ec) : folder);
}

bool left_by_another_user(const sys::Folder& folder, const sys::Entry& entry, int& err) {
    FileState f;
    if ((err = sys::folder_state(folder, f)) != 0) return true;
    return !may_follow_link((f.mode & 01000) != 0, (f.mode & 0002) != 0, f.owner, entry.state.owner, sys::runner());
}

std::string planted(const sys::Folder& folder, const fs::path& name, const char* what) {
    std::string words = "\"";
    words += path_to_utf8(name);
    words += "\" in the shared folder \"";
    words += shown_folder(folder.path());
    words += "\" is ";
    words += what;
    words += " that another user made there (the folder is writable by all and sticky); the system would not let "
             "this program use it, and it is left alone";
    return words;
}

namespace {

constexpr int max_links = 40;  // the system's own limit

bool names_a_file(const fs::path& name) { return !name.empty() && name != "." && name != ".."; }

// Who owns a file, for a message: "bob (user 1001)", or the number alone.
std::string user_words(std::uint32_t user) {
    std::string name;
    (void)sys::user_name(user, name);  // the number alone where it is unknown
    std::string words = name;
    words += name.empty() ? "user " : " (user ";
    words += std::to_string(user);
    if (!name.empty()) words += ")";
    return words;
}

std::string shared_above(const fs::path& shared) {
    std::string words = "the shared folder \"";
    words += shown_folder(shared);
    words += "\" (writable by all and sticky)";
    return words;
}

// A step of the path below a shared folder that belongs to someone else: they may have made
// it there, and so choose where the path leads.
std::string foreign_folder(const fs::path& folder, std::uint32_t owner, const fs::path& shared) {
    std::string words = "the folder \"";
    words += shown_folder(folder);
    words += "\" belongs to another user, ";
    words += user_words(owner);
    words += ", and lies in ";
    words += shared_above(shared);
    words += " or below it; whoever made it there chooses where the path leads and who may read what is saved, "
             "so it is not used";
    return words;
}
std::string foreign_link(const sys::Folder& folder, const fs::path& name, std::uint32_t owner, const fs::path& shared) {
    std::string words = "\"";
    words += path_to_utf8(name);
    words += "\" in the folder \"";
    words += shown_folder(folder.path());
    words += "\" is a symbolic link of another user, ";
    words += user_words(owner);
    words += ", in ";
    words += shared_above(shared);
    words += " or below it; whoever made it chooses where the path leads, so it is left alone";
    return words;
}

bool trusted_owner(std::uint32_t owner) { return owner == sys::runner() || owner == 0; }

// The working folder, where a relative path begins, and the folders above it, up to the
// root: for each, the nearest shared folder at or above it (empty: none). The walk down does
// not pass them, so they are judged here, by the same rule: below a shared folder each must
// be this user's or root's. Best effort where a folder above cannot be opened.
std::vector<fs::path> judge_working_folder(const Fail& fail) {
    std::error_code ec;
    fs::path name = fs::current_path(ec);
    if (ec) return {};
    std::vector<std::pair<fs::path, FileState>> chain;  // from the working folder up
    sys::Folder here;
    if (sys::open_folder(fs::path(), here) != 0) return {};
    for (int depth = 0; depth < 4096; ++depth) {
        FileState st;
        if (sys::folder_state(here, st) != 0) break;
        if (!chain.empty() && chain.back().second.id == st.id) break;  // the root is its own parent
        chain.emplace_back(name, st);
        sys::Folder up;
        if (sys::open_folder_at(here, "..", up) != 0) break;
        here = std::move(up);
        name = name.parent_path();
    }
    std::vector<fs::path> nearest(chain.size());
    fs::path above;
    for (std::size_t i = chain.size(); i-- > 0;) {
        const auto& [folder, st] = chain[i];
        if (!above.empty() && !trusted_owner(st.owner)) throw UntrustedStep(fail(foreign_folder(folder, st.owner, above)));
        if ((st.mode & 01000) != 0 && (st.mode & 0002) != 0) above = folder;
        nearest[i] = above;
    }
    return nearest;
}

}  // namespace

Located locate(const fs::path& path, const Fail& fail, bool folders, bool make) {
    const auto folder_failure = [&](int err) {
        const fs::path folder = folders ? path : path.parent_path();
        return fail("its folder \"" + shown_folder(folder) + "\" cannot be opened (" + errno_text(err) + ")");
    };
    Located at;
    // A folder on the way that could not be made, or a name on the way that holds no folder:
    // said of that step, so that the cause is not taken for a missing folder.
    const auto step_failure = [&](const fs::path& name, int err) {
        const std::string step = shown_folder(at.folder.path() / name);
        if (err == ENOTDIR) return fail("\"" + step + "\" is not a folder");
        return fail("the folder \"" + step + "\" cannot be made (" + errno_text(err) + ")");
    };
    if (const int err = sys::open_folder(path.root_path(), at.folder); err != 0) throw folder_failure(err);
    // For each folder open on the way, the nearest shared folder above it or it itself
    // (empty: none), as far as the walk has seen.
    const std::vector<fs::path> start = path.root_path().empty() ? judge_working_folder(fail) : std::vector<fs::path>{};
    std::size_t above_start = 0;  // how far ".." has led above the working folder
    std::vector<fs::path> shared{start.empty() ? fs::path() : start.front()};
    const auto shared_here = [&](int& err) {
        FileState f;
        if ((err = sys::folder_state(at.folder, f)) != 0) return fs::path();
        if ((f.mode & 01000) == 0 || (f.mode & 0002) == 0) return shared.back();
        if (!at.folder.path().empty()) return at.folder.path();
        std::error_code ec;
        const fs::path here = fs::current_path(ec);
        return ec ? fs::path(".") : here;
    };
    const fs::path relative = path.relative_path();
    std::deque<fs::path> todo(relative.begin(), relative.end());
    if (todo.empty() && !folders) throw fail("not a regular file");
    for (int links = 0;;) {
        if (todo.empty()) return at;  // only where the whole path is a folder
        const fs::path name = todo.front();
        todo.pop_front();
        const bool last = todo.empty() && !folders;
        if (!last && (name.empty() || name == ".")) continue;
        if (last && !names_a_file(name)) throw fail("not a regular file");
        sys::Entry entry;
        if (!last && name == "..") {
            entry.type = fs::file_type::directory;
        } else if (const int err = sys::entry_at(at.folder, name, entry); err != 0) {
            throw last ? fail(errno_text(err)) : folder_failure(err);
        }
        int err = 0;
        bool system_links = false;
        if (entry.type == fs::file_type::symlink && sys::holds_system_links(at.folder, system_links) == 0 &&
            system_links) {
            // Such a link names an open file or folder of a running program, and only the
            // system can follow it; a file reached that way has no folder to save beside it.
            if (last) throw fail("not a regular file");
            sys::Folder next;
            if ((err = sys::open_folder_through(at.folder, name, next)) != 0) throw folder_failure(err);
            at.folder = std::move(next);
            shared.assign(1, fs::path());
            above_start = start.size();
            continue;
        }
        if (entry.type == fs::file_type::symlink) {
            if (++links > max_links) throw last ? fail(errno_text(ELOOP)) : folder_failure(ELOOP);
            if (left_by_another_user(at.folder, entry, err)) {
                throw fail(err != 0 ? errno_text(err) : planted(at.folder, name, "a symbolic link"));
            }
            // The output's own name: the file at the link's end is the one replaced, so whoever
            // made the link chooses it. Only one's own links, and the system administrator's.
            if (last && entry.state.owner != sys::runner() && entry.state.owner != 0) {
                throw fail("\"" + path_to_utf8(name) + "\" in the folder \"" + shown_folder(at.folder.path()) +
                           "\" is a symbolic link that another user made; saving through it would let them choose "
                           "which file is replaced, so it is left alone");
            }
            if (const fs::path above = shared_here(err); err != 0) {
                throw fail(errno_text(err));
            } else if (!above.empty() && !trusted_owner(entry.state.owner)) {
                throw UntrustedStep(fail(foreign_link(at.folder, name, entry.state.owner, above)));
            }
            fs::path target;
            if ((err = sys::read_link_at(at.folder, name, target)) != 0) throw fail(errno_text(err));
            if (target.has_root_path()) {
                sys::Folder root;
                if ((err = sys::open_folder(target.root_path(), root)) != 0) throw folder_failure(err);
                at.folder = std::move(root);
                shared.assign(1, fs::path());
                above_start = start.size();
            }
            const fs::path rest = target.relative_path();
            todo.insert(todo.begin(), rest.begin(), rest.end());
            if (todo.empty() && !folders) throw fail("not a regular file");
            continue;
        }
        if (last) {
            if (entry.type != fs::file_type::regular && entry.type != fs::file_type::not_found) {
                throw fail("not a regular file");
            }
            // A file another user left where the output goes: replacing it keeps its owner
            // and bits, which would hand them the output.
            if (entry.type == fs::file_type::regular && left_by_another_user(at.folder, entry, err)) {
                throw fail(err != 0 ? errno_text(err) : planted(at.folder, name, "a file"));
            }
            at.name = name;
            at.entry = entry;
            return at;
        }
        if (entry.type == fs::file_type::not_found && folders && !make) return at;
        if (entry.type == fs::file_type::not_found && folders) {
            if ((err = sys::make_folder_at(at.folder, name)) != 0) throw step_failure(name, err);
            if ((err = sys::entry_at(at.folder, name, entry)) != 0) throw folder_failure(err);
        }
        if (entry.type != fs::file_type::directory) {
            throw entry.type == fs::file_type::not_found ? folder_failure(ENOENT) : step_failure(name, ENOTDIR);
        }
        fs::path above;
        if (name != "..") {
            above = shared_here(err);
            if (err != 0) throw folder_failure(err);
            if (!above.empty() && !trusted_owner(entry.state.owner)) {
                throw UntrustedStep(fail(foreign_folder(at.folder.path() / name, entry.state.owner, above)));
            }
        }
        sys::Folder next;
        if ((err = sys::open_folder_at(at.folder, name, next)) != 0) throw folder_failure(err);
        at.folder = std::move(next);
        if (name != "..") {
            shared.push_back(above);
        } else if (shared.size() > 1) {
            shared.pop_back();
        } else if (above_start + 1 < start.size()) {
            shared.assign(1, start[++above_start]);
        } else {
            shared.assign(1, fs::path());  // the root's parent is the root
        }
    }
}

}  // namespace saving
}  // namespace ori
