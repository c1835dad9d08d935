#pragma once

// The walk to the output's folder, a save's first steps: the folder is opened once, and
// every later step names files relative to it, so a folder renamed or linked elsewhere
// meanwhile cannot redirect the save; a link on the way is followed one step at a time, as
// the system would follow it, and refused where the system would refuse it.

#include <filesystem>
#include <functional>
#include <string>

#include "file_error.h"
#include "system_calls.h"

namespace ori::saving {

// How a step of the save words its failure: a FileError naming the path saved.
using Fail = std::function<FileError(std::string)>;

// The output's folder and its name there. The path is walked one name at a time, as the
// system walks it, so that the system's rule for shared folders holds at every link on the
// way, not only at the last: a link is followed, and an existing output replaced, only
// where they belong to this user or to the folder's owner. Below a shared folder, at any
// depth, every folder and link on the way must be this user's or root's: another user's
// folder in /tmp is theirs to arrange.
struct Located {
    sys::Folder folder;
    std::filesystem::path name;
    sys::Entry entry;
};

// `folders`: the whole path is a folder, made where missing (with `make`; else the walk ends
// at the first missing one), and the result is that folder.
Located locate(const std::filesystem::path& path, const Fail& fail, bool folders = false, bool make = true);

// The system's rule for links and files that others may have left in a shared folder; true
// too where the folder cannot be looked at, `err` then saying why.
bool left_by_another_user(const sys::Folder& folder, const sys::Entry& entry, int& err);
// Why `what` ("a file", "a symbolic link") at `name` is left alone: another user made it.
std::string planted(const sys::Folder& folder, const std::filesystem::path& name, const char* what);
// A folder as a message shows it; "" is the working folder.
std::string shown_folder(const std::filesystem::path& folder);

}  // namespace ori::saving
