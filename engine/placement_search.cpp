#include "placement_search.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <vector>

#include "changes.h"
#include "key_index.h"
#include "verify_pass.h"

namespace ori {

namespace {

// Changes closer together than this are one range, placed as a whole.
constexpr std::uint64_t join_gap = 32;
// ORI bytes taken on each side of a range: the fewest first, more where those are padding.
constexpr std::uint64_t margins[] = {16, 32, 64};
constexpr std::uint64_t max_margin = 64;
// A context is indexed by a run of distinct keys that are not one repeated byte.
constexpr std::uint64_t min_run = 16;
constexpr std::uint64_t max_step = 32;
constexpr std::size_t max_owners_per_key = 8;
// ORI is sampled for the offset vote about this many times.
constexpr std::uint64_t vote_samples = 256;
constexpr std::uint64_t sample_len = max_step + 7;  // bytes of one sample's keys
constexpr std::size_t max_votes = std::size_t{1} << 16;
constexpr std::size_t offset_candidates = 3;

// The changes of one pass in brief, to check that later reads of the same bytes agree.
struct ChangeDigest {
    std::uint64_t count = 0, ori = 0, mod = 0;
    void add(const Change& c) {
        ++count;
        ori += (c.addr + 1) * (c.ori_val + 0x9E3779B97F4A7C15ULL);
        mod += (c.addr + 1) * (c.new_val + 0xC2B2AE3D27D4EB4FULL);
    }
    bool operator==(const ChangeDigest&) const = default;
};

// A changed range with the ORI bytes around it: [ctx_start, ctx_end) of the pair, stored
// in `ori` from `ori_at`; the MOD bytes of [start, end) from `mod_at`.
struct Range {
    std::uint64_t start = 0, end = 0;
    std::uint64_t ctx_start = 0, ctx_end = 0;
    std::size_t ori_at = 0, mod_at = 0;
    // The context chosen for the search, within the stored bytes.
    std::uint64_t margin = 0;
    KeyRun run;
    std::optional<UnplacedRange::Why> why;  // set once it cannot be placed
    int in_ori = 0, in_target = 0;          // occurrences counted, up to 2
    std::uint64_t found_at = 0;             // TARGET address of the context when found once

    [[nodiscard]] std::uint64_t context_start() const { return start - margin; }
    [[nodiscard]] std::uint64_t context_len() const { return end - start + 2 * margin; }
};

struct Sample {
    std::uint64_t pos;
    std::array<std::uint8_t, sample_len> bytes;
};

// An offset that the vote puts forward, and how well ORI and TARGET agree at it.
struct Candidate {
    std::int64_t offset = 0;
    std::uint64_t votes = 0;
    std::uint64_t overlap = 0;     // pair addresses with a TARGET counterpart
    std::uint64_t disagree = 0;    // ... where TARGET holds another byte
    bool clearly_worse = false;    // counting stopped: over 3 % disagree
};

class Search {
public:
    Search(PairSource& pair, std::uint64_t len_pair, ByteImage& target)
        : pair_(pair), len_(len_pair), target_(target), len_tgt_(target.size()) {}

    PlacementSearch run(std::optional<std::int64_t> tried_offset);

private:
    void collect_ranges();
    void read_contexts();
    void choose_contexts();
    void search_target();
    void search_ori(bool count_contexts);
    std::optional<Placement> try_one_offset(std::optional<std::int64_t> tried_offset, PlacementSearch& out);
    std::optional<Placement> place_ranges(PlacementSearch& out);

    [[nodiscard]] const std::uint8_t* context(const Range& r) const {
        return ori_.data() + r.ori_at + (r.context_start() - r.ctx_start);
    }
    void count_in_ori(Range& r, const std::uint8_t* bytes) {
        if (std::memcmp(bytes, context(r), r.context_len()) == 0) r.in_ori = std::min(r.in_ori + 1, 2);
    }

    PairSource& pair_;
    std::uint64_t len_;
    ByteImage& target_;
    std::uint64_t len_tgt_;

