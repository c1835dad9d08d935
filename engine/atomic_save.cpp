// Saving the output so that its name holds the old file or the complete new one, never
// anything else, and so that nothing but that one name is ever written.
//
// 1. The output's folder is opened once; every later step names files relative to it, so a
//    folder renamed or linked elsewhere meanwhile cannot redirect the save.
// 2. A link at the output's name is followed one step at a time, as the system would
//    follow it, and refused where the system would refuse it (a link planted by another
//    user in a shared sticky folder); what lies at the end must be a regular file or nothing.
// 3. The bytes go to a temporary: without a name where the file system offers that, so that
//    a program killed while writing leaves nothing behind; else a hidden name that a signal
//    handler removes (remove_temporaries_on_interrupt).
// 4. Every byte is written and forced to disk.
// 5. Last checks: every input is still the file that was read; then, as late as can be, the
//    output's name does not stand for an input or for a file the caller protects, by
//    identity or by content.
// 6. One rename puts the temporary in place of the output, made so that it cannot replace
//    anything but what the last check saw: a new name is taken only while it is free, and
//    an existing file is swapped out and its identity compared, and swapped back if it is
//    not the file checked. Before it, the old file is whole; after it, the new one is; the
//    folder is then flushed so the rename survives a power cut. Temporaries a day old that
//    earlier runs left in the folder go then too.
#include "atomic_save.h"
#include "content_digest.h"
#include "descriptor.h"
#include "input_file.h"
#include "system_calls.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <functional>
#include <random>
#include <system_error>
#include <utility>

