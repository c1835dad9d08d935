#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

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
        // more has such a stretch of it within reach on one side or the other.
        std::uint64_t s = done_ > reach ? done_ - reach : 0;
        std::uint64_t open_from = 0;
        bool open = false;
        while (s < limit) {
            std::uint64_t e = s + 1;
            const std::uint8_t v = byte(s);
            while (e < end && byte(e) == v) ++e;
            const std::uint64_t from = std::max(s, done_), to = std::min(e, limit);
            if (from < to) {
                if (e - s < fill_run) {
                    if (!open) open_from = from;
                    open = true;
                } else if (open) {
                    data(open_from, from);
                    open = false;
                }
            }
            s = e;
        }
        if (open) data(open_from, limit);
        done_ = limit;
    }

private:
    std::uint64_t done_ = 0;
};

}  // namespace ori
