#include "byte_image.h"

#include <new>
#include <utility>

#include "system_calls.h"

namespace ori {

namespace {

#ifndef _WIN32
// Filling a fresh buffer costs one page fault per 4 KiB page, which on some machines
// takes longer than copying the bytes in. Large buffers are therefore mapped on their
// own and offered to the kernel for huge pages, which cuts the faults 512-fold.
constexpr std::size_t huge_page = std::size_t{2} << 20;

std::uint8_t* map_large(std::size_t size, std::size_t& mapped) {
    mapped = (size + huge_page - 1) / huge_page * huge_page;
    void* p = nullptr;
    if (sys::map_memory(mapped, p) != 0) throw std::bad_alloc();
    (void)sys::advise_huge_pages(p, mapped);  // advice only: without it the buffer works the same
    return static_cast<std::uint8_t*>(p);
}
#endif

}  // namespace

ByteImage::ByteImage(std::size_t size) : size_(size) {
    if (size == 0) return;
#ifndef _WIN32
    if (size >= huge_page) {
        std::size_t mapped = 0;
        std::uint8_t* p = map_large(size, mapped);
        bytes_ = std::unique_ptr<std::uint8_t[], detail::ReleaseBuffer>(p, detail::ReleaseBuffer{mapped});
        return;
    }
#endif
    bytes_ = std::unique_ptr<std::uint8_t[], detail::ReleaseBuffer>(new std::uint8_t[size], detail::ReleaseBuffer{0});
}

void detail::ReleaseBuffer::operator()(std::uint8_t* p) const noexcept {
#ifndef _WIN32
    if (mapped != 0) {
        (void)sys::unmap_memory(p, mapped);
        return;
    }
#endif
    delete[] p;
}

ByteImage::ByteImage(ByteImage&& other) noexcept
    : bytes_(std::move(other.bytes_)), size_(std::exchange(other.size_, 0)) {}

ByteImage& ByteImage::operator=(ByteImage&& other) noexcept {
    bytes_ = std::move(other.bytes_);
    size_ = std::exchange(other.size_, 0);
    return *this;
}

}  // namespace ori
