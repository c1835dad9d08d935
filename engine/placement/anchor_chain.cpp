#include "anchor_chain.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "changes.h"
#include "key_index.h"

namespace ori {

namespace {

constexpr std::uint64_t anchor_keys = AnchorChain::anchor_len - 7;
// Each anchor is indexed by 32 of its keys (a text is sampled every 32 bytes), and a
// partial match is given up soon, so that data made to match in part costs little.
constexpr std::uint64_t anchor_index_keys = 32;
constexpr std::uint64_t anchor_budget = 1024;
// A segment is read a piece at a time.
constexpr std::uint64_t segment_piece = std::uint64_t{64} << 10;

bool mostly_one_byte(const std::uint8_t* window) {
    std::array<std::uint8_t, 256> counts{};
    std::uint64_t most = 0;
    for (std::uint64_t i = 0; i < AnchorChain::anchor_len; ++i) most = std::max<std::uint64_t>(most, ++counts[window[i]]);
    return 4 * most > 3 * AnchorChain::anchor_len;
}

}  // namespace

AnchorChain::AnchorChain(std::uint64_t len_pair) : len_(len_pair), index_(anchor_index_keys, anchor_budget) {}

void AnchorChain::sample_around(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& contexts,
                                PairSource& pair) {
    // Outward from each side of each context: every 64 bytes up to 2 KiB, then a quarter
    // further each time up to 64 KiB. With many contexts each gets fewer, the nearest kept.
    std::vector<std::uint64_t> distances;
    for (std::uint64_t d = 0; d <= 2048; d += 64) distances.push_back(d);
    for (std::uint64_t d = 2048 + 512; d <= reach; d += d / 4) distances.push_back(d);
    if (!contexts.empty()) {
        // Each side of each context gets its share, one at least: at most placement_max_ranges
        // contexts keep within max_anchors.
        const std::uint64_t share = max_anchors / (2 * contexts.size());
        distances.resize(std::min<std::size_t>(distances.size(), std::max<std::uint64_t>(share, 1)));
    }
    // At each point, windows 8 bytes apart are tried, away from the context, until one is
    // distinctive: neither fill nor a pattern that repeats within 16 bytes (distinct keys),
    // and not mostly one byte.
    constexpr std::uint64_t tries = 8, span = anchor_len + 8 * (tries - 1);
    std::array<std::uint8_t, span> bytes{};
    std::vector<std::pair<std::uint64_t, std::array<std::uint8_t, anchor_len>>> chosen;
    const auto take = [&](std::uint64_t from, bool leftwards) {
        pair.ori_bytes(from, bytes.data(), span);
        for (std::uint64_t t = 0; t < tries; ++t) {
            const std::uint64_t at = leftwards ? span - anchor_len - 8 * t : 8 * t;
            if (all_keys_distinct(bytes.data() + at, anchor_keys) && !mostly_one_byte(bytes.data() + at)) {
                chosen.emplace_back(from + at, std::array<std::uint8_t, anchor_len>{});
                std::memcpy(chosen.back().second.data(), bytes.data() + at, anchor_len);
                return;
            }
        }
    };
    for (const auto& [from, to] : contexts) {
        for (const std::uint64_t d : distances) {
            if (from >= d + span) take(from - d - span, true);  // ending by from - d
            if (to + d + span <= len_) take(to + d, false);     // starting from to + d
        }
        pair.meter().add(0);
    }
    std::sort(chosen.begin(), chosen.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    positions_.clear();
    samples_.clear();
    for (const auto& [at, sample] : chosen) {
        // Anchors that overlap an earlier one (the same one included) add nothing to the chain.
        if (!positions_.empty() && at < positions_.back() + anchor_len) continue;
        positions_.push_back(at);
        samples_.push_back(sample);
    }
}

void AnchorChain::build() {
    // Every sample has a run of distinct keys, so each is indexed, its id its number.
    for (const auto& s : samples_) index_.add(s.data(), anchor_len);
    index_.build();
    in_ori_.emplace(index_, len_, 2);  // only once or more matters
}

void AnchorChain::count_in_target(const ByteImage& target, StageMeter& meter) {
    in_target_.emplace(index_, target.size(), 2);
    in_target_->look_whole(target.data(), meter);
}

void AnchorChain::count_in_ori(const std::uint8_t* text, std::uint64_t text_base, std::uint64_t text_end,
                               std::uint64_t from, std::uint64_t to) {
    in_ori_->look(text, text_base, text_end, from, to);
}

void AnchorChain::finish_ori(PairSource& pair) {
    in_ori_->finish([&](std::uint64_t at, std::uint8_t* bytes, std::size_t n) {
        pair.ori_bytes(at, bytes, n);
        pair.meter().add(0);
    });
}

void AnchorChain::link() {
    using Seen = ContextCounter::Seen;
    std::vector<Link> found;
    for (std::uint32_t id = 0; id < index_.size(); ++id) {
        if (index_.alike(id) || in_ori_->seen(id) != Seen::once || in_target_->seen(id) != Seen::once) continue;
        if (in_ori_->at(id) != positions_[id]) continue;  // ORI read otherwise: the final check will say
        found.push_back(Link{positions_[id], in_target_->at(id)});
    }
    in_target_.reset();
    in_ori_.reset();
    chain_ = longest_ordered_chain(found);
    segment_ok_.assign(chain_.empty() ? 0 : chain_.size() - 1, std::nullopt);
}

bool AnchorChain::segment_agrees(std::size_t k, const ByteImage& target, PairSource& pair) {
    if (segment_ok_[k]) return *segment_ok_[k];
    const std::uint64_t from = chain_[k].ori, to = chain_[k + 1].ori + anchor_len;
    const std::int64_t shift = chain_[k].shift();
    std::vector<std::uint8_t> piece(static_cast<std::size_t>(std::min(segment_piece, to - from)));
    bool agrees = true;
    for (std::uint64_t at = from; at < to && agrees;) {
        const std::uint64_t n = std::min(segment_piece, to - at);
        pair.ori_bytes(at, piece.data(), static_cast<std::size_t>(n));
        agrees = std::memcmp(piece.data(),
                             target.data() + static_cast<std::uint64_t>(static_cast<std::int64_t>(at) + shift),
                             static_cast<std::size_t>(n)) == 0;
        pair.meter().add(n);
        at += n;
    }
    segment_ok_[k] = agrees;
    return agrees;
}

AnchorChain::Verdict AnchorChain::place(std::uint64_t from, std::uint64_t to, const ByteImage& target, PairSource& pair) {
    using Around = UnplacedRange::Around;
    Verdict v;
    // The last chain anchor that ends at or before `from`, and the first that starts at or
    // after `to`: data inside the context proves nothing beyond itself, so the stretch that
    // places it reaches past the context on both sides.
    const auto after_from = std::upper_bound(chain_.begin(), chain_.end(), from,
                                             [](std::uint64_t a, const Link& l) { return a < l.ori + anchor_len; });
    const auto reaching = std::lower_bound(chain_.begin(), chain_.end(), to,
                                           [](const Link& l, std::uint64_t a) { return l.ori < a; });
    if (after_from == chain_.begin() || reaching == chain_.end()) {
        v.why = Around::no_anchor;
        return v;
    }
    const auto first = static_cast<std::size_t>(after_from - chain_.begin()) - 1;
    const auto last = static_cast<std::size_t>(reaching - chain_.begin());
    const std::int64_t shift = chain_[first].shift();
    for (std::size_t k = first; k <= last; ++k) {
        if (chain_[k].shift() != shift) {
            v.why = Around::uneven;
            return v;
        }
    }
    // The segments cover [from, to): they hold it in TARGET too, byte for byte.
    for (std::size_t k = first; k < last; ++k) {
        if (!segment_agrees(k, target, pair)) {
            v.why = Around::differs;
            return v;
        }
    }
    v.shift = shift;
    v.first = first;
    v.last = last;
    return v;
}

AnchoredSpan AnchorChain::span(std::size_t first, std::size_t last) const {
    AnchoredSpan s;
    s.from = chain_[first].ori;
    s.to = chain_[last].ori + anchor_len;
    s.shift = chain_[first].shift();
    for (std::size_t k = first; k <= last; ++k) s.anchors.push_back(chain_[k].ori);
    return s;
}

}  // namespace ori
