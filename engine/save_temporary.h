#pragma once

// The temporary a save writes beside the output: without a name where the file system
// offers that, so that a program killed while writing leaves nothing behind; else under a
// hidden name that a signal handler removes (remove_temporaries_on_interrupt).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "descriptor.h"
#include "file_state.h"
#include "system_calls.h"

namespace ori::saving {

// The temporary, removed with this object unless it was put in place. The descriptor is
// closed first, as Windows cannot remove an open file.
class Temporary {
public:
    explicit Temporary(const sys::Folder& folder) : folder_(folder) {}
    Temporary(const Temporary&) = delete;
    Temporary& operator=(const Temporary&) = delete;
    ~Temporary();

    // Closes it and removes its name, unless the name is known to hold another file now (one
    // put there meanwhile is not the temporary's to remove): 0, or why the name could not go.
    int discard();
    // Without a name; false where the file system has no such files.
    bool create_unnamed(std::uint32_t mode);
    // Its identity, to tell it from a file put at its name later: 0 or an errno value. A
    // named one is renamed to carry it, and that of the file it is to replace, if any.
    int identify(const FileId* replacing = nullptr);
    // Under a fresh hidden name; 0 or an errno value.
    int create_named(std::uint32_t mode);
    // The finished unnamed file gets its name, carrying its identity and that of the file it
    // is swapped with; false when it cannot.
    bool give_name(const FileId* replacing);
    [[nodiscard]] int fd() const { return fd_.get(); }
    int close() { return fd_.close(); }
    [[nodiscard]] const std::filesystem::path& name() const { return name_; }
    // Put in place (or holding another file now): no longer this object's to remove.
    void kept();
    // A signal may remove it again: its name holds the temporary once more.
    void pending_again() const;
    // Whether `name` in the folder is this temporary, another file (put at its name
    // meanwhile), or cannot be told (look_error() says why).
    enum class Holding { it, other, unknown };
    [[nodiscard]] Holding holds(const std::filesystem::path& name) const;
    [[nodiscard]] int look_error() const { return look_error_; }
    // The private folder discard() removed it through, where that folder stayed (its folder
    // locked meanwhile); empty otherwise.
    [[nodiscard]] const std::filesystem::path& folder_left() const { return folder_left_; }

private:
    void use_name(const std::filesystem::path& name);
    void forget_name();

    const sys::Folder& folder_;
    Descriptor fd_;
    std::filesystem::path name_;
    FileId id_;
    bool identified_ = false;
    mutable int look_error_ = 0;
    bool kept_ = false;
    std::filesystem::path folder_left_;
};

// A fresh hidden name of the form this program gives its temporaries; one that carries the
// identity of the file meant to be under it (and of a second, which a swap leaves there);
// whether `name` has that form; and whether it carries `id`.
std::filesystem::path hidden_name();
std::filesystem::path hidden_name_for(const FileId& id, const FileId* also = nullptr);
bool hidden_name_pattern(const std::filesystem::path& name);
bool hidden_name_of(const std::filesystem::path& name, const FileId& id);

// Why no temporary could be made in the folder, for `err` from create_named.
std::string create_failure(const sys::Folder& folder, int err);

// Temporaries that earlier runs left (killed, or a power cut) and that are a day old: no
// save still writes them. Only regular files of this user are removed, and never one for
// which `spare` says so (a file the run reads: a user may pick an old output left under
// such a name as an input), nor one a save of this process holds; and private folders a
// removal left, with what they hold on the same terms. Best effort.
void remove_stale_temporaries(const sys::Folder& folder, const std::function<bool(const FileId&)>& spare);

}  // namespace ori::saving
