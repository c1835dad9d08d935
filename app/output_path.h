#pragma once

#include <QString>

#include <filesystem>

#include "progress.h"

// Naming and placing the output, and the messages of the run, shared by the window and the
// command line (Qt Core only).

// Where the patched copy of `target_path` goes: the same folder, the file name without
// its extension, then "_patched.mod". A name whose only dots lead it has no extension.
QString patched_output_path(const QString& target_path);

// The one place where a path from Qt becomes an engine path: through UTF-16, so that
// nothing is lost on the way to a wide Windows path.
std::filesystem::path to_fs_path(const QString& s);

// Whether two paths name the same file (links included); a path that does not exist is
// no file at all.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// The refusal when the output would overwrite one of the inputs.
inline constexpr char16_t output_is_input_title[] = u"Output is an input";
QString output_is_input_text(const QString& out);

// Every failed transfer ends in this box; where the ORI data was found elsewhere in TARGET,
// it offers the transfer there.
inline constexpr char16_t mismatch_title[] = u"Mismatch";
inline constexpr char16_t mismatch_text[] = u"Files do not match 100% or are not ORI.\nTransfer manually in WinOLS.";
inline constexpr char16_t found_places_action[] = u"Transfer at Found Places";

// What long work is doing, as the progress dialog and the command line's progress line say
// it; `output_name` names the file being written.
QString stage_text(ori::Stage stage, const QString& output_name);
