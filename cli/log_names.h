#pragma once

#include <QString>

#include <filesystem>
#include <vector>

// How the command line's log names a file: one line per message, whatever the name holds.

// A path as a log line may hold it: control characters (a line break in a name would split
// the line) are written as \xNN.
QString logged_name(const std::filesystem::path& path);

// An output as messages name it: with the system's separators, as the window names it.
QString shown_output(const std::filesystem::path& out);

// `text` with every one of `paths`, and every folder they lie in, that a log would break
// written as logged_name gives it.
QString with_logged_names(QString text, const std::vector<std::filesystem::path>& paths);
