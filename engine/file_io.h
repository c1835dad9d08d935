#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>

#include "byte_image.h"

namespace ori {

// A file that could not be read or written. Carries the path and the system's reason.
class FileError : public std::runtime_error {
public:
    enum class Operation { read, write };

    FileError(Operation operation, std::filesystem::path path, std::string reason);

    [[nodiscard]] Operation operation() const noexcept { return operation_; }
    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
    [[nodiscard]] const std::string& reason() const noexcept { return reason_; }

private:
    Operation operation_;
    std::filesystem::path path_;
    std::string reason_;
};

// Reads the whole file as raw bytes. Throws FileError when the file is missing,
// unreadable, not a regular file, changes size while being read, or does not fit
// in memory.
ByteImage load_bytes(const std::filesystem::path& path);

// Writes the whole image to `path`. The bytes go to a temporary file in the same
// folder, which replaces `path` only once every byte is written and flushed to
// disk, so an existing file of that name is never left damaged or half-written.
// A replaced file keeps its permissions (and owner, where allowed); a symbolic link
// is written through. Throws FileError on any failure, after removing the temporary file.
void save_bytes(const std::filesystem::path& path, std::span<const std::uint8_t> image);

}  // namespace ori
