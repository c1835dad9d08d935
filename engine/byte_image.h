#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace ori {

namespace detail {
// Large images live in their own memory mapping (see byte_image.cpp); the deleter
// remembers how the buffer was obtained.
struct ReleaseBuffer {
    std::size_t mapped = 0;  // length of the mapping, or 0 for a plain heap block
    void operator()(std::uint8_t* p) const noexcept;
};
}  // namespace detail

// The whole content of one file, held in one contiguous buffer.
// Move-only on purpose: images can be gigabytes, and a silent copy is a bug.
class ByteImage {
public:
    ByteImage() = default;
    // Contents are left uninitialised: the buffer is about to be filled by a read,
    // and zero-filling it first would touch every page twice.
    explicit ByteImage(std::size_t size);

    ByteImage(ByteImage&& other) noexcept;
    ByteImage& operator=(ByteImage&& other) noexcept;
    ByteImage(const ByteImage&) = delete;
    ByteImage& operator=(const ByteImage&) = delete;
    ~ByteImage() = default;

    [[nodiscard]] std::uint8_t* data() noexcept { return bytes_.get(); }
    [[nodiscard]] const std::uint8_t* data() const noexcept { return bytes_.get(); }
    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }

    std::uint8_t& operator[](std::size_t i) noexcept { return bytes_[i]; }
    const std::uint8_t& operator[](std::size_t i) const noexcept { return bytes_[i]; }

    [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept { return {bytes_.get(), size_}; }

private:
    std::unique_ptr<std::uint8_t[], detail::ReleaseBuffer> bytes_;
    std::size_t size_ = 0;
};

}  // namespace ori
