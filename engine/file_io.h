#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

#include "byte_image.h"
#include "progress.h"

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

// A file read from its start in pieces, with the checks of load_bytes: opening it refuses
// what is not a regular file; reading past its end, or finding more than its size once
// done, means it changed while being read. Every failure is a FileError naming the path.
class InputFile {
public:
    explicit InputFile(std::filesystem::path path);
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile();

    [[nodiscard]] std::uint64_t size() const noexcept { return size_; }
    // Reads exactly `n` bytes at the current position.
    void read(std::uint8_t* out, std::size_t n);
    // Fails if the file holds more than size() bytes.
    void expect_end();
    void seek(std::uint64_t position);
    // Whether the file's size or modification time differs from when it was opened.
    [[nodiscard]] bool changed_since_open() const;
    [[nodiscard]] FileError fail(std::string reason) const;

private:
    std::filesystem::path path_;
    int fd_;
    std::uint64_t size_ = 0;
    std::int64_t modified_ = 0;
    std::uint64_t position_ = 0;
};

// Reads the whole file as raw bytes. Throws FileError when the file is missing,
// unreadable, not a regular file, changes size while being read, or does not fit
// in memory.
ByteImage load_bytes(const std::filesystem::path& path);

// The same, in pieces of `piece` bytes, telling `progress` how far it has come under `stage`
// after each. Nothing when `progress` asked to stop.
std::optional<ByteImage> load_bytes(const std::filesystem::path& path, Progress& progress, Stage stage,
                                    std::size_t piece = std::size_t{4} << 20);

// Writes the whole image to `path`. The bytes go to a temporary file in the same
// folder, which replaces `path` only once every byte is written and flushed to
// disk, so an existing file of that name is never left damaged or half-written.
// A replaced file keeps its permissions (and owner, where allowed); a symbolic link
// is written through. Throws FileError on any failure, after removing the temporary file.
void save_bytes(const std::filesystem::path& path, std::span<const std::uint8_t> image);

// The same, telling `progress` how far it has come. False when `progress` asked to stop:
// the temporary is removed and any earlier file of that name is unchanged.
[[nodiscard]] bool save_bytes(const std::filesystem::path& path, std::span<const std::uint8_t> image,
                              Progress& progress);

}  // namespace ori
