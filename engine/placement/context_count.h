#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "key_index.h"
#include "stage_meter.h"

namespace ori {

// The ORI bytes around a changed place (a context) prove where that place lies in another
// file only when they occur there exactly once. This finds, for many contexts in one pass
// over a text, whether each occurs there not at all, once (and where) or more often.
//
// The rules, the same for every search that uses them:
//  - a context is searched by a run of distinct 8-byte keys, none one repeated byte, at
//    least `min_run` long; one without such a run has nothing distinctive (padding);
//  - contexts that share a key with more than `max_alike` others are alike (a repeated
//    table) and are not searched: none of them can be told from the others;
//  - every occurrence is compared byte for byte, and the bytes compared for one context are
//    bounded (`budget`): a context whose keys keep matching where the context does not is
//    `too_common`, however the text continues. So the work is bounded whatever the data.
class ContextIndex {
public:
    static constexpr std::uint64_t min_run = 16;
    static constexpr std::uint64_t max_step = 32;
    static constexpr std::size_t max_alike = 8;

    // Each context is indexed by at most `index_keys` of its keys, and a text sampled that
    // often: fewer keys take less memory for many short contexts, and more time to scan.
    // `least_budget`: see budget().
    // `least_run`: the shortest run of keys a context is searched by (below min_run only
    // where padding-like contexts must be counted too, at the cost of a denser scan).
    explicit ContextIndex(std::uint64_t index_keys = max_step, std::uint64_t least_budget = std::uint64_t{64} << 10,
                          std::uint64_t least_run = min_run)
        : index_keys_(index_keys), least_budget_(least_budget), least_run_(least_run) {}

    // What is asked of a context in TARGET: how often it occurs (and, where counted, in ORI
    // too), or only whether it occurs once and where, which a second occurrence settles
    // (it is then not counted in ORI at all).
    enum class Asked : std::uint8_t { how_often, whether_once };

    // Adds `bytes[0, len)`, which the caller keeps, as the next context: its id (ids count
    // from 0). Nothing, adding nothing, when it has no run of keys to search by.
    std::optional<std::uint32_t> add(const std::uint8_t* bytes, std::uint64_t len, Asked asked = Asked::how_often);
    // Sorts the keys once every context is added.
    void build();
    // Drops the keys of the contexts asked `asked`, once no text is to be searched for them
    // any more: a counter that leaves them out then scans without meeting them.
    void drop_keys(Asked asked);

    [[nodiscard]] std::size_t size() const { return contexts_.size(); }
    [[nodiscard]] bool alike(std::uint32_t id) const { return alike_[id]; }

    // The bytes compared for one context before it counts as too common: room for its
    // own occurrences and many partial matches, but a bound whatever the text.
    [[nodiscard]] std::uint64_t budget(std::uint64_t len) const { return std::max(least_budget_, 4 * len); }

private:
    friend class ContextCounter;
    struct Context {
        const std::uint8_t* bytes;
        std::uint64_t len;
        KeyRun run;
        Asked asked;
    };
    std::vector<Context> contexts_;
    std::vector<bool> alike_;
    std::uint64_t index_keys_;
    std::uint64_t least_budget_;
    std::uint64_t least_run_;
    KeyIndex index_{max_step};
};

// Counts the contexts of an index in one text, seen a stretch at a time in ascending order.
class ContextCounter {
public:
    enum class Seen : std::uint8_t { none, once, twice, too_common };

    // A context stops being compared once found `enough` times: where all that matters is
    // whether it occurs once (the map's samples, the anchors), two; a repetitive text then
    // costs no more than one with few copies.
    // With `all` false the contexts asked only whether they occur once are left out: a text
    // where only the others are counted (their keys best dropped from the index first).
    ContextCounter(const ContextIndex& index, std::uint64_t text_len, std::uint32_t enough = max_times,
                   bool all = true);

