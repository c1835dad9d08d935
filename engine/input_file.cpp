#include "input_file.h"
#include "system_calls.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <new>
#include <utility>
#include <vector>

namespace ori {

namespace fs = std::filesystem;

namespace {

// Files from this size on leave no trail in the page cache as they are read.
constexpr std::uint64_t large_file = std::uint64_t{1} << 30;

const std::string changed_reason = "file changed while being read (it was written, replaced or removed "
                                       "since it was opened)";

}  // namespace

InputFile::InputFile(fs::path path) : path_(std::move(path)) {
    int fd = -1;
    if (const int err = sys::open_read(path_, fd); err != 0) throw fail(sys::open_failure(path_, err));
    fd_ = Descriptor(fd);
    bool regular = false;
    int err = sys::state_of(fd_.get(), state_, regular);
    if (err == 0 && regular) err = sys::make_blocking(fd_.get());
    if (err != 0) throw fail(sys::errno_text(err));
    if (!regular) throw fail("not a regular file");
}

FileError InputFile::fail(std::string reason) const {
    return FileError(FileError::Operation::read, path_, std::move(reason));
}

void InputFile::read(std::uint8_t* out, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        const std::size_t want = std::min(n - done, sys::max_io);
        std::size_t got = 0;
        if (const int err = sys::retry_interrupted([&] { return sys::read_some(fd_.get(), out + done, want, got); });
            err != 0) {
            throw fail(sys::errno_text(err));
        }
        if (got == 0) {
            throw fail("file shrank while being read (expected " + std::to_string(size()) + " bytes, got " +
                       std::to_string(position_ + done) + ")");
        }
        done += got;
    }
    if (size() >= large_file) (void)sys::done_with(fd_.get(), position_, n);
    if (position_ == digested_) {
        digest_.add(out, n);
        digested_ += n;
    }
    position_ += n;
}

namespace {

// Whether the file `input.path` names holds, where the transfer read it, the bytes it read.
// The file system's record of writes misses some (whole-second times; a write through a
// memory mapping on some file systems), so the bytes themselves are compared.
// Why the file `input.path` names does not hold, where the transfer read it, the bytes it
// read; empty when it does. The file system's record of writes misses some (whole-second
// times; a write through a memory mapping on some file systems), so the bytes themselves
// are compared.
std::string bytes_differ(const InputRecord& input) {
    try {
        InputFile file(input.path);
        if (!file.record().state.same_content_as(input.state)) return changed_reason;
        std::vector<std::uint8_t> piece(std::size_t{1} << 20);
        for (std::uint64_t left = input.digested; left > 0;) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
            file.read(piece.data(), n);
            left -= n;
        }
        return file.record().digest == input.digest && !file.written_since_open() ? std::string() : changed_reason;
    } catch (const FileError& e) {
        return "it could not be read again to check that it did not change (" + e.reason() + ")";
    }
}

}  // namespace

// Both the open file and the file its path names now: a write in place shows on the first,
// a file put in its place (or removed) on the second. False when either cannot be had.
bool InputFile::states_now(FileState& by_fd, FileState& by_path) const {
    bool regular = false;
    return sys::state_of(fd_.get(), by_fd, regular) == 0 && sys::state_at(path_, by_path) == 0;
}

bool InputFile::written_since_open() const {
    FileState by_fd, by_path;
    return !states_now(by_fd, by_path) || !by_fd.same_content_as(state_) || !by_path.same_content_as(state_);
}

std::string InputFile::why_changed() const {
    FileState by_fd, by_path;
    if (!states_now(by_fd, by_path) || !by_fd.same_content_as(state_) || !by_path.same_content_as(state_)) {
        return changed_reason;
    }
    if (by_fd.same_record_as(state_) && by_path.same_record_as(state_)) return {};
    // Only the change time moved: a new permission or link, or a write that put its
    // modification time back. The bytes tell which.
    return bytes_differ(record());
}

bool InputFile::changed_since_open() const { return !why_changed().empty(); }

void InputFile::check_unchanged() const {
    if (const std::string why = why_changed(); !why.empty()) throw fail(why);
}

namespace {
std::string why_changed(const InputRecord& input) {
    FileState now;
    if (sys::state_at(input.path, now) != 0 || !now.same_content_as(input.state)) return changed_reason;
    return input.digested == 0 ? std::string() : bytes_differ(input);
}
}  // namespace

bool still_as_recorded(const InputRecord& input) { return why_changed(input).empty(); }

void check_unchanged(const InputRecord& input) {
    if (const std::string why = why_changed(input); !why.empty()) {
        throw FileError(FileError::Operation::read, input.path, why);
    }
}

void InputFile::expect_end() {
    // One more byte means someone is still writing the file: its content is not settled.
    std::uint8_t probe = 0;
    std::size_t extra = 0;
    if (const int err = sys::retry_interrupted([&] { return sys::read_some(fd_.get(), &probe, 1, extra); }); err != 0) {
        throw fail(sys::errno_text(err));
    }
    if (extra > 0) throw fail("file grew while being read (expected " + std::to_string(size()) + " bytes)");
}

void InputFile::seek(std::uint64_t position) {
    if (const int err = sys::seek_to(fd_.get(), position); err != 0) throw fail(sys::errno_text(err));
    position_ = position;
}

ByteImage load_bytes(const fs::path& path) { return *load_bytes(path, no_progress(), Stage::reading_target); }

std::optional<ByteImage> load_bytes(const fs::path& path, Progress& progress, Stage stage, std::size_t piece) {
    InputFile file(path);
    return load_bytes(file, progress, stage, piece);
}

std::optional<ByteImage> load_bytes(InputFile& file, Progress& progress, Stage stage, std::size_t piece) {
    piece = std::max<std::size_t>(piece, 1);
    if (file.size() > std::numeric_limits<std::size_t>::max()) throw file.fail("file is too large for this system");
    ByteImage image;
    try {
        image = ByteImage(static_cast<std::size_t>(file.size()));
    } catch (const std::bad_alloc&) {
        throw file.fail("not enough memory to hold its " + std::to_string(file.size()) + " bytes");
    }
    for (std::size_t done = 0;;) {
        if (!progress.progress(stage, done, image.size())) return std::nullopt;
        if (done == image.size()) break;
        const std::size_t n = std::min(image.size() - done, piece);
        file.read(image.data() + done, n);
        done += n;
    }
    file.expect_end();
    return image;
}

}  // namespace ori
