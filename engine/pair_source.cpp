#include "pair_source.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace ori {

std::size_t ImagePair::next(const std::uint8_t*& mod, const std::uint8_t*& ori) {
    const std::size_t n = std::min(buffer_size_, mod_.size() - pos_);
    mod = mod_.data() + pos_;
    ori = ori_.data() + pos_;
    pos_ += n;
    counted(n);
    return n;
}

std::size_t ImagePair::next_ori(const std::uint8_t*& ori) {
    const std::uint8_t* unused = nullptr;
    return next(unused, ori);
}

void ImagePair::ori_bytes(std::uint64_t addr, std::uint8_t* out, std::size_t n) {
    std::memcpy(out, ori_.data() + addr, n);
}

void ImagePair::mod_bytes(std::uint64_t addr, std::uint8_t* out, std::size_t n) {
    std::memcpy(out, mod_.data() + addr, n);
}

FileError ImagePair::changed(std::optional<bool>) const {
    // Images in memory are const: reading them twice cannot differ.
    return FileError(FileError::Operation::read, "MOD/ORI", "changed in memory while being compared");
}

std::size_t FilePair::read_next(bool with_mod) {
    if (ori_buffer_.empty()) {
        // Byte images: large ones are mapped for huge pages, so filling them costs few faults.
        mod_buffer_ = ByteImage(buffer_size_);
        ori_buffer_ = ByteImage(ori_lookback + buffer_size_);
    }
    // The last ori_lookback bytes read so far move in front of the buffer. A buffer shorter
    // than the lookback keeps part of the one before: the areas overlap.
    const std::uint64_t keep = std::min<std::uint64_t>(ori_lookback, pos_);
    std::memmove(ori_buffer_.data() + ori_lookback - keep, ori_buffer_.data() + ori_lookback + last_n_ - keep, keep);
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_size_, ori_.size() - pos_));
    if (with_mod) mod_.read(mod_buffer_.data(), n);
    ori_.read(ori_buffer_.data() + ori_lookback, n);
    pos_ += n;
    last_n_ = n;
    if (pos_ == ori_.size() && !ends_checked_) {
        // More bytes than the size taken at the start: the file is still being written.
        if (with_mod) mod_.expect_end();
        ori_.expect_end();
        ends_checked_ = true;
    }
    counted(n);
    return n;
}

std::size_t FilePair::next(const std::uint8_t*& mod, const std::uint8_t*& ori) {
    const std::size_t n = read_next(true);
    mod = mod_buffer_.data();
    ori = ori_buffer_.data() + ori_lookback;
    return n;
}

std::size_t FilePair::next_ori(const std::uint8_t*& ori) {
    const std::size_t n = read_next(false);
    ori = ori_buffer_.data() + ori_lookback;
    return n;
}

void FilePair::rewind() {
    mod_.seek(0);
    ori_.seek(0);
    pos_ = 0;
    last_n_ = 0;
    ends_checked_ = false;
}

void FilePair::ori_bytes(std::uint64_t addr, std::uint8_t* out, std::size_t n) {
    ori_.seek(addr);
    ori_.read(out, n);
}

void FilePair::mod_bytes(std::uint64_t addr, std::uint8_t* out, std::size_t n) {
    mod_.seek(addr);
    mod_.read(out, n);
}

FileError FilePair::changed(std::optional<bool> mod_changed) const {
    const std::string reason = "file changed while being read: a second reading gave other changes";
    if (mod_changed) return (*mod_changed ? mod_ : ori_).fail(reason);
    // The changes alone cannot tell; the file system's record of a write can.
    const bool mod_touched = mod_.changed_since_open(), ori_touched = ori_.changed_since_open();
    if (mod_touched != ori_touched) return (mod_touched ? mod_ : ori_).fail(reason);
    return mod_.fail("MOD or ORI changed while being read: a second reading gave other changes");
}

}  // namespace ori
