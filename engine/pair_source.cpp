#include "pair_source.h"

#include <algorithm>
#include <bit>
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
    if (blocks_ == Blocks::recording || blocks_ == Blocks::kept) digest_pass(ori_buffer_.data() + ori_lookback, pos_, n);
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
    if (blocks_ == Blocks::wanted) {
        blocks_ = Blocks::recording;
        // Up to half a million blocks: 4 KiB each, larger only past 2 GiB.
        block_size_ = std::max<std::uint64_t>(4096, std::bit_ceil(ori_.size() / (std::uint64_t{1} << 19) + 1));
        block_digests_.clear();
        reread_.clear();
        block_digests_.reserve(static_cast<std::size_t>(ori_.size() / block_size_ + 1));
    } else if (blocks_ == Blocks::recording) {
        blocks_ = Blocks::wanted;  // a pass given up before its end: the next one records
        rewind();
        return;
    }
    block_now_ = ContentDigest();
    block_whole_ = true;
    pos_ = 0;
    last_n_ = 0;
    ends_checked_ = false;
}

void FilePair::ori_bytes(std::uint64_t addr, std::uint8_t* out, std::size_t n) {
    if (blocks_ != Blocks::kept || n == 0) {
        ori_.seek(addr);
        ori_.read(out, n);
        return;
    }
    // Served from the blocks checked last where they hold them: the search reads by address
    // near where it read before.
    if (addr >= reread_from_ && addr + n <= reread_from_ + reread_.size()) {
        std::memcpy(out, reread_.data() + (addr - reread_from_), n);
        return;
    }
    // The whole blocks that hold them, each checked against its fingerprint.
    const std::uint64_t first = addr / block_size_, last = (addr + n - 1) / block_size_;
    const std::uint64_t from = first * block_size_, to = std::min(ori_.size(), (last + 1) * block_size_);
    reread_.resize(static_cast<std::size_t>(to - from));
    reread_from_ = from;
    ori_.seek(from);
    ori_.read(reread_.data(), reread_.size());
    for (std::uint64_t b = first; b <= last; ++b) {
        ContentDigest d;
        const std::uint64_t at = b * block_size_ - from;
        d.add(reread_.data() + at, static_cast<std::size_t>(std::min<std::uint64_t>(block_size_, reread_.size() - at)));
        if (block_digests_.size() <= b || block_digests_[b] != d.value()) {
            reread_.clear();
            check_block(b, d.value());
        }
    }
    std::memcpy(out, reread_.data() + (addr - from), n);
}

void FilePair::keep_block_digests() {
    if (blocks_ == Blocks::off) blocks_ = Blocks::wanted;
}

void FilePair::check_block(std::uint64_t block, std::uint64_t digest) const {
    if (block >= block_digests_.size() || block_digests_[block] != digest)
        throw ori_.fail("file changed while being read: a second reading gave other bytes");
}

void FilePair::digest_pass(const std::uint8_t* bytes, std::uint64_t from, std::size_t n) {
    for (std::size_t done = 0; done < n;) {
        const std::uint64_t at = from + done;
        const std::uint64_t block_end = std::min(ori_.size(), (at / block_size_ + 1) * block_size_);
        const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(n - done, block_end - at));
        if (block_whole_) block_now_.add(bytes + done, take);
        done += take;
        if (from + done == block_end) {
            if (block_whole_) {
                const std::uint64_t block = (block_end - 1) / block_size_;
                if (blocks_ == Blocks::recording) {
                    block_digests_.push_back(block_now_.value());
                } else {
                    check_block(block, block_now_.value());
                }
            }
            block_now_ = ContentDigest();
            block_whole_ = true;
        }
    }
    if (blocks_ == Blocks::recording && from + n == ori_.size()) blocks_ = Blocks::kept;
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
