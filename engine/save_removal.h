#pragma once

// Removing a file of a save's own (its temporary when the save fails, the file a swap
// replaced, a stale temporary) without ever removing another file put at its name. POSIX
// removes by name only, so looking at a file and removing it cannot be one step: whoever
// may rename files in the folder could put an input at that name in between. The file is
// therefore first moved, whatever it is by then, into a new folder only this user may
// enter; there it is looked at again and removed if it is the file meant, or else moved
// back to its name untouched.

#include <filesystem>

#include "file_state.h"
#include "system_calls.h"

namespace ori::saving {

enum class Removal {
    removed,     // the file was there and is gone
    gone,        // nothing is at the name
    other_file,  // the name holds another file, which stays (under a hidden name if its own was taken meanwhile)
    failed,      // the file is still there; `err` says why
};

// Removes the file `id` of kind `type` at `name` in `folder`, and nothing else. Where the
// system offers neither that handle nor a private folder, or no rename that refuses to
// replace, the file is looked at and removed by its name, and only the instant between the
// two is left. Where the private folder itself cannot be removed again (the folder was locked
// meanwhile, chattr +a or +i), its name is put in `stays`, if given: it is then left, empty or
// holding the file, under a hidden name beside `name`.
Removal remove_own_file(const sys::Folder& folder, const std::filesystem::path& name, const FileId& id, int& err,
                        std::filesystem::file_type type = std::filesystem::file_type::regular,
                        std::filesystem::path* stays = nullptr);

}  // namespace ori::saving
