#pragma once

// A save's last steps: the last look at the output's name, which must not stand for an input
// or for a file the caller protects, by identity or by content; then the one rename that
// puts the temporary there, made so that it replaces nothing but what that look saw. Before
// it the old file is whole; after it, the new one is.

#include <cstdint>
#include <filesystem>
#include <span>

#include "atomic_save.h"
#include "file_state.h"
#include "save_temporary.h"
#include "save_walk.h"

namespace ori::saving {

// Whether `id` is an input, a file read earlier or one `rules` keeps.
bool protected_file(const FileId& id, const SaveRules& rules);

// The finished temporary takes the output's name, checked at the last moment, and replaces
// only what that check saw: a free name is taken only while it is free; a file there is
// swapped with the temporary in one step and, if the one swapped out is not the file
// checked, swapped back and looked at again. Where the system has neither call, the name is
// looked at once more just before a plain rename; only the instant between the two is left.
// False when an unnamed temporary cannot be given a name: the caller writes a named one.
bool put_in_place(const Located& at, Temporary& temp, bool unnamed, std::span<const std::uint8_t> image,
                  const SaveRules& rules, const std::filesystem::path& path, const Fail& fail);

}  // namespace ori::saving