namespace ori {

namespace fs = std::filesystem;

namespace {

// Whole files are written in pieces of this size, with a word to Progress after each.
constexpr std::size_t progress_step = std::size_t{4} << 20;
constexpr int max_links = 40;  // the system's own limit

using sys::errno_text;

// A hidden name of fixed length: it must not grow with the output's name, or outputs near
// the file system's name limit could not be saved.
fs::path temporary_name() {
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
    return name;
}

// Whether `name` is one this program gives its temporaries.
bool temporary_name_pattern(const fs::path& name) {
    const std::string n = name.string();
    const std::string head = ".ori-transfer-", tail = ".tmp";
    if (n.size() != head.size() + 16 + tail.size() || n.compare(0, head.size(), head) != 0 ||
        n.compare(n.size() - tail.size(), tail.size(), tail) != 0) {
        return false;
    }
    return std::all_of(n.begin() + static_cast<std::ptrdiff_t>(head.size()),
                       n.end() - static_cast<std::ptrdiff_t>(tail.size()),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Temporaries that earlier runs left (killed, or a power cut) and that are a day old: no
// save still writes them. Only regular files of this user are removed. Best effort.
void remove_stale_temporaries(const sys::Folder& folder) {
    constexpr std::int64_t day = 24 * 60 * 60 * sys::file_time_per_second;
    std::int64_t now = 0;
    if (sys::file_time_now(now) != 0) return;  // no age can be told
    std::vector<fs::path> names;
    (void)sys::names_in(folder, names);  // what could be listed
    for (const fs::path& name : names) {
        if (!temporary_name_pattern(name)) continue;
        sys::Entry entry;
        if (sys::entry_at(folder, name, entry) != 0 || entry.type != fs::file_type::regular) continue;
        if (entry.state.owner == sys::runner() && now - entry.state.modified > day) (void)sys::remove_at(folder, name);
    }
}

bool names_a_file(const fs::path& name) { return !name.empty() && name != "." && name != ".."; }

std::string shown_folder(const fs::path& folder) {
    std::error_code ec;
    return path_to_utf8(folder.empty() ? fs::current_path(ec) : folder);
}

// Saving needs a new file beside the output, even to replace one that may be written:
// where the folder forbids that, say so rather than blame the file.
std::string create_failure(const sys::Folder& folder, int err) {
    if (err != EACCES && err != EPERM && err != EROFS) return errno_text(err);
    return "its folder \"" + shown_folder(folder.path()) + "\" does not allow new files (" + errno_text(err) +
           "), and saving writes a new file there to replace this one safely";
}

// The system's rule for links and files that others may have left in a shared folder.
bool left_by_another_user(const sys::Folder& folder, const sys::Entry& entry, int& err) {
    FileState f;
    if ((err = sys::folder_state(folder, f)) != 0) return true;
    return !may_follow_link((f.mode & 01000) != 0, (f.mode & 0002) != 0, f.owner, entry.state.owner, sys::runner());
}

std::string planted(const sys::Folder& folder, const fs::path& name, const char* what) {
    return "\"" + path_to_utf8(name) + "\" in the shared folder \"" + shown_folder(folder.path()) + "\" is " + what +
           " that another user made there (the folder is writable by all and sticky); the system would not let "
           "this program use it, and it is left alone";
}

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
template <class Fail>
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

// The output's folder and its name there. The path is walked one name at a time, as the
// system walks it, so that the system's rule for shared folders holds at every link on the
// way, not only at the last: a link is followed, and an existing output replaced, only
// where they belong to this user or to the folder's owner. Below a shared folder, at any
// depth, every folder and link on the way must be this user's or root's: another user's
// folder in /tmp is theirs to arrange.
struct Located {
    sys::Folder folder;
    fs::path name;
    sys::Entry entry;
};

// `folders`: the whole path is a folder, made where missing (with `make`; else the walk ends
// at the first missing one), and the result is that folder.
template <class Fail>
Located locate(const fs::path& path, const Fail& fail, bool folders = false, bool make = true) {
    const auto folder_failure = [&](int err) {
        const fs::path folder = folders ? path : path.parent_path();
        return fail("its folder \"" + shown_folder(folder) + "\" cannot be opened (" + errno_text(err) + ")");
    };
    Located at;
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
            if ((err = sys::make_folder_at(at.folder, name)) != 0) throw folder_failure(err);
            if ((err = sys::entry_at(at.folder, name, entry)) != 0) throw folder_failure(err);
        }
        if (entry.type != fs::file_type::directory) {
            throw folder_failure(entry.type == fs::file_type::not_found ? ENOENT : ENOTDIR);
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

bool protected_file(const FileId& id, const SaveRules& rules) {
    const auto same = [&](const InputRecord& r) { return r.state.id == id; };
    return std::any_of(rules.inputs.begin(), rules.inputs.end(), same) ||
           std::any_of(rules.read.begin(), rules.read.end(), same) ||
           std::find(rules.keep.begin(), rules.keep.end(), id) != rules.keep.end();
}

// What the file at the output's name turned out to be when its bytes were compared.
enum class Holds { other_bytes, input_bytes, changed_meanwhile };

// Whether the regular file `entry` at the output's name holds the exact bytes an input was
// read as. Identity cannot see every alias: through an overlay or bind mount, or a network
// file system, one file can show two identities. Only a file of an input's size is read,
// once, and only inputs read whole from their start are known by their bytes. A file that
// holds the very bytes about to be written is none: putting them there loses nothing.
Holds holds_input_bytes(const sys::Folder& folder, const fs::path& name, const sys::Entry& entry,
                        std::span<const std::uint8_t> image, const SaveRules& rules,
                        const std::function<FileError(std::string)>& fail) {
    const std::uint64_t size = entry.state.size;
    std::vector<std::uint64_t> digests;
    for (const auto* list : {&rules.inputs, &rules.read}) {
        for (const InputRecord& r : *list) {
            if (r.state.size == size && r.digested == size) digests.push_back(r.digest);
        }
    }
    if (digests.empty()) return Holds::other_bytes;
    const auto unreadable = [&](int err) {
        std::string reason = "the file there has the size of an input file but cannot be read to compare their bytes (";
        reason += errno_text(err);
        reason += "), so it is not replaced";
        return fail(std::move(reason));
    };
    int opened = -1;
    if (const int err = sys::open_read_at(folder, name, opened); err != 0) {
        if (err == ENOENT || err == ELOOP) return Holds::changed_meanwhile;
        throw unreadable(err);
    }
    Descriptor fd(opened);
    FileState st;
    bool regular = false;
    if (const int err = sys::state_of(fd.get(), st, regular); err != 0) throw unreadable(err);
    if (!regular || st.id != entry.state.id || st.size != size) return Holds::changed_meanwhile;
    if (const int err = sys::make_blocking(fd.get()); err != 0) throw unreadable(err);
    ContentDigest digest;
    std::vector<std::uint8_t> piece(std::size_t{1} << 20);
    for (std::uint64_t done = 0; done < size;) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, piece.size()));
        std::size_t got = 0;
        if (const int err = sys::retry_interrupted([&] { return sys::read_some(fd.get(), piece.data(), want, got); });
            err != 0) {
            throw unreadable(err);
        }
        if (got == 0) return Holds::changed_meanwhile;
        digest.add(piece.data(), got);
        done += got;
    }
    const std::uint64_t found = digest.value();
    if (std::find(digests.begin(), digests.end(), found) == digests.end()) return Holds::other_bytes;
    if (image.size() == size) {
        ContentDigest same;
        same.add(image.data(), image.size());
        if (same.value() == found) return Holds::other_bytes;
    }
    return Holds::input_bytes;
}

// The temporary, removed with this object unless it was put in place. The descriptor is
// closed first, as Windows cannot remove an open file.
class Temporary {
public:
    explicit Temporary(const sys::Folder& folder) : folder_(folder) {}
    Temporary(const Temporary&) = delete;
    Temporary& operator=(const Temporary&) = delete;
    ~Temporary() {
        (void)fd_.close();
        if (!name_.empty() && !kept_) {
            (void)sys::remove_at(folder_, name_);
            sys::clear_pending_temporary();
        }
    }

