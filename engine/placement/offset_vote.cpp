#include "offset_vote.h"

#include <algorithm>
#include <cstring>

#include "changes.h"
#include "key_index.h"
#include "pair_source.h"

namespace ori {

namespace {

// ORI is sampled about this many times; a sample is a window of distinct keys.
constexpr std::uint64_t sampling_points = 256;
constexpr std::uint64_t sample_keys = 32;
constexpr std::uint64_t sample_len = sample_keys + 7;
// Evidence beyond these is too much to weigh: no offset is proven.
constexpr std::size_t max_votes = std::size_t{1} << 20;
constexpr std::size_t max_candidates = 128;
// Compared a slice at a time, so that counting stops soon and a stop is heard.
constexpr std::uint64_t compare_slice = std::uint64_t{64} << 10;

__extension__ using wide = unsigned __int128;

}  // namespace

OffsetVote::OffsetVote(std::uint64_t len_pair, std::uint64_t len_tgt, std::optional<std::int64_t> verified)
    : len_(len_pair), len_tgt_(len_tgt), spacing_(std::max<std::uint64_t>(4096, len_pair / sampling_points)) {
    if (verified) {
        Verified v;
        v.offset = *verified;
        const std::int64_t first = std::max<std::int64_t>(0, -v.offset);
        const std::int64_t end =
            std::min<std::int64_t>(static_cast<std::int64_t>(len_), static_cast<std::int64_t>(len_tgt_) - v.offset);
        v.lo = static_cast<std::uint64_t>(first);
        v.hi = end > first ? static_cast<std::uint64_t>(end) : v.lo;
        verified_ = v;
    }
}

std::uint64_t OffsetVote::min_overlap() const { return std::max<std::uint64_t>(1, std::min(len_, len_tgt_) / 2); }

void OffsetVote::count(const std::uint8_t* ori, std::uint64_t base, std::uint64_t lo, std::uint64_t hi,
                       std::int64_t offset, const ByteImage& target, std::uint64_t& disagree, bool& clearly_worse,
                       StageMeter* meter) const {
    for (std::uint64_t a = lo; a < hi && !clearly_worse;) {
        const std::uint64_t n = std::min(compare_slice, hi - a);
        disagree += count_differing(ori + (a - base), target.data() + (static_cast<std::int64_t>(a) + offset), n);
        // Past 3 % of all of ORI it is past 3 % of its own overlap's data: clearly worse
        // than any offset that could be proven.
        clearly_worse = wide{disagree} * 100 > wide{len_} * 3;
        a += n;
        if (meter != nullptr) meter->add(0);
    }
}

void OffsetVote::measure(const std::uint8_t* ori, std::uint64_t base, std::uint64_t end, const ByteImage& target) {
    if (!verified_) return;
    Verified& v = *verified_;
    v.fill.buffer(ori, base, end, end == len_, [&](std::uint64_t from, std::uint64_t to) {
        const std::uint64_t lo = std::max(from, v.lo), hi = std::min(to, v.hi);
        if (lo < hi) v.data += hi - lo;
    });
    count(ori, base, std::max(base, v.lo), std::min(end, v.hi), v.offset, target, v.disagree, v.clearly_worse, nullptr);
}

void OffsetVote::sample(const std::uint8_t* ori, std::uint64_t base, std::uint64_t end) {
    // At each sampling point, windows 64 bytes apart are tried until one has distinct keys
    // (flash images are half padding). A window is tried once all its bytes are read,
    // whichever buffer they came in.
    while (point_ < len_) {
        const std::uint64_t at = point_ + 64 * tries_;
        if (tries_ == 64 || at >= point_ + spacing_ || at + sample_len > len_) {
            point_ += spacing_;
            tries_ = 0;
            continue;
        }
        if (at + sample_len > end) return;  // the rest of the window comes with the next buffer
        const std::uint8_t* window = ori + (static_cast<std::ptrdiff_t>(at) - static_cast<std::ptrdiff_t>(base));
        if (all_keys_distinct(window, sample_keys)) {
            Sample s{at, {}};
            std::memcpy(s.bytes.data(), window, sample_len);
            samples_.push_back(s);
            point_ += spacing_;
            tries_ = 0;
        } else {
            ++tries_;
        }
    }
}

void OffsetVote::vote(const ByteImage& target, StageMeter& meter) {
    if (samples_.empty() || len_tgt_ < sample_len) return;
    // Every occurrence of every sample votes: no key is dropped for being shared.
    KeyIndex index(sample_keys);
    index.reserve(samples_.size());
    for (std::uint32_t i = 0; i < samples_.size(); ++i) index.add(i, samples_[i].bytes.data(), 0);
    std::vector<bool> unused(samples_.size());
    index.build(samples_.size(), unused);

    std::vector<std::int64_t> votes;
    const std::uint8_t* t = target.data();
    const std::uint64_t keys_end = len_tgt_ - 7;
    for (std::uint64_t from = 0; from < keys_end && !too_much_;) {
        const std::uint64_t to = std::min(keys_end, from + (std::uint64_t{1} << 20));
        index.scan(t, 0, from, to, [&](const KeyIndex::Entry& e, std::uint64_t p) {
            if (too_much_ || p < e.at) return;
            const std::uint64_t q = p - e.at;
            const Sample& s = samples_[e.owner];
            if (q + sample_len > len_tgt_ || std::memcmp(t + q, s.bytes.data(), sample_len) != 0) return;
            if (votes.size() == max_votes) {
                too_much_ = true;
                return;
            }
            votes.push_back(static_cast<std::int64_t>(q) - static_cast<std::int64_t>(s.pos));
        });
        meter.add(to - from);
        from = to;
    }
    if (too_much_) return;

    std::sort(votes.begin(), votes.end());
    for (auto lo = votes.begin(); lo != votes.end();) {
        const auto hi = std::upper_bound(lo, votes.end(), *lo);
        Candidate c;
        c.offset = *lo;
        c.votes = static_cast<std::uint64_t>(hi - lo);
        const std::int64_t first = std::max<std::int64_t>(0, -c.offset);
        const std::int64_t end =
            std::min<std::int64_t>(static_cast<std::int64_t>(len_), static_cast<std::int64_t>(len_tgt_) - c.offset);
        c.lo = static_cast<std::uint64_t>(first);
        c.hi = end > first ? static_cast<std::uint64_t>(end) : c.lo;
        candidates_.push_back(c);
        lo = hi;
    }
    if (candidates_.size() > max_candidates) {
        too_much_ = true;
        candidates_.clear();
        return;
    }
    std::stable_sort(candidates_.begin(), candidates_.end(),
                     [](const Candidate& a, const Candidate& b) { return a.votes > b.votes; });
    // Others may wait only where the verified offset, measured already, can lie best: it
    // is a candidate, and the verdict would weigh it.
    const Verified* v = verified_ ? &*verified_ : nullptr;
    if (v == nullptr || v->clearly_worse || v->hi - v->lo < min_overlap() || v->data == 0) return;
    for (std::size_t i = 0; i < candidates_.size(); ++i) {
        if (candidates_[i].offset == v->offset) verified_at_ = i;
    }
}

bool OffsetVote::wants_comparing(std::optional<std::int64_t> tried) const {
    return std::any_of(candidates_.begin(), candidates_.end(), [&](const Candidate& c) { return c.offset != tried; });
}

void OffsetVote::compare(const std::uint8_t* ori, std::uint64_t base, std::uint64_t end, const ByteImage& target,
                         StageMeter& meter) {
    if (candidates_.empty()) return;
    // ORI's data bytes in each overlap: what an offset must be proven over.
    compare_fill_.buffer(ori, base, end, end == len_, [&](std::uint64_t from, std::uint64_t to) {
        data_total_ += to - from;
        for (Candidate& c : candidates_) {
            const std::uint64_t lo = std::max(from, c.lo), hi = std::min(to, c.hi);
            if (lo < hi) c.data += hi - lo;
        }
    });
    // Every byte that differs counts against an offset, data or fill: fill that agrees proves
    // nothing, but TARGET holding something else where ORI is blank is a difference all the same.
    for (std::size_t i = 0; i < candidates_.size(); ++i) {
        Candidate& c = candidates_[i];
        const std::uint64_t lo = std::max(base, c.lo), hi = std::min(end, c.hi);
        if (c.clearly_worse || c.waiting || lo >= hi) continue;
        // Its share of disagreeing bytes already above the verified offset's, whatever data
        // its overlap holds: it cannot lie best.
        if (verified_at_ && i != *verified_at_ &&
            wide{c.disagree} * verified_->data > wide{verified_->disagree} * (c.hi - c.lo)) {
            c.waiting = true;
            c.resume = lo;
            continue;
        }
        count(ori, base, lo, hi, c.offset, target, c.disagree, c.clearly_worse, &meter);
    }
}

const OffsetVote::Candidate* OffsetVote::best() const {
    // rate(a) < rate(b), as fractions disagree / data.
    const auto lower = [](const Candidate& a, const Candidate& b) {
        return wide{a.disagree} * b.data < wide{b.disagree} * a.data;
    };
    const Candidate* best = nullptr;
    for (const Candidate& c : candidates_) {
        if (c.waiting || c.clearly_worse || c.hi - c.lo < min_overlap() || c.data == 0) continue;
        if (best == nullptr || lower(c, *best)) best = &c;
    }
    return best;
}

void OffsetVote::finish(PairSource& pair, const ByteImage& target) {
    if (!verified_at_) return;  // then none waited
    // The waiting ones lie worse than the verified offset: it lies best unless one of the
    // others lies better still.
    if (best() == &candidates_[*verified_at_]) {
        verified_best_ = true;
        return;
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(compare_slice));
    for (Candidate& c : candidates_) {
        if (!c.waiting) continue;
        for (std::uint64_t a = c.resume; a < c.hi && !c.clearly_worse;) {
            const std::uint64_t n = std::min(compare_slice, c.hi - a);
            pair.ori_bytes(a, bytes.data(), static_cast<std::size_t>(n));
            count(bytes.data(), a, a, a + n, c.offset, target, c.disagree, c.clearly_worse, &pair.meter());
            a += n;
        }
        c.waiting = false;
        ++compared_late_;
    }
}

OffsetVote::Verdict OffsetVote::decide() const {
    Verdict v;
    if (too_much_) {
        v.doubt = OffsetDoubt{OffsetDoubt::Why::too_much, 0, 0, 0, 0};
        return v;
    }
    // The verified offset lies best: whatever the verdict, it would be about that offset.
    if (verified_best_) return v;
    const std::uint64_t need = std::max<std::uint64_t>(1, std::min(min_data, data_total_));
    const Candidate* best = this->best();
    if (best == nullptr) return v;
    const auto doubt = [&](OffsetDoubt::Why why, std::int64_t rival = 0) {
        v.doubt = OffsetDoubt{why, best->offset, rival, best->data, best->disagree, 0};
        return v;
    };
    if (best->data < need) return doubt(OffsetDoubt::Why::little_data);
    if (wide{best->disagree} * 100 > best->data) {
        // Said only where it came close: a stray vote's offset is no news.
        if (wide{best->disagree} * 10 <= best->data) return doubt(OffsetDoubt::Why::weak);
        return v;
    }
    // Every other candidate with enough data to judge must agree clearly less: its share
    // of disagreeing bytes at least twice the best's and one point more.
    for (const Candidate& c : candidates_) {
        if (&c == best || c.clearly_worse || c.data < need) continue;
        const wide lhs = wide{c.disagree} * best->data * 100;
        const wide rhs = (wide{best->disagree} * 200 + best->data) * c.data;
        if (lhs < rhs) return doubt(OffsetDoubt::Why::rival, c.offset);
    }
    v.offset = best->offset;
    return v;
}

std::vector<OffsetVote::Weighed> OffsetVote::weighed() const {
    std::vector<Weighed> w;
    for (const Candidate& c : candidates_) w.push_back(Weighed{c.offset, c.data, c.disagree, c.clearly_worse});
    return w;
}

std::vector<std::int64_t> OffsetVote::offsets() const {
    std::vector<std::int64_t> offsets;
    for (const Candidate& c : candidates_) offsets.push_back(c.offset);
    return offsets;
}

}  // namespace ori