    // The keys that start in [from, to). `text` holds the bytes of [text_base, text_end),
    // and to + 7 <= text_end. Occurrences that do not lie wholly inside it are compared
    // by finish().
    void look(const std::uint8_t* text, std::uint64_t text_base, std::uint64_t text_end, std::uint64_t from,
              std::uint64_t to);
    // A text held whole: look() over it in slices, each added to `meter`.
    void look_whole(const std::uint8_t* text, StageMeter& meter);
    // Compares the occurrences left over, reading their bytes with reread(addr, out, n)
    // a piece at a time, as far as each comparison needs them.
    template <class Reread>
    void finish(Reread&& reread) {
        own_.reset();  // the text is seen: only the counts are kept
        std::vector<std::uint8_t> piece(compare_piece);
        for (const Pending& p : pending_) {
            compare(p.id, p.at, [&](std::uint64_t offset, std::uint64_t n) {
                reread(p.at + offset, piece.data(), static_cast<std::size_t>(n));
                return static_cast<const std::uint8_t*>(piece.data());
            });
        }
        pending_ = {};
    }

    [[nodiscard]] Seen seen(std::uint32_t id) const { return states_[id].seen; }
    // How often it occurs, up to `max_times`: meaningful unless too common.
    static constexpr std::uint32_t max_times = 255;
    [[nodiscard]] std::uint32_t times(std::uint32_t id) const { return states_[id].times; }
    // Where the context occurs, when it occurs once.
    [[nodiscard]] std::uint64_t at(std::uint32_t id) const { return states_[id].at; }

private:
    struct State {
        Seen seen = Seen::none;
        bool settled = false;  // found `enough` times, or too common: no longer compared
        std::uint64_t at = 0;
        std::uint64_t cost = 0;
        std::uint32_t times = 0;
        std::uint32_t enough = max_times;  // found this many times it is settled
    };
    struct Pending {
        std::uint32_t id;
        std::uint64_t at;
    };
    // Bytes of an occurrence are looked at the far end first, then from the start in
    // pieces: most that differ are told apart at once, and a reread fetches no more.
    static constexpr std::uint64_t compare_end = 16;
    static constexpr std::uint64_t compare_piece = 256;

    // Compares context `id` with the bytes at `at`, which fetch(offset, n) gives.
    template <class Fetch>
    void compare(std::uint32_t id, std::uint64_t at, Fetch&& fetch) {
        State& s = states_[id];
        if (s.settled) return;
        const ContextIndex::Context& c = index_.contexts_[id];
        const std::uint64_t budget = index_.budget(c.len);
        bool equal = true;
        const auto look = [&](std::uint64_t offset, std::uint64_t n) {
            s.cost += n;
            equal = std::memcmp(fetch(offset, n), c.bytes + offset, static_cast<std::size_t>(n)) == 0;
            return equal;
        };
        const std::uint64_t tail = std::min(compare_end, c.len);
        if (look(c.len - tail, tail)) {
            for (std::uint64_t o = 0; o < c.len - tail && look(o, std::min(compare_piece, c.len - tail - o));
                 o += compare_piece) {
            }
        }
        if (equal) {
            s.seen = s.seen == Seen::none ? Seen::once : Seen::twice;
            if (s.seen == Seen::once) s.at = at;
            if (s.times < max_times) ++s.times;
            if (s.times >= s.enough) {
                settle(s);
                return;
            }
        }
        if (s.cost > budget) {
            s.seen = Seen::too_common;
            settle(s);
        }
    }
    void settle(State& s) {
        s.settled = true;
        --live_;
        ++retired_since_;
    }
    // The keys to look at: the index's own, or a copy without those of retired contexts,
    // whose keys would otherwise keep matching all over a repetitive text.
    [[nodiscard]] const KeyIndex& keys() const { return own_ ? *own_ : index_.index_; }
    void drop_retired();
    // An occurrence to compare later. Every comparison looks at compare_end bytes at
    // least, so one that cannot stay within the budget is too common at once.
    void defer(std::uint32_t id, std::uint64_t at);

    const ContextIndex& index_;
    std::uint64_t text_len_;
    std::uint32_t enough_;
    std::vector<State> states_;
    std::vector<Pending> pending_;
    std::vector<std::uint32_t> pending_count_;
    std::size_t live_ = 0;  // contexts still searched: when none is left, the text need not be
    std::size_t retired_since_ = 0;     // ... retired since the keys were last copied
    std::uint64_t looked_since_ = 0;    // text looked at since then
    std::optional<KeyIndex> own_;
};

}  // namespace ori
