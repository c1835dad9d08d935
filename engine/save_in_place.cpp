// The last look at the output's name and the rename (save_in_place.h).
#include "save_in_place.h"
#include "content_digest.h"
#include "descriptor.h"
#include "input_file.h"
#include "save_removal.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

namespace ori::saving {

namespace fs = std::filesystem;
using sys::errno_text;

bool protected_file(const FileId& id, const SaveRules& rules) {
    const auto same = [&](const InputRecord& r) { return r.state.id == id; };
    return std::any_of(rules.inputs.begin(), rules.inputs.end(), same) ||
           std::any_of(rules.read.begin(), rules.read.end(), same) ||
           std::find(rules.keep.begin(), rules.keep.end(), id) != rules.keep.end();
}


namespace {

// What the file at the output's name turned out to be when its bytes were compared.
enum class Holds { other_bytes, input_bytes, changed_meanwhile };

// Whether the regular file `entry` at the output's name holds the exact bytes an input was
// read as. Identity cannot see every alias: through an overlay or bind mount, or a network
// file system, one file can show two identities. Only a file of an input's size is read,
// once, and only inputs read whole from their start are known by their bytes. A file that
// holds the very bytes about to be written is none: putting them there loses nothing.
Holds holds_input_bytes(const sys::Folder& folder, const fs::path& name, const sys::Entry& entry,
                        std::span<const std::uint8_t> image, const SaveRules& rules,
                        const Fail& fail) {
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

// Refuses what the output's name holds now where the save must not replace it; false when
// it changed while being looked at.
bool may_replace(const Located& at, const sys::Entry& now, std::span<const std::uint8_t> image,
                 const SaveRules& rules, const fs::path& path, const Fail& fail) {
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

std::string name_taken(const Temporary& temp) {
    std::string reason = "another file was put at the name of its temporary \"";
    reason += path_to_utf8(temp.name());
    reason += "\" just before it was to take the output's place; that file is left there and nothing was replaced";
    return reason;
}

}  // namespace

bool put_in_place(const Located& at, Temporary& temp, bool unnamed, std::span<const std::uint8_t> image,
                  const SaveRules& rules, const fs::path& path, const Fail& fail) {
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
            if (temp.holds(temp.name()) == Temporary::Holding::other) throw fail(name_taken(temp));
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
            if (const auto holding = temp.holds(at.name); holding != Temporary::Holding::it) {
                // Another file took the temporary's name just before the rename, or the name
                // cannot be looked at: what went there goes back, and nothing is saved. Another
                // file is not this save's to remove.
                const int looking = temp.look_error();
                if (holding == Temporary::Holding::other) temp.kept();
                (void)sys::rename_no_replace(at.folder, at.name, temp.name());
                throw fail(holding == Temporary::Holding::other ? name_taken(temp) : errno_text(looking));
            }
            temp.kept();
            return true;
        }
        // From here to the rename the temporary has a name: a kill here is the one moment
        // that can leave it behind.
        if (unnamed && temp.name().empty() && !temp.give_name(&now.state.id)) return false;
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
            if (temp.holds(temp.name()) == Temporary::Holding::other) throw fail(name_taken(temp));
            if (const int e = sys::rename_at(at.folder, temp.name(), at.name); e != 0) {
                throw fail(sys::rename_failure(at.folder, at.name, e));
            }
            if (temp.holds(at.name) == Temporary::Holding::other) {
                temp.kept();  // the name now holds neither file of this save
                throw fail(name_taken(temp));
            }
            temp.kept();
            return true;
        }
        sys::Entry out;
        const int looked = sys::entry_at(at.folder, temp.name(), out);
        // The output's name must now hold the temporary: another file put at the temporary's
        // name just before the swap would otherwise have taken the output's place.
        if (looked == 0 && same_as_checked(out)) {
            if (const auto holding = temp.holds(at.name); holding != Temporary::Holding::it) {
                // Swapped back: the output's name holds the file checked again, and the
                // temporary's name what was there before the swap.
                const int looking = temp.look_error();
                if (holding == Temporary::Holding::other) temp.kept();  // that other file stays
                const int back = sys::rename_exchange(at.folder, temp.name(), at.name);
                if (holding == Temporary::Holding::unknown) {
                    if (back != 0) temp.kept();  // its name holds the file checked
                    throw fail(errno_text(looking));
                }
                throw fail(name_taken(temp));
            }
        }
        if (looked == 0 && same_as_checked(out)) {
            // The replaced file; one that stays is swept by a later save.
            int err_removing = 0;
            fs::path stays;
            if (remove_own_file(at.folder, temp.name(), now.state.id, err_removing, now.type, &stays) == Removal::failed &&
                rules.left_behind != nullptr) {
                rules.left_behind->push_back(at.folder.path() / temp.name());
            }
            // The private folder it went through, kept by a folder locked meanwhile.
            if (!stays.empty() && rules.left_behind != nullptr) rules.left_behind->push_back(at.folder.path() / stays);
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

}  // namespace ori::saving
