#include "content_digest.h"

#include <algorithm>
#include <cstring>

namespace ori {

namespace {

constexpr std::uint64_t prime = 0x9FB21C651E98DF25ULL;  // odd: multiplying by it loses nothing

std::uint64_t rotl(std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

constexpr std::uint64_t prime2 = 0xC2B2AE3D27D4EB4FULL;

// Each step is a bijection of the lane for a given word, and of the word for a given lane,
// so one changed word always leaves a changed lane behind.
inline std::uint64_t step(std::uint64_t lane, std::uint64_t word) { return rotl(lane + word * prime2, 31) * prime; }

std::uint64_t word_at(const std::uint8_t* p) {
    std::uint64_t w = 0;
    std::memcpy(&w, p, sizeof w);
    return w;
}

}  // namespace

// The whole blocks of a piece, the lanes kept in registers: four chains that run side by side.
std::size_t ContentDigest::blocks(const std::uint8_t* p, std::size_t n) {
    std::uint64_t a = lanes_[0], b = lanes_[1], c = lanes_[2], d = lanes_[3];
    std::size_t done = 0;
    for (; n - done >= 32; done += 32) {
        a = step(a, word_at(p + done));
        b = step(b, word_at(p + done + 8));
        c = step(c, word_at(p + done + 16));
        d = step(d, word_at(p + done + 24));
    }
    lanes_ = {a, b, c, d};
    return done;
}

void ContentDigest::add(const std::uint8_t* data, std::size_t n) {
    length_ += n;
    if (pending_n_ > 0) {
        const std::size_t take = std::min(n, pending_.size() - pending_n_);
        std::memcpy(pending_.data() + pending_n_, data, take);
        pending_n_ += take;
        data += take;
        n -= take;
        if (pending_n_ < pending_.size()) return;
        (void)blocks(pending_.data(), pending_.size());
        pending_n_ = 0;
    }
    const std::size_t whole = blocks(data, n);
    data += whole;
    n -= whole;
    std::memcpy(pending_.data(), data, n);
    pending_n_ = n;
}

std::uint64_t ContentDigest::value() const {
    // The tail, zero-padded, then the length: padding alone cannot make two streams agree.
    std::array<std::uint64_t, 4> lanes = lanes_;
    if (pending_n_ > 0) {
        std::array<std::uint8_t, 32> tail{};
        std::memcpy(tail.data(), pending_.data(), pending_n_);
        for (std::size_t i = 0; i < lanes.size(); ++i) lanes[i] = step(lanes[i], word_at(tail.data() + 8 * i));
    }
    std::uint64_t h = step(0, length_);
    for (const std::uint64_t lane : lanes) h = step(h, lane);
    return h;
}

}  // namespace ori
