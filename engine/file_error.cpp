/*
 * Builds the one-line message of a failed read or write once, at construction, and keeps its parts
 * beside it for callers.
 */
#include "file_error.h"

#include <utility>

namespace ori {

namespace fs = std::filesystem;

namespace {
std::string describe(FileError::Operation operation, const fs::path& path, const std::string& reason) {
    const char* verb = operation == FileError::Operation::read ? "Cannot read" : "Cannot write";
    return std::string(verb) + " \"" + path_to_utf8(path) + "\": " + reason;
}
}  // namespace

// Since C++20 `u8string` yields `char8_t`, so the bytes are copied unchanged into a plain string.
std::string path_to_utf8(const fs::path& path) {
    const std::u8string s = path.u8string();
    return {reinterpret_cast<const char*>(s.data()), s.size()};
}

// The base is initialised first, so `describe` reads `path` and `reason` before they are moved
// from.
FileError::FileError(Operation operation, fs::path path, std::string reason)
    : std::runtime_error(describe(operation, path, reason)),
      operation_(operation),
      path_(std::move(path)),
      reason_(std::move(reason)) {}

OutputIsInput::OutputIsInput(fs::path path)
    : FileError(Operation::write, std::move(path), "it is one of the input files and would be overwritten") {}

}  // namespace ori
