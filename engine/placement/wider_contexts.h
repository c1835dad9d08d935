#pragma once

#include <cstdint>
#include <optional>

#include "byte_image.h"
#include "context_count.h"
#include "stage_meter.h"

namespace ori {

// A range's own context may be repeated in ORI (a cell of a repeated map) while the ORI
// bytes a little further out occur there once. TARGET holding those wider bytes more often
// than ORI is then a copy ORI does not explain, which no proof can tell from the one meant.
// Counted apart from the contexts themselves, so that these longer copies of the same bytes
// do not make the contexts look alike, and only when some context is repeated in TARGET.
class WiderContexts {
public:
    // Adds ORI's `bytes[0, len)`, which the caller keeps: its id, or nothing when it has no
    // run of keys to search by.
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
    // said of wider bytes too alike to search. `ori_changed` is true when ORI no longer holds
    // them (their own occurrence is gone).
    [[nodiscard]] bool copied(std::uint32_t id, bool& ori_changed) const;

private:
    ContextIndex index_;
    std::optional<ContextCounter> in_target_, in_ori_;
};

}  // namespace ori
