#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace ori {

// A fast 64-bit fingerprint of a stream of bytes, the same however the stream is cut into
// pieces. It tells whether a file still holds the bytes that were read from it, where the
// file system's record of writes cannot (whole-second times, writes through a memory
// mapping). Any single changed 8-byte word always changes it; it is no defence against
// someone who chooses the bytes to collide.
class ContentDigest {
public:
    void add(const std::uint8_t* data, std::size_t n);
    [[nodiscard]] std::uint64_t value() const;

private:
    std::size_t blocks(const std::uint8_t* p, std::size_t n);
    std::array<std::uint64_t, 4> lanes_{0x9E3779B97F4A7C15ULL, 0xC2B2AE3D27D4EB4FULL, 0x165667B19E3779F9ULL,
                                        0x27D4EB2F165667C5ULL};
    std::array<std::uint8_t, 32> pending_{};
    std::size_t pending_n_ = 0;
    std::uint64_t length_ = 0;
};

}  // namespace ori
