#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ori {

// Fill: the bytes of a run of one repeated value at least this long (erased flash, zero
// padding). Fill agrees with any other fill of its value, so it proves nothing about where
// data lies: agreement is measured over the other bytes, the data.
inline constexpr std::uint64_t fill_run = 16;

// Splits ORI, streamed in ascending buffers, into data and fill. A byte's kind depends on
// the bytes up to fill_run - 1 either side, so each buffer settles its bytes up to that
// many before its end (all of them in the last buffer) and the rest wait for the next.
// The bytes before a buffer are read in front of it: at least 2 * (fill_run - 1) of them.
class FillSplit {
public:
    // From address `from` on; a byte before it counts as unknown, not as part of a run.
    explicit FillSplit(std::uint64_t from = 0) : floor_(from), done_(from) {}

    // Calls data(from, to) for each stretch of data among the bytes this buffer settles, in
    // ascending order. `text` holds the bytes of [base, end); `last`: none follow.
    template <class Data>
    void buffer(const std::uint8_t* text, std::uint64_t base, std::uint64_t end, bool last, Data&& data) {
        constexpr std::uint64_t reach = fill_run - 1;
        const std::uint64_t limit = last ? end : std::max(done_, end > reach ? end - reach : 0);
        if (limit <= done_) return;
        const auto byte = [&](std::uint64_t a) {
            return text[static_cast<std::ptrdiff_t>(a) - static_cast<std::ptrdiff_t>(base)];
        };
        // Runs are measured within [done_ - reach, end): a byte of a run of fill_run or
        // more has such a stretch of it within reach on one side or the other. Any
        // fill_run bytes of one value hold an aligned 8-byte word of it, so only words are
        // tried, and a uniform one is followed out to the ends of its run.
        const std::uint64_t lo = std::max(floor_, done_ > reach ? done_ - reach : 0);
        std::uint64_t data_from = done_;  // the data not yet handed on starts here
        for (std::uint64_t w = (lo + 7) / 8 * 8; w + 8 <= end && data_from < limit;) {
            std::uint64_t word;
            std::memcpy(&word, text + (static_cast<std::ptrdiff_t>(w) - static_cast<std::ptrdiff_t>(base)), 8);
            if (word != (word & 0xFF) * 0x0101010101010101ULL) {
                w += 8;
                continue;
            }
            // Out to the ends of the run: eight bytes at a time, then one.
            const std::uint8_t v = byte(w);
            const auto same8 = [&](std::uint64_t at) {
                std::uint64_t x;
                std::memcpy(&x, text + (static_cast<std::ptrdiff_t>(at) - static_cast<std::ptrdiff_t>(base)), 8);
                return x == word;
            };
            std::uint64_t s = w, e = w + 8;
            while (s >= lo + 8 && same8(s - 8)) s -= 8;
            while (s > lo && byte(s - 1) == v) --s;
            while (e + 8 <= end && same8(e)) e += 8;
            while (e < end && byte(e) == v) ++e;
            if (e - s >= fill_run) {
                const std::uint64_t from = std::max(s, done_), to = std::min(e, limit);
                if (from < to) {
                    if (data_from < from) data(data_from, from);
                    data_from = std::max(data_from, to);
                }
            }
            w = (e + 7) / 8 * 8;
        }
        if (data_from < limit) data(data_from, limit);
        done_ = limit;
    }

private:
    std::uint64_t floor_;
    std::uint64_t done_;
};

}  // namespace ori
