#pragma once

// The temporary a save writes beside the output: without a name where the file system
// offers that, so that a program killed while writing leaves nothing behind; else under a
// hidden name that a signal handler removes (remove_temporaries_on_interrupt).

#include <cstdint>
#include <filesystem>
#include <string>

#include "descriptor.h"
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

    // Without a name; false where the file system has no such files.
    bool create_unnamed(std::uint32_t mode);
    // Under a fresh hidden name; 0 or an errno value.
    int create_named(std::uint32_t mode);
    // The finished unnamed file gets its name; false when it cannot.
    bool give_name();
    [[nodiscard]] int fd() const { return fd_.get(); }
    int close() { return fd_.close(); }
    [[nodiscard]] const std::filesystem::path& name() const { return name_; }
    // Put in place (or holding another file now): no longer this object's to remove.
    void kept();
    // A signal may remove it again: its name holds the temporary once more.
    void pending_again() const;

private:
    const sys::Folder& folder_;
    Descriptor fd_;
    std::filesystem::path name_;
    bool kept_ = false;
};

// Why no temporary could be made in the folder, for `err` from create_named.
std::string create_failure(const sys::Folder& folder, int err);

// Temporaries that earlier runs left (killed, or a power cut) and that are a day old: no
// save still writes them. Only regular files of this user are removed. Best effort.
void remove_stale_temporaries(const sys::Folder& folder);

}  // namespace ori::saving