    // Without a name; false where the file system has no such files.
    bool create_unnamed(std::uint32_t mode) {
        int fd = -1;
        if (sys::create_unnamed(folder_, mode, fd) != 0) return false;
        fd_ = Descriptor(fd);
        return true;
    }
    // Under a fresh hidden name; 0 or an errno value.
    int create_named(std::uint32_t mode) {
        for (int attempt = 0; attempt < 100; ++attempt) {
            const fs::path name = temporary_name();
            sys::set_pending_temporary(folder_, name);
            int fd = -1;
            const int err = sys::create_named(folder_, name, mode, fd);
            if (err == 0) {
                fd_ = Descriptor(fd);
                name_ = name;
                return 0;
            }
            sys::clear_pending_temporary();
            if (err != EEXIST) return err;
        }
        return EEXIST;
    }
    // The finished unnamed file gets its name; false when it cannot.
    bool give_name() {
        const fs::path name = temporary_name();
        sys::set_pending_temporary(folder_, name);
        if (sys::name_unnamed(folder_, fd_.get(), name) != 0) {
            sys::clear_pending_temporary();
            return false;
        }
        name_ = name;
        return true;
    }
    [[nodiscard]] int fd() const { return fd_.get(); }
    int close() { return fd_.close(); }
    [[nodiscard]] const fs::path& name() const { return name_; }
    void kept() {
        kept_ = true;
        sys::clear_pending_temporary();
    }
    // A signal may remove it again: its name holds the temporary once more.
    void pending_again() const {
        if (!name_.empty()) sys::set_pending_temporary(folder_, name_);
    }

private:
    const sys::Folder& folder_;
    Descriptor fd_;
    fs::path name_;
    bool kept_ = false;
};

// Refuses what the output's name holds now where the save must not replace it; false when
// it changed while being looked at.
bool may_replace(const Located& at, const sys::Entry& now, std::span<const std::uint8_t> image,
                 const SaveRules& rules, const fs::path& path, const std::function<FileError(std::string)>& fail) {
    if (now.type == fs::file_type::directory) throw fail(errno_text(EISDIR));
    if (now.type != fs::file_type::regular) return true;
    if (protected_file(now.state.id, rules)) throw OutputIsInput(path);
    if (int err = 0; left_by_another_user(at.folder, now, err)) {
        throw fail(err != 0 ? errno_text(err) : planted(at.folder, at.name, "a file"));
    }
    switch (holds_input_bytes(at.folder, at.name, now, image, rules, fail)) {
        case Holds::input_bytes: throw OutputIsInput(path);
        case Holds::changed_meanwhile: return false;
        case Holds::other_bytes: break;
    }
    return true;
}

bool unsupported(int err) { return err == ENOSYS || err == EINVAL || err == EOPNOTSUPP; }

// The finished temporary takes the output's name, checked at the last moment, and replaces
// only what that check saw: a free name is taken only while it is free; a file there is
// swapped with the temporary in one step and, if the one swapped out is not the file
// checked, swapped back and looked at again. Where the system has neither call, the name is
// looked at once more just before a plain rename; only the instant between the two is left.
// False when an unnamed temporary cannot be given a name: the caller writes a named one.
bool put_in_place(const Located& at, Temporary& temp, bool unnamed, std::span<const std::uint8_t> image,
                  const SaveRules& rules, const fs::path& path, const std::function<FileError(std::string)>& fail) {
    constexpr int attempts = 3;  // a name that changes under every look is not worth chasing
    for (int attempt = 0; attempt < attempts; ++attempt) {
        sys::Entry now;
        if (const int err = sys::entry_at(at.folder, at.name, now); err != 0) throw fail(errno_text(err));
        if (!may_replace(at, now, image, rules, path, fail)) continue;
        const auto same_as_checked = [&](const sys::Entry& e) {
            return e.type == now.type && (now.type == fs::file_type::not_found || e.state.id == now.state.id);
        };
        if (now.type == fs::file_type::not_found) {
            if (unnamed && temp.name().empty()) {
                // Linked straight to the output's name, which the system refuses if taken.
                const int err = sys::name_unnamed(at.folder, temp.fd(), at.name);
                if (err == EEXIST) continue;
                if (err != 0) return false;
                temp.kept();
                (void)temp.close();  // its bytes are on disk already
                return true;
            }
            if (const int err = temp.close(); err != 0) throw fail(errno_text(err));
            const int err = sys::rename_no_replace(at.folder, temp.name(), at.name);
            if (err == EEXIST) continue;
            if (err != 0 && !unsupported(err)) throw fail(errno_text(err));
            if (err != 0) {
                sys::Entry again;
                if (const int e = sys::entry_at(at.folder, at.name, again); e != 0) throw fail(errno_text(e));
                if (!same_as_checked(again)) continue;
                if (const int e = sys::rename_at(at.folder, temp.name(), at.name); e != 0) {
                    throw fail(sys::rename_failure(at.folder, at.name, e));
                }
            }
            temp.kept();
            return true;
        }
        // From here to the rename the temporary has a name: a kill here is the one moment
        // that can leave it behind.
        if (unnamed && temp.name().empty() && !temp.give_name()) return false;
        if (const int err = temp.close(); err != 0) throw fail(errno_text(err));
        // Once swapped, the temporary's name holds the old file: no signal may remove it.
        sys::clear_pending_temporary();
        const int err = sys::rename_exchange(at.folder, temp.name(), at.name);
        if (err != 0) temp.pending_again();
        if (err != 0 && !unsupported(err)) throw fail(errno_text(err));
        if (err != 0) {
            sys::Entry again;
            if (const int e = sys::entry_at(at.folder, at.name, again); e != 0) throw fail(errno_text(e));
            if (!same_as_checked(again)) continue;
            if (const int e = sys::rename_at(at.folder, temp.name(), at.name); e != 0) {
                throw fail(sys::rename_failure(at.folder, at.name, e));
            }
            temp.kept();
            return true;
        }
        sys::Entry out;
        const int looked = sys::entry_at(at.folder, temp.name(), out);
        if (looked == 0 && same_as_checked(out)) {
            (void)sys::remove_at(at.folder, temp.name());  // the replaced file; a later save sweeps it
            temp.kept();
            return true;
        }
        // Not the file checked: it goes back to its name, untouched.
        if (const int back = sys::rename_exchange(at.folder, temp.name(), at.name); back != 0) {
            temp.kept();  // its name holds the other file now
            std::string reason = "the file at its name changed just before it was replaced, and could not be put "
                                 "back (";
            reason += errno_text(back);
            reason += "): it is now \"";
            reason += path_to_utf8(temp.name());
            reason += "\" in the same folder";
            throw fail(std::move(reason));
        }
        temp.pending_again();
        if (looked != 0) throw fail(errno_text(looked));
    }
    throw fail("the file at its name kept changing while the output was saved, so nothing was replaced");
}

}  // namespace

bool may_follow_link(bool folder_sticky, bool folder_world_writable, std::uint32_t folder_owner,
                     std::uint32_t link_owner, std::uint32_t runner) {
    return !(folder_sticky && folder_world_writable) || link_owner == runner || link_owner == folder_owner;
}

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