    std::vector<Range> ranges_;
    std::uint64_t total_ranges_ = 0;
    std::uint64_t span_bytes_ = 0;
    ChangeDigest digest_;
    std::uint64_t first_change_ = 0, last_change_ = 0;
    std::vector<std::uint8_t> ori_, mod_;
    std::vector<Sample> samples_;
    std::vector<Candidate> candidates_;
    std::uint64_t step_ = max_step;
};

bool too_many(std::uint64_t total_ranges, std::uint64_t span_bytes) {
    return total_ranges > placement_max_ranges || span_bytes > placement_max_span_bytes;
}

// One pass over the pair: the changed ranges, a fingerprint of the changes, and samples of
// ORI for the offset vote.
void Search::collect_ranges() {
    const std::uint64_t spacing = std::max<std::uint64_t>(4096, len_ / vote_samples);
    std::uint64_t next_sample = 0;
    std::uint64_t base = 0;
    const std::uint8_t *m = nullptr, *o = nullptr;
    pair_.rewind();
    while (const std::size_t n = pair_.next(m, o)) {
        const std::uint64_t end = base + n;
        for_each_change(m, o, base, base, end, [&](const Change& c) {
            digest_.add(c);
            if (total_ranges_ > 0 && c.addr < last_change_ + 1 + join_gap) {
                span_bytes_ += c.addr + 1 - (last_change_ + 1);
                if (!ranges_.empty() && !too_many(total_ranges_, span_bytes_)) ranges_.back().end = c.addr + 1;
            } else {
                ++total_ranges_;
                span_bytes_ += 1;
                if (total_ranges_ == 1) first_change_ = c.addr;
                if (!too_many(total_ranges_, span_bytes_)) {
                    Range r;
                    r.start = c.addr;
                    r.end = c.addr + 1;
                    ranges_.push_back(r);
                }
            }
            last_change_ = c.addr;
            return true;
        });
        // A sample is a run of distinct keys, none a repeated byte, tried every 64 bytes
        // from each sampling point until one is found: flash images are half padding.
        for (; next_sample < end; next_sample += spacing) {
            for (std::uint64_t at = std::max(next_sample, base), tries = 0;
                 at + sample_len <= end && at < next_sample + spacing && tries < 64; at += 64, ++tries) {
                const std::uint8_t* bytes = o + (at - base);
                if (distinctive_run(bytes, sample_len, max_step).len < max_step) continue;
                Sample s{at, {}};
                std::memcpy(s.bytes.data(), bytes, sample_len);
                samples_.push_back(s);
                break;
            }
        }
        base = end;
    }
}

// The bytes of each range, read again by address and checked against the pass.
void Search::read_contexts() {
    std::size_t ori_total = 0, mod_total = 0;
    for (Range& r : ranges_) {
        r.ctx_start = r.start >= max_margin ? r.start - max_margin : 0;
        r.ctx_end = std::min(len_, r.end + max_margin);
        r.ori_at = ori_total;
        r.mod_at = mod_total;
        ori_total += r.ctx_end - r.ctx_start;
        mod_total += r.end - r.start;
    }
    ori_.resize(ori_total);
    mod_.resize(mod_total);
    ChangeDigest again;
    for (const Range& r : ranges_) {
        pair_.ori_bytes(r.ctx_start, ori_.data() + r.ori_at, r.ctx_end - r.ctx_start);
        pair_.mod_bytes(r.start, mod_.data() + r.mod_at, r.end - r.start);
        const std::uint8_t* o = ori_.data() + r.ori_at + (r.start - r.ctx_start);
        const std::uint8_t* m = mod_.data() + r.mod_at;
        for_each_change(m, o, r.start, r.start, r.end, [&](const Change& c) {
            again.add(c);
            return true;
        });
    }
    if (again != digest_) {
        const bool same_ori = again.count == digest_.count && again.ori == digest_.ori;
        const bool same_mod = again.count == digest_.count && again.mod == digest_.mod;
        throw pair_.changed(same_ori ? std::optional<bool>(true)
                            : same_mod ? std::optional<bool>(false)
                                       : std::nullopt);
    }
}

// Each range's context: the fewest ORI bytes around it, at least 16 on each side, that
// are not mostly one byte and hold a run of distinct keys to search by.
void Search::choose_contexts() {
    for (Range& r : ranges_) {
        if (r.start < margins[0] || r.end + margins[0] > len_) {
            r.why = UnplacedRange::Why::at_edge;
            continue;
        }
        r.why = UnplacedRange::Why::padding;
        for (const std::uint64_t margin : margins) {
            if (r.start < margin || r.end + margin > len_) break;
            r.margin = margin;
            const std::uint8_t* bytes = context(r);
            const std::uint64_t len = r.context_len();
            std::array<std::uint64_t, 256> counts{};
            for (std::uint64_t i = 0; i < len; ++i) ++counts[bytes[i]];
            if (4 * *std::max_element(counts.begin(), counts.end()) > 3 * len) continue;
            r.run = distinctive_run(bytes, len, max_step);
            if (r.run.len < min_run) continue;
            r.why.reset();
            step_ = std::min(step_, r.run.len);
            break;
        }
    }
}

// One pass over TARGET: where each context occurs, and the offsets at which ORI's samples occur.
void Search::search_target() {
    KeyIndex index(step_);
    index.reserve(ranges_.size() + samples_.size());
    const auto samples_from = static_cast<std::uint32_t>(ranges_.size());
    for (std::uint32_t i = 0; i < ranges_.size(); ++i) {
        if (!ranges_[i].why) index.add(i, context(ranges_[i]), ranges_[i].run.at);
    }
    for (std::uint32_t i = 0; i < samples_.size(); ++i) index.add(samples_from + i, samples_[i].bytes.data(), 0);
    std::vector<bool> crowded(ranges_.size() + samples_.size());
    index.build(max_owners_per_key, crowded);
    for (std::size_t i = 0; i < ranges_.size(); ++i) {
        // Contexts alike enough to share a key: a repeated table.
        if (crowded[i] && !ranges_[i].why) ranges_[i].why = UnplacedRange::Why::twice_in_ori;
    }
    if (index.empty() || len_tgt_ < 8) return;

    std::vector<std::int64_t> votes;
    const std::uint8_t* t = target_.data();
    index.scan_metered(t, 0, len_tgt_ - 7, pair_.meter(), [&](const KeyIndex::Entry& e, std::uint64_t p) {
        if (p < e.at) return;
        const std::uint64_t q = p - e.at;
        if (e.owner < samples_from) {
            Range& r = ranges_[e.owner];
            if (r.in_target > 1 || q + r.context_len() > len_tgt_) return;
            if (std::memcmp(t + q, context(r), r.context_len()) != 0) return;
            ++r.in_target;
            r.found_at = q;
        } else {
            const Sample& s = samples_[e.owner - samples_from];
            if (votes.size() == max_votes || q + sample_len > len_tgt_) return;
            if (std::memcmp(t + q, s.bytes.data(), sample_len) != 0) return;
            votes.push_back(static_cast<std::int64_t>(q) - static_cast<std::int64_t>(s.pos));
        }
    });

    std::sort(votes.begin(), votes.end());
    for (auto lo = votes.begin(); lo != votes.end();) {
        const auto hi = std::upper_bound(lo, votes.end(), *lo);
        candidates_.push_back(Candidate{*lo, static_cast<std::uint64_t>(hi - lo)});
        lo = hi;
    }
    std::stable_sort(candidates_.begin(), candidates_.end(),
                     [](const Candidate& a, const Candidate& b) { return a.votes > b.votes; });
    if (candidates_.size() > offset_candidates) candidates_.resize(offset_candidates);
    for (Candidate& c : candidates_) {
        const std::int64_t lo = std::max<std::int64_t>(0, -c.offset);
        const std::int64_t hi =
            std::min<std::int64_t>(static_cast<std::int64_t>(len_), static_cast<std::int64_t>(len_tgt_) - c.offset);
        c.overlap = hi > lo ? static_cast<std::uint64_t>(hi - lo) : 0;
    }
}

// Bytes that differ between `a` and `b`: equal chunks at memcmp's speed, the rest eight at a time.
std::uint64_t count_differing(const std::uint8_t* a, const std::uint8_t* b, std::uint64_t n) {
    std::uint64_t count = 0, i = 0;
    constexpr std::uint64_t low7 = 0x7F7F7F7F7F7F7F7FULL;
    for (; i + 8 <= n; i += 8) {
        if (i % chunk_size == 0 && i + chunk_size <= n && same_bytes(a, b, i, i + chunk_size)) {
            i += chunk_size - 8;
            continue;
        }
        const std::uint64_t x = load64(a + i) ^ load64(b + i);
        // The high bit of each byte of x that is not zero.
        const std::uint64_t nonzero = (((x & low7) + low7) | x) & ~low7;
        count += ((nonzero >> 7) * 0x0101010101010101ULL) >> 56;  // the sum of those bits
    }
    for (; i < n; ++i) count += a[i] != b[i];
    return count;
}

// One pass over ORI: how often each context occurs there, and how well ORI agrees with
// TARGET at each candidate offset.
void Search::search_ori(bool count_contexts) {
    KeyIndex index(step_);
    if (count_contexts) index.reserve(ranges_.size());
    for (std::uint32_t i = 0; count_contexts && i < ranges_.size(); ++i) {
        if (!ranges_[i].why) index.add(i, context(ranges_[i]), ranges_[i].run.at);
    }
    std::vector<bool> crowded(ranges_.size());
    index.build(ranges_.size() + 1, crowded);  // crowding was settled on TARGET's pass

    struct Deferred {
        std::uint32_t range;
        std::uint64_t at;
    };
    std::vector<Deferred> deferred;  // occurrences that straddle two buffers, checked afterwards
    std::array<std::uint8_t, 16> seam{};  // the 8 bytes either side of a buffer boundary

    std::uint64_t base = 0;
    const std::uint8_t* o = nullptr;
    pair_.rewind();
    while (const std::size_t n = pair_.next_ori(o)) {
        const std::uint64_t end = base + n;
        const auto hit = [&](const KeyIndex::Entry& e, std::uint64_t p) {
            Range& r = ranges_[e.owner];
            if (p < e.at || r.in_ori > 1) return;
            const std::uint64_t q = p - e.at;
            if (q + r.context_len() > len_) return;
            if (q >= base && q + r.context_len() <= end) {
                count_in_ori(r, o + (q - base));
            } else {
                deferred.push_back(Deferred{e.owner, q});
            }
        };
        if (!index.empty()) {
            if (base >= 8 && n >= 8) {
                std::memcpy(seam.data() + 8, o, 8);
                index.scan(seam.data(), base - 8, base - 7, base, hit);
            }
            if (n >= 8) index.scan(o, base, base, end - 7, hit);
            if (n >= 8) std::memcpy(seam.data(), o + n - 8, 8);
        }
        for (Candidate& c : candidates_) {
            if (c.clearly_worse) continue;
            const std::int64_t lo = std::max<std::int64_t>({static_cast<std::int64_t>(base), -c.offset, 0});
            const std::int64_t hi =
                std::min<std::int64_t>(static_cast<std::int64_t>(end), static_cast<std::int64_t>(len_tgt_) - c.offset);
            if (lo >= hi) continue;
            const auto from = static_cast<std::uint64_t>(lo);
            c.disagree += count_differing(o + (from - base), target_.data() + (lo + c.offset),
                                          static_cast<std::uint64_t>(hi - lo));
            c.clearly_worse = 100 * c.disagree > 3 * c.overlap;
        }
        base = end;
    }
    std::vector<std::uint8_t> bytes;
    for (const Deferred& d : deferred) {
        Range& r = ranges_[d.range];
        if (r.in_ori > 1) continue;
        bytes.resize(r.context_len());
        pair_.ori_bytes(d.at, bytes.data(), bytes.size());
        count_in_ori(r, bytes.data());
    }
}

std::optional<Placement> Search::try_one_offset(std::optional<std::int64_t> tried_offset, PlacementSearch& out) {
    // The best agreement, over a good part of the smaller file, at 99 % or more.
    const Candidate* best = nullptr;
    const std::uint64_t min_overlap = std::max<std::uint64_t>(1, std::min(len_, len_tgt_) / 2);
    for (const Candidate& c : candidates_) {
        if (c.clearly_worse || c.overlap < min_overlap) continue;
        if (best == nullptr || c.disagree * best->overlap < best->disagree * c.overlap) best = &c;
    }
    if (best == nullptr || 100 * best->disagree > best->overlap) return std::nullopt;
    // Any other offset the vote found must agree clearly less: twice the disagreement and
    // at least one point more.
    for (const Candidate& c : candidates_) {
        if (&c == best || c.clearly_worse || c.overlap < min_overlap) continue;
        if (100 * c.disagree < 200 * best->disagree + c.overlap) return std::nullopt;
    }
    const std::int64_t d = best->offset;
    if (tried_offset && *tried_offset == d) return std::nullopt;  // just verified there, and failed

    // Every change is verified and written exactly as a transfer at that offset would.
    const bool covered = static_cast<std::int64_t>(first_change_) + d >= 0 &&
                         static_cast<std::int64_t>(last_change_) + d < static_cast<std::int64_t>(len_tgt_);
    if (covered) {
        const Alignment at{Mode::same, d, d < 0 ? static_cast<std::uint64_t>(-d) : 0};
        pair_.rewind();
        // A short undo log: the ranges' bytes are held beside it, and memory stays within
        // TARGET and a few MiB.
        PassOutcome pass = verify_and_write(pair_, len_, at, target_, false, std::size_t{1} << 16);
        if (pass.end == PassOutcome::End::applied) {
            Placement p;
            p.kind = Placement::Kind::one_offset;
            p.offset = d;
            p.count = pass.count;
            p.written = std::move(pass.written);
            for (ChangeRange& r : p.written) r.shift = d;
            p.written_total = pass.written_total;
            p.changed_ranges = total_ranges_;
            p.target_vs_ori = std::move(pass.target_vs_ori);
            return p;
        }
    }
    out.offset_refused = d;
    return std::nullopt;
}

std::optional<Placement> Search::place_ranges(PlacementSearch& out) {
    const bool counted_in_ori = std::none_of(ranges_.begin(), ranges_.end(), [](const Range& r) {
        return !r.why && r.in_target == 0;
    });
    for (Range& r : ranges_) {
        if (r.why) continue;
        if (counted_in_ori && r.in_ori == 0) throw pair_.changed(false);  // its own bytes are gone: ORI changed
        if (counted_in_ori && r.in_ori > 1) {
            r.why = UnplacedRange::Why::twice_in_ori;
        } else if (r.in_target == 0) {
            r.why = UnplacedRange::Why::not_in_target;
        } else if (r.in_target > 1) {
            r.why = UnplacedRange::Why::twice_in_target;
        }
    }
    for (const Range& r : ranges_) {
        if (!r.why) continue;
        ++out.unplaced_total;
        if (out.unplaced.size() < kept_ranges) out.unplaced.push_back(UnplacedRange{r.start, r.end - r.start, *r.why});
    }
    if (out.unplaced_total > 0) return std::nullopt;

    // In ORI's order, none overlapping the one before.
    std::uint64_t free_from = 0;
    for (const Range& r : ranges_) {
        const std::uint64_t at = r.found_at + r.margin;
        if (at < free_from) {
            out.out_of_order = true;
            return std::nullopt;
        }
        free_from = at + (r.end - r.start);
    }

    Placement p;
    p.kind = Placement::Kind::moved_ranges;
    p.changed_ranges = ranges_.size();
    std::map<std::int64_t, std::uint64_t> moves;
    for (const Range& r : ranges_) {
        const std::uint64_t at = r.found_at + r.margin;
        const std::int64_t shift = static_cast<std::int64_t>(at) - static_cast<std::int64_t>(r.start);
        ++moves[shift];
        const std::uint8_t* o = ori_.data() + r.ori_at + (r.start - r.ctx_start);
        const std::uint8_t* m = mod_.data() + r.mod_at;
        std::optional<ChangeRange> run;
        const auto close = [&] {
            if (!run) return;
            ++p.written_total;
            if (p.written.size() < kept_ranges) p.written.push_back(*run);
            run.reset();
        };
        for_each_change(m, o, r.start, r.start, r.end, [&](const Change& c) {
            const std::uint64_t tgt = at + (c.addr - r.start);
            target_[tgt] = c.new_val;  // the context, ORI byte included, was found here
            ++p.count;
            if (run && c.addr == run->pair_addr + run->length) {
                ++run->length;
            } else {
                close();
                run = ChangeRange{c.addr, tgt, 1, ChangeRange::Kind::written, shift};
            }
            return true;
        });
        close();
    }
    p.moves.assign(moves.begin(), moves.end());
    std::stable_sort(p.moves.begin(), p.moves.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    return p;
}

PlacementSearch Search::run(std::optional<std::int64_t> tried_offset) {
    PlacementSearch out;
    collect_ranges();
    if (digest_.count == 0) return out;  // nothing to transfer anywhere
    const bool holds_ranges = !too_many(total_ranges_, span_bytes_);
    if (holds_ranges) {
        read_contexts();
        choose_contexts();
    } else {
        ranges_.clear();
        out.too_many_ranges = total_ranges_;
        out.too_many_bytes = span_bytes_;
    }
    search_target();
    // A range absent from TARGET leaves nothing to place range by range: ORI's own count of
    // each context is then not needed.
    const bool count_contexts = holds_ranges && std::none_of(ranges_.begin(), ranges_.end(), [](const Range& r) {
        return !r.why && r.in_target == 0;
    });
    if (count_contexts || !candidates_.empty()) search_ori(count_contexts);
    out.found = try_one_offset(tried_offset, out);
    if (!out.found && holds_ranges) out.found = place_ranges(out);
    if (out.found) out.found->patched = std::move(target_);
    return out;
}

}  // namespace

PlacementSearch search_placement(PairSource& pair, std::uint64_t len_pair, ByteImage& target,
                                 std::optional<std::int64_t> tried_offset) {
    return Search(pair, len_pair, target).run(tried_offset);
}

}  // namespace ori
