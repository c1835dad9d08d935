#include "ori_map.h"

#include <algorithm>
#include <cstring>

#include "key_index.h"

namespace ori {

namespace {

constexpr std::uint64_t sample_keys = OriMap::sample_len - 7;
// Each sample is indexed by 8 of its keys, and a text sampled every 8 bytes: many samples
// take little memory. A partial match is given up soon.
constexpr std::uint64_t index_keys = 16;
constexpr std::uint64_t sample_budget = 1024;

// A window to take: neither fill nor a pattern repeating within 16 bytes, nor mostly one byte.
bool distinctive(const std::uint8_t* window) {
    if (!all_keys_distinct(window, sample_keys)) return false;
    std::array<std::uint8_t, 256> counts{};
    std::uint64_t most = 0;
    for (std::uint64_t i = 0; i < OriMap::sample_len; ++i) most = std::max<std::uint64_t>(most, ++counts[window[i]]);
    return 4 * most <= 3 * OriMap::sample_len;
}

}  // namespace

OriMap::OriMap(std::uint64_t len_pair)
    : len_(len_pair), spacing_(std::max<std::uint64_t>(256, len_pair / even_samples + 1)), index_(index_keys, sample_budget) {}

void OriMap::take(std::uint64_t at, const std::uint8_t* window) {
    samples_.emplace_back(at, std::array<std::uint8_t, sample_len>{});
    std::memcpy(samples_.back().second.data(), window, sample_len);
}

void OriMap::sample(const std::uint8_t* ori, std::uint64_t base, std::uint64_t end) {
    // At each point, windows 16 bytes apart are tried until one is distinctive. A window is
    // tried once all its bytes are read, whichever buffer they came in.
    while (point_ < len_) {
        const std::uint64_t at = point_ + 16 * tries_;
        if (tries_ == 16 || at >= point_ + spacing_ || at + sample_len > len_) {
            point_ += spacing_;
            tries_ = 0;
            continue;
        }
        if (at + sample_len > end) return;  // the rest of the window comes with the next buffer
        const std::uint8_t* window = ori + (static_cast<std::ptrdiff_t>(at) - static_cast<std::ptrdiff_t>(base));
        if (distinctive(window)) {
            take(at, window);
            point_ += spacing_;
            tries_ = 0;
        } else {
            ++tries_;
        }
    }
}

void OriMap::sample_around(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges, PairSource& pair) {
    // At each distance, windows 8 bytes apart are tried, away from the range. Each side is
    // read once, as far as the farthest distance reaches.
    constexpr std::uint64_t tries = 8, span = sample_len + 8 * (tries - 1);
    constexpr std::uint64_t side = around.back() + span;
    std::vector<std::uint8_t> bytes(side);
    const std::size_t distances = ranges.empty() ? 0
        : std::clamp<std::size_t>(around_samples / (2 * ranges.size()), 1, around.size());
    for (const auto& [start, end] : ranges) {
        const std::uint64_t left_from = start > side ? start - side : 0;
        pair.ori_bytes(left_from, bytes.data(), static_cast<std::size_t>(start - left_from));
        for (std::size_t k = 0; k < distances; ++k) {
            const std::uint64_t d = around[k];
            if (start < d + span) break;
            const std::uint64_t from = start - d - span;  // ending by start - d
            for (std::uint64_t t = 0; t < tries; ++t) {
                const std::uint64_t at = from + span - sample_len - 8 * t;
                const std::uint8_t* window = bytes.data() + (at - left_from);
                if (distinctive(window)) {
                    take(at, window);
                    break;
                }
            }
        }
        const std::uint64_t right_to = std::min(len_, end + side);
        pair.ori_bytes(end, bytes.data(), static_cast<std::size_t>(right_to - end));
        for (std::size_t k = 0; k < distances; ++k) {
            const std::uint64_t d = around[k];
            if (end + d + span > len_) break;  // starting from end + d
            for (std::uint64_t t = 0; t < tries; ++t) {
                const std::uint64_t at = end + d + 8 * t;
                const std::uint8_t* window = bytes.data() + (at - end);
                if (distinctive(window)) {
                    take(at, window);
                    break;
                }
            }
        }
        pair.meter().add(0);
    }
}

void OriMap::build() {
    std::sort(samples_.begin(), samples_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // A sample overlapping the one before adds nothing to what is known.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < samples_.size(); ++i) {
        if (kept > 0 && samples_[i].first < samples_[kept - 1].first + sample_len) continue;
        samples_[kept++] = samples_[i];
    }
    samples_.resize(kept);
    for (const auto& s : samples_) index_.add(s.second.data(), sample_len);
    index_.build();
    in_ori_.emplace(index_, len_, 2);  // only once or more matters
}

void OriMap::count_in_target(const ByteImage& target, StageMeter& meter) {
    in_target_.emplace(index_, target.size(), 2);
    in_target_->look_whole(target.data(), meter);
}

void OriMap::count_in_ori(const std::uint8_t* text, std::uint64_t text_base, std::uint64_t text_end,
                          std::uint64_t from, std::uint64_t to) {
    in_ori_->look(text, text_base, text_end, from, to);
}

void OriMap::finish_ori(PairSource& pair) {
    in_ori_->finish([&](std::uint64_t at, std::uint8_t* bytes, std::size_t n) {
        pair.ori_bytes(at, bytes, n);
        pair.meter().add(0);
    });
}

void OriMap::link() {
    using Seen = ContextCounter::Seen;
    std::vector<Link> found;
    for (std::uint32_t id = 0; id < index_.size(); ++id) {
        if (index_.alike(id)) continue;
        // Its own place is where it was taken: ORI read otherwise is for the last check to say.
        if (in_ori_->seen(id) != Seen::once || in_ori_->at(id) != samples_[id].first) continue;
        switch (in_target_->seen(id)) {
            case Seen::none: break;
            case Seen::once: found.push_back(Link{samples_[id].first, in_target_->at(id)}); break;
            // Matching in part too often to count is no proof that it is not copied.
            case Seen::twice:
            case Seen::too_common: copied_.push_back(samples_[id].first); break;
        }
    }
    in_target_.reset();
    in_ori_.reset();
    chain_ = longest_ordered_chain(found);
}

OriMap::Neighbours OriMap::neighbours(std::uint64_t from, std::uint64_t to) const {
    Neighbours n;
    // The first link that ends after `from`; the one before it ends at or before.
    const auto past = std::upper_bound(chain_.begin(), chain_.end(), from,
                                       [](std::uint64_t a, const Link& l) { return a < l.ori + sample_len; });
    if (past != chain_.begin()) n.before = (past - 1)->shift();
    const auto after = std::lower_bound(chain_.begin(), chain_.end(), to,
                                        [](const Link& l, std::uint64_t a) { return l.ori < a; });
    if (after != chain_.end()) n.after = after->shift();
    return n;
}

bool OriMap::copied_within(std::uint64_t from, std::uint64_t to) const {
    const auto it = std::lower_bound(copied_.begin(), copied_.end(), from > sample_len ? from - sample_len + 1 : 0);
    return it != copied_.end() && *it < to;
}

}  // namespace ori