    const Located at = locate(path, fail);
    // A folder where files may be added but not renamed or removed would keep a temporary
    // that can neither take the output's place nor go.
    if (bool append_only = false, immutable = false;
        sys::folder_attributes(at.folder, append_only, immutable) == 0 && (append_only || immutable)) {
        std::string reason = "its folder \"";
        reason += shown_folder(at.folder.path());
        reason += immutable ? "\" is immutable (chattr +i): no file there may be added, renamed or removed"
                            : "\" is append-only (chattr +a): files may be added there but never renamed or removed";
        reason += ", and saving puts a new file in the output's place by renaming it, so nothing was written";
        throw fail(std::move(reason));
    }
    const bool replacing = at.entry.type == fs::file_type::regular;
    if (replacing && protected_file(at.entry.state.id, rules)) throw OutputIsInput(path);
    // A replaced file's bits are set once the temporary exists; until then it is private.
    const std::uint32_t mode = replacing ? 0600 : rules.new_mode ? ((*rules.new_mode & 0777) | 0600) : 0666;

    // Unnamed first; named where the file system has no unnamed files or cannot name one.
    for (const bool unnamed : {true, false}) {
        Temporary temp(at.folder);
        if (unnamed) {
            if (!temp.create_unnamed(mode)) continue;
        } else if (const int err = temp.create_named(mode); err != 0) {
            throw fail(create_failure(at.folder, err));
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

        for (const InputRecord& input : rules.inputs) check_unchanged(input);
        if (put_in_place(at, temp, unnamed, image, rules, path, fail)) {
            (void)sys::flush_folder(at.folder);  // best effort: the output is in place already
            remove_stale_temporaries(at.folder);
            return true;
        }
    }
    throw fail("cannot create a temporary file in its folder");  // not reached: the named pass throws
}

OutputPlace locate_output(const fs::path& path) {
    const auto fail = [&](std::string reason) { return FileError(FileError::Operation::write, path, std::move(reason)); };
    const Located at = locate(path, fail);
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
    (void)locate(path, fail, true);
}

void check_folders(const fs::path& path) {
    const auto fail = [&](std::string reason) { return FileError(FileError::Operation::write, path, std::move(reason)); };
    (void)locate(path, fail, true, false);
}

void remove_temporaries_on_interrupt() { (void)sys::remove_pending_temporary_on_interrupt(); }

}  // namespace ori
