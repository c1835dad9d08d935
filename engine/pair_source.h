#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "byte_image.h"
#include "content_digest.h"
#include "file_io.h"
#include "stage_meter.h"

namespace ori {

// MOD and ORI side by side, a buffer at a time in ascending order: only TARGET's copy is
// ever held whole. Images in memory and files take the same road.
//
// A pass that looks at several bytes at once (a key, a sample) must see the bytes on both
// sides of a buffer's edge exactly as anywhere else. So the ORI bytes just before each
// buffer stay readable in front of it: `ori[-1]` back to `ori[-ori_lookback]` (fewer only
// at the start of ORI), whatever the buffer size.
class PairSource {
public:
    static constexpr std::size_t ori_lookback = 64;

    explicit PairSource(std::size_t buffer_size) : buffer_size_(buffer_size == 0 ? 1 : buffer_size) {}
    virtual ~PairSource() = default;
    [[nodiscard]] std::size_t buffer_size() const { return buffer_size_; }
    // The next bytes of MOD and ORI: their count, 0 at the end. Valid until the next call.
    virtual std::size_t next(const std::uint8_t*& mod, const std::uint8_t*& ori) = 0;
    // The same for ORI alone, for passes that look at ORI only. One pass uses one or the other.
    virtual std::size_t next_ori(const std::uint8_t*& ori) = 0;
    // Back to the start: every pass after the first begins here.
    virtual void rewind() = 0;
    // `n` bytes from `addr`, wherever a pass stands; the next pass begins with a rewind.
    virtual void ori_bytes(std::uint64_t addr, std::uint8_t* out, std::size_t n) = 0;
    virtual void mod_bytes(std::uint64_t addr, std::uint8_t* out, std::size_t n) = 0;
    // The error for a pair that read differently the second time. `mod_changed` says which
    // file the changes prove changed, where they prove it.
    [[nodiscard]] virtual FileError changed(std::optional<bool> mod_changed) const = 0;
    // From the next pass from the start on, ORI's blocks are fingerprinted as read; every
    // later reading of them, by address or in a pass, must give the same bytes, or it is
    // ORI's "changed while being read". A search's verdict then rests on one ORI only, even
    // one changed and put back in between. Images in memory cannot change.
    virtual void keep_block_digests() {}

    // The meter the passes count the bytes they read into (see Watching). Other long loops
    // of the same stage add theirs to it.
    [[nodiscard]] StageMeter& meter() const { return *meter_; }

protected:
    void counted(std::size_t n) const {
        if (n != 0) meter_->add(n);
    }

    std::size_t buffer_size_;

private:
    friend class Watching;
    StageMeter idle_{no_progress(), Stage::comparing, 0};
    StageMeter* meter_ = &idle_;
};

// While it lives, the pair's passes count into `meter`; afterwards into none.
class Watching {
public:
    Watching(PairSource& pair, StageMeter& meter) : pair_(pair), before_(pair.meter_) { pair.meter_ = &meter; }
    Watching(const Watching&) = delete;
    Watching& operator=(const Watching&) = delete;
    ~Watching() { pair_.meter_ = before_; }

private:
    PairSource& pair_;
    StageMeter* before_;
};

// One pass over ORI: each buffer's keys go to keys(text, text_base, text_end, from, to)
// (see ContextCounter::look), keys that cross from the buffer before read in the bytes kept
// in front of it; then the buffer to bytes(ori, base, end).
template <class Keys, class Bytes>
void ori_keys_pass(PairSource& pair, Keys&& keys, Bytes&& bytes) {
    std::uint64_t base = 0, keys_from = 0;
    const std::uint8_t* o = nullptr;
    pair.rewind();
    while (const std::size_t n = pair.next_ori(o)) {
        const std::uint64_t end = base + n;
        if (end >= 8 && end - 7 > keys_from) {
            const std::uint64_t from = base - std::min<std::uint64_t>(base, PairSource::ori_lookback);
            keys(o - (base - from), from, end, keys_from, end - 7);
            keys_from = end - 7;
        }
        bytes(o, base, end);
        base = end;
    }
}

class ImagePair : public PairSource {
public:
    ImagePair(const ByteImage& mod, const ByteImage& ori, std::size_t buffer_size)
        : PairSource(buffer_size), mod_(mod), ori_(ori) {}
    std::size_t next(const std::uint8_t*& mod, const std::uint8_t*& ori) override;
    std::size_t next_ori(const std::uint8_t*& ori) override;
    void rewind() override { pos_ = 0; }
    void ori_bytes(std::uint64_t addr, std::uint8_t* out, std::size_t n) override;
    void mod_bytes(std::uint64_t addr, std::uint8_t* out, std::size_t n) override;
    [[nodiscard]] FileError changed(std::optional<bool> mod_changed) const override;

private:
    const ByteImage& mod_;
    const ByteImage& ori_;
    std::size_t pos_ = 0;
};

class FilePair : public PairSource {
public:
    FilePair(InputFile& mod, InputFile& ori, std::size_t buffer_size)
        : PairSource(buffer_size), mod_(mod), ori_(ori) {}
    std::size_t next(const std::uint8_t*& mod, const std::uint8_t*& ori) override;
    std::size_t next_ori(const std::uint8_t*& ori) override;
    void rewind() override;
    void ori_bytes(std::uint64_t addr, std::uint8_t* out, std::size_t n) override;
    void mod_bytes(std::uint64_t addr, std::uint8_t* out, std::size_t n) override;
    [[nodiscard]] FileError changed(std::optional<bool> mod_changed) const override;
    void keep_block_digests() override;

private:
    std::size_t read_next(bool with_mod);
    // The bytes [from, from + n) of ORI just read in a pass: fingerprinted, or checked.
    void digest_pass(const std::uint8_t* bytes, std::uint64_t from, std::size_t n);
    void check_block(std::uint64_t block, std::uint64_t digest) const;

    InputFile& mod_;
    InputFile& ori_;
    std::uint64_t pos_ = 0;
    std::size_t last_n_ = 0;  // bytes the last read put after the lookback area
    bool ends_checked_ = false;
    ByteImage mod_buffer_;
    ByteImage ori_buffer_;  // ori_lookback bytes of the buffers before, then the buffer

    enum class Blocks : std::uint8_t { off, wanted, recording, kept };
    Blocks blocks_ = Blocks::off;
    std::uint64_t block_size_ = 0;
    std::vector<std::uint64_t> block_digests_;
    ContentDigest block_now_;       // of the block a pass is in, from its start
    bool block_whole_ = false;      // ... read from its start in this pass
    std::vector<std::uint8_t> reread_;  // ORI's blocks from reread_from_, checked
    std::uint64_t reread_from_ = 0;
};

}  // namespace ori
