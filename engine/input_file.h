#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "byte_image.h"
#include "content_digest.h"
#include "descriptor.h"
#include "file_error.h"
#include "file_state.h"
#include "progress.h"

namespace ori {

// A file read from its start in pieces, with the checks of load_bytes: opening it refuses
// what is not a regular file, without waiting on a pipe; reading past its end, or finding
// more than its size once done, means it changed while being read. Every failure is a
// FileError naming the path.
class InputFile {
public:
    explicit InputFile(std::filesystem::path path);

    [[nodiscard]] std::uint64_t size() const noexcept { return state_.size; }
    // Reads exactly `n` bytes at the current position.
    void read(std::uint8_t* out, std::size_t n);
    // Fails if the file holds more than size() bytes.
    void expect_end();
    void seek(std::uint64_t position);
    // Whether the file its path names now is not this one as it was opened, with the bytes
    // read so far.
    [[nodiscard]] bool changed_since_open() const;
    // Whether a write is on record since it was opened, or its path now names another file.
    [[nodiscard]] bool written_since_open() const;
    // Why it is not unchanged since it was opened, where it was read; empty when it is.
    [[nodiscard]] std::string why_changed() const;
    // Throws "file changed while being read" when it did.
    void check_unchanged() const;
    // The path, the state at opening and the fingerprint of what was read from the start,
    // for checks after the file is closed.
    [[nodiscard]] InputRecord record() const { return {path_, state_, digested_, digest_.value()}; }
    [[nodiscard]] FileError fail(std::string reason) const;

private:
    bool states_now(FileState& by_fd, FileState& by_path) const;

    std::filesystem::path path_;
    Descriptor fd_;
    FileState state_;
    std::uint64_t position_ = 0;
    ContentDigest digest_;  // of the bytes before digested_, read in order from the start
    std::uint64_t digested_ = 0;
};

// Whether the file `input.path` names now is still the one recorded, unchanged: the same
// file, of the same size and modification time, with the same bytes where it was read (read
// again to tell, so this costs a reading of the file). A change time that moved alone (a new
// permission or link) is no change.
[[nodiscard]] bool still_as_recorded(const InputRecord& input);
// Throws a FileError naming the file, with why, when it is not.
void check_unchanged(const InputRecord& input);

// Reads the whole file as raw bytes. Throws FileError when the file is missing,
// unreadable, not a regular file, changes size while being read, or does not fit
// in memory.
ByteImage load_bytes(const std::filesystem::path& path);

// The same, in pieces of `piece` bytes, telling `progress` how far it has come under `stage`
// after each. Nothing when `progress` asked to stop.
std::optional<ByteImage> load_bytes(const std::filesystem::path& path, Progress& progress, Stage stage,
                                    std::size_t piece = std::size_t{4} << 20);
// The same for a file just opened.
std::optional<ByteImage> load_bytes(InputFile& file, Progress& progress, Stage stage,
                                    std::size_t piece = std::size_t{4} << 20);

}  // namespace ori
