#include "context_count.h"

namespace ori {

std::optional<std::uint32_t> ContextIndex::add(const std::uint8_t* bytes, std::uint64_t len, Asked asked) {
    // Any run will do to find it by: a long context is searched for one in its first
    // 4 KiB, and further only where those hold none.
    constexpr std::uint64_t first = 4096;
    KeyRun run = distinctive_run(bytes, std::min(len, first + 7), max_step);
    if (run.len < least_run_ && len > first + 7) run = distinctive_run(bytes, len, max_step);
    if (run.len < least_run_) return std::nullopt;
    contexts_.push_back(Context{bytes, len, run, asked});
    return static_cast<std::uint32_t>(contexts_.size() - 1);
}

void ContextIndex::build() {
    std::uint64_t step = index_keys_;
    for (const Context& c : contexts_) step = std::min(step, c.run.len);
    index_ = KeyIndex(step);
    index_.reserve(contexts_.size());
    for (std::uint32_t i = 0; i < contexts_.size(); ++i) index_.add(i, contexts_[i].bytes, contexts_[i].run.at);
    alike_.assign(contexts_.size(), false);
    index_.build(max_alike, alike_);
}

ContextCounter::ContextCounter(const ContextIndex& index, std::uint64_t text_len, std::uint32_t enough, bool all)
    : index_(index), text_len_(text_len), enough_(enough), states_(index.size()), pending_count_(index.size()) {
    for (std::uint32_t id = 0; id < index.size(); ++id) {
        State& s = states_[id];
        const bool once = index.contexts_[id].asked == ContextIndex::Asked::whether_once;
        s.enough = once ? std::min<std::uint32_t>(enough_, 2) : enough_;
        if (once && !all) {
            s.settled = true;  // never looked for (see ContextIndex::drop_keys)
            continue;
        }
        live_ += !index.alike(id);
    }
}

void ContextIndex::drop_keys(Asked asked) {
    std::vector<bool> dropped(contexts_.size());
    for (std::size_t id = 0; id < contexts_.size(); ++id) dropped[id] = contexts_[id].asked == asked;
    index_.drop(dropped);
}

void ContextCounter::defer(std::uint32_t id, std::uint64_t at) {
    State& s = states_[id];
    const std::uint64_t budget = index_.budget(index_.contexts_[id].len);
    if (s.cost + compare_end * (std::uint64_t{pending_count_[id]} + 1) > budget) {
        s.seen = Seen::too_common;
        settle(s);
        return;
    }
    ++pending_count_[id];
    pending_.push_back(Pending{id, at});
}

void ContextCounter::look(const std::uint8_t* text, std::uint64_t text_base, std::uint64_t text_end,
                          std::uint64_t from, std::uint64_t to) {
    if (live_ == 0 || from >= to) return;
    // Between stretches, not within one (the scan holds on to the keys it looks at), and
    // at most once a MiB of text, so that copying stays a small part of the work.
    if (retired_since_ > 0 && looked_since_ >= (std::uint64_t{1} << 20)) drop_retired();
    looked_since_ += to - from;
    if (keys().empty()) return;
    keys().scan(text, text_base, from, to, [&](const KeyIndex::Entry& e, std::uint64_t p) {
        if (p < e.at || states_[e.owner].settled) return;
        const std::uint64_t q = p - e.at;
        const std::uint64_t len = index_.contexts_[e.owner].len;
        if (q + len > text_len_) return;  // runs past the end: no occurrence
        if (q < text_base || q + len > text_end) {
            defer(e.owner, q);
            return;
        }
        const std::uint8_t* at = text + (q - text_base);
        compare(e.owner, q, [at](std::uint64_t offset, std::uint64_t) { return at + offset; });
    });
}

void ContextCounter::drop_retired() {
    std::vector<bool> retired(states_.size());
    for (std::size_t id = 0; id < states_.size(); ++id) retired[id] = states_[id].settled;
    own_ = keys().without(retired);
    retired_since_ = 0;
    looked_since_ = 0;
}

void ContextCounter::look_whole(const std::uint8_t* text, StageMeter& meter) {
    // Slices of 1 MiB: a stop is heard within a few milliseconds, whatever the data.
    constexpr std::uint64_t slice = std::uint64_t{1} << 20;
    if (text_len_ < 8) return;
    const std::uint64_t keys_end = text_len_ - 7;
    for (std::uint64_t at = 0; at < keys_end;) {
        const std::uint64_t end = std::min(keys_end, at + slice);
        look(text, 0, text_len_, at, end);
        meter.add(end - at);
        at = end;
    }
    // Held whole, nothing is left over to compare: the copy of the keys is done with.
    own_.reset();
}

}  // namespace ori
