#pragma once

#include <QString>

#include <filesystem>

// Naming and placing the output, shared by the window and the command line (Qt Core only).

// Where the patched copy of `target_path` goes: the same folder, the file name without
// its extension, then "_patched.mod". A name whose only dots lead it has no extension.
QString patched_output_path(const QString& target_path);
// The same on an engine path, byte for byte: a name that is not valid text keeps its bytes.
std::filesystem::path patched_output_path(const std::filesystem::path& target_path);

// The one place where a path from Qt becomes an engine path: through UTF-16, so that
// nothing is lost on the way to a wide Windows path.
std::filesystem::path to_fs_path(const QString& s);

// An engine path as the user reads it, as it was given. A name that is not valid UTF-8
// (bytes from another code page) shows each stray byte as U+FFFD.
QString shown_path(const std::filesystem::path& path);

// Whether two paths name the same file (links included); a path that does not exist is
// no file at all.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);
