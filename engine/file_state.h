#pragma once

#include <cstdint>
#include <filesystem>

namespace ori {

// Which file this is on its file system: the same numbers mean the same file, whatever
// names or links lead to it.
struct FileId {
    std::uint64_t device = 0;
    std::uint64_t index = 0;
    bool operator==(const FileId&) const = default;
};

// What the system records of a file, enough to tell whether it is still the file that was
// read: any write moves its modification or change time, or its size.
struct FileState {
    FileId id;
    std::uint64_t size = 0;
    std::int64_t modified = 0;  // nanoseconds (100 ns steps on Windows)
    std::int64_t changed = 0;   // when its content or record last changed
    std::uint32_t mode = 0;     // permission bits, with setuid, setgid and sticky (POSIX)
    std::uint32_t owner = 0;    // the owning user and group (POSIX)
    std::uint32_t group = 0;
    // The same file, with no write recorded since: same identity, size and modification time.
    [[nodiscard]] bool same_content_as(const FileState& o) const {
        return id == o.id && size == o.size && modified == o.modified;
    }
    // ... and nothing else changed either: its permissions, links or times set by hand move
    // the change time alone, as does a write whose modification time was put back.
    [[nodiscard]] bool same_record_as(const FileState& o) const { return same_content_as(o) && changed == o.changed; }
};

// An input as it was when the transfer opened it, and a fingerprint (ContentDigest) of the
// bytes it read from its start in one go: the first `digested` bytes.
struct InputRecord {
    std::filesystem::path path;
    FileState state;
    std::uint64_t digested = 0;
    std::uint64_t digest = 0;
};

}  // namespace ori
