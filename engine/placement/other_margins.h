#pragma once

#include <cstdint>
#include <optional>

#include "byte_image.h"
#include "context_count.h"
#include "stage_meter.h"

namespace ori {

// The ORI bytes around a changed range at the margins its context was not taken at. Its
// own context may be repeated in ORI (a cell of a repeated map) while the bytes a little
// further out occur there once; or it was taken wider because the narrower bytes are
// mostly one byte (next to erased flash), which TARGET may hold elsewhere too. Found once
// in ORI and more often in TARGET, either is a copy ORI does not explain, which no proof
// can tell from the one meant. Counted apart from the contexts, so that these copies of the
// same bytes do not make the contexts look alike, and searched by runs of keys however
// short, as padding-like bytes have few.
class OtherMargins {
public:
    // Adds ORI's `bytes[0, len)`, which the caller keeps: its id, or nothing when it has no
    // key to search by (one byte throughout).
    std::optional<std::uint32_t> add(const std::uint8_t* bytes, std::uint64_t len) { return index_.add(bytes, len); }
    [[nodiscard]] bool empty() const { return index_.size() == 0; }

    // Once every one is added: each counted in TARGET.
    void count_in_target(const ByteImage& target, StageMeter& meter);
    // ORI, a stretch at a time, in the pass that counts the contexts, then finish_ori().
    void look_in_ori(const std::uint8_t* text, std::uint64_t text_base, std::uint64_t text_end, std::uint64_t from,
                     std::uint64_t to) {
        if (in_ori_) in_ori_->look(text, text_base, text_end, from, to);
    }
    void start_ori(std::uint64_t ori_len) {
        if (!empty()) in_ori_.emplace(index_, ori_len);
    }
    template <class Reread>
    void finish_ori(Reread&& reread) {
        if (in_ori_) in_ori_->finish(reread);
    }

    // Whether `id`, counted in both, occurs in TARGET more often than in ORI: once in ORI and
    // more often in TARGET, or repeated in ORI and countably more often in TARGET. Nothing is
    // said of bytes too alike others to search. `ori_changed` is true when ORI no longer holds
    // them (their own occurrence is gone).
    [[nodiscard]] bool copied(std::uint32_t id, bool& ori_changed) const;

private:
    ContextIndex index_{ContextIndex::max_step, std::uint64_t{64} << 10, 1};
    std::optional<ContextCounter> in_target_, in_ori_;
};

}  // namespace ori
