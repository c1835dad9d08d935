// Differential fuzzing of the transfer: each input becomes a MOD/ORI/TARGET trio, the
// answers to the size questions and the size of the engine's buffers; the engine's outcome,
// every box it shows (kind, title, text, in order), the count and the patched bytes must
// equal those of a plain reference written straight from the rules below. A placement
// offered after a failed transfer is checked against its rules, and some trios go through
// files too, which must give the same outcome. Any difference aborts with a description.
#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "../surroundings_rule.h"
#include "transfer.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads the fuzzer's bytes as small numbers, from the front and from the back; past the
// end everything is zero.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    std::uint8_t tail() { return back_ < size_ ? data_[size_ - 1 - back_++] : 0; }
    std::uint32_t u16() { return static_cast<std::uint32_t>(byte()) | static_cast<std::uint32_t>(byte()) << 8; }
    [[nodiscard]] bool done() const { return pos_ >= size_; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
    std::size_t back_ = 0;
};

// Bulk bytes come from a generator seeded by the input, so that short inputs make big images.
class Noise {
public:
    explicit Noise(std::uint64_t seed) : s_(seed | 1) {}
    std::uint8_t next() {
        s_ ^= s_ << 13;
        s_ ^= s_ >> 7;
        s_ ^= s_ << 17;
        return static_cast<std::uint8_t>(s_ >> 24);
    }
    // A number below n (n > 0).
    std::size_t below(std::size_t n) {
        const std::size_t v = std::size_t{next()} << 16 | std::size_t{next()} << 8 | next();
        return v % n;
    }
    Bytes bytes(std::size_t n) {
        Bytes b(n);
        for (auto& x : b) x = next();
        return b;
    }

private:
    std::uint64_t s_;
};

// Lengths that straddle the engine's 64-byte blocks and 4096-byte chunks, and odd ones.
std::size_t pick_length(Input& in) {
    static const std::size_t edges[] = {1, 2, 3, 63, 64, 65, 127, 128, 129, 4095, 4096, 4097, 8191, 8192, 8193};
    const std::uint8_t how = in.byte();
    if (how < 128) return edges[how % (sizeof edges / sizeof edges[0])];
    return 1 + in.u16() % 12000;
}

// A refusal or question as the engine tells it: its kind and numbers.
struct Box {
    bool question;
    std::string kind;
    std::vector<std::uint64_t> numbers;
    bool operator==(const Box&) const = default;
};

struct Outcome {
    ori::TransferStatus status = ori::TransferStatus::failed;
    std::vector<Box> boxes;
    std::uint64_t count = 0;
    Bytes patched;
};

class Recorder : public ori::MessageBoxes {
public:
    explicit Recorder(std::deque<bool> answers) : answers_(std::move(answers)) {}
    void refuse(const ori::Refusal& r) override {
        switch (r.kind) {
            case ori::Refusal::Kind::size_mismatch: boxes.push_back({false, "size mismatch", {r.len_mod, r.len_ori}}); break;
            case ori::Refusal::Kind::unsupported_sizes:
                boxes.push_back({false, "unsupported sizes", {r.len_mod, r.len_ori, r.len_tgt}});
                break;
            case ori::Refusal::Kind::change_outside_end:
                boxes.push_back({false, "change outside the end", {r.change_at, r.cut}});
                break;
        }
    }
    bool ask(const ori::Question& q) override {
        boxes.push_back({true, q.kind == ori::Question::Kind::pair_smaller ? "pair smaller" : "pair larger", {q.at}});
        if (answers_.empty()) return false;
        const bool a = answers_.front();
        answers_.pop_front();
        return a;
    }
    std::vector<Box> boxes;

private:
    std::deque<bool> answers_;
};

// The rules, one byte at a time, with no shortcut.
Outcome reference(const Bytes& mod, const Bytes& ori, const Bytes& tgt, std::deque<bool> answers) {
    Outcome o;
    const auto ask = [&](const char* kind, std::uint64_t at) {
        o.boxes.push_back({true, kind, {at}});
        if (answers.empty()) return false;
        const bool a = answers.front();
        answers.pop_front();
        return a;
    };
    const std::uint64_t n = mod.size(), m = ori.size(), t = tgt.size();
    if (n != m) {
        o.boxes.push_back({false, "size mismatch", {n, m}});
        return o;
    }
    std::int64_t offset = 0;
    bool big = false;
    std::uint64_t cut = 0;
    if (t == n) {
    } else if (n > 0 && t > n && t % n == 0) {
        offset = static_cast<std::int64_t>(t - n);
        if (!ask("pair smaller", t - n)) {
            o.status = ori::TransferStatus::cancel;
            return o;
        }
    } else if (t > 0 && n > t && n % t == 0) {
        big = true;
        cut = n - t;
        offset = -static_cast<std::int64_t>(cut);
        if (!ask("pair larger", cut)) {
            o.status = ori::TransferStatus::cancel;
            return o;
        }
    } else {
        o.boxes.push_back({false, "unsupported sizes", {n, m, t}});
        return o;
    }
    std::vector<std::uint64_t> diffs;
    for (std::uint64_t a = 0; a < n; ++a)
        if (mod[a] != ori[a]) diffs.push_back(a);
    for (const std::uint64_t a : diffs) {
        if (big && a < cut) {
            o.boxes.push_back({false, "change outside the end", {a, cut}});
            return o;
        }
        const std::int64_t at = static_cast<std::int64_t>(a) + offset;
        if (at < 0 || static_cast<std::uint64_t>(at) >= t || tgt[static_cast<std::size_t>(at)] != ori[a]) return o;
    }
    // Every ORI byte held, but TARGET's surroundings of some change show the data moved.
    const std::uint64_t hi = std::min<std::uint64_t>(n, static_cast<std::uint64_t>(static_cast<std::int64_t>(t) - offset));
    if (ori::testing::moved_surroundings(mod, ori, tgt, offset, cut, hi)) return o;
    o.patched = tgt;
    for (const std::uint64_t a : diffs) o.patched[static_cast<std::size_t>(static_cast<std::int64_t>(a) + offset)] = mod[a];
    o.count = diffs.size();
    o.status = ori::TransferStatus::applied;
    return o;
}

ori::ByteImage image_of(const Bytes& b) {
    ori::ByteImage image(b.size());
    if (!b.empty()) std::memcpy(image.data(), b.data(), b.size());
    return image;
}

// How often `needle` occurs in `hay`, counting up to 2, and where it occurs last.
int occurrences(const Bytes& hay, const std::uint8_t* needle, std::size_t n, std::size_t& at) {
    int found = 0;
    for (std::size_t i = 0; i + n <= hay.size() && found < 2; ++i) {
        if (std::memcmp(hay.data() + i, needle, n) == 0) ++found, at = i;
    }
    return found;
}

[[noreturn]] void disagree(const std::string& what, const Bytes& mod, const Bytes& tgt,
                           const std::string& details = {}) {
    std::fprintf(stderr, "engine and reference disagree on %s (pair %zu bytes, TARGET %zu bytes)\n", what.c_str(),
                 mod.size(), tgt.size());
    if (!details.empty()) std::fprintf(stderr, "%s\n", details.c_str());
    std::abort();
}

std::string num(std::int64_t n) { return std::to_string(n); }
std::string num(std::uint64_t n) { return std::to_string(n); }

// Fill: the bytes of a run of one value at least this long. Agreement is counted over the
// rest, the data, since fill matches any other fill of its value.
constexpr std::size_t fill_run = 16;

std::vector<bool> data_bytes(const Bytes& ori) {
    std::vector<bool> data(ori.size(), true);
    for (std::size_t s = 0; s < ori.size();) {
        std::size_t e = s + 1;
        while (e < ori.size() && ori[e] == ori[s]) ++e;
        if (e - s >= fill_run)
            for (std::size_t k = s; k < e; ++k) data[k] = false;
        s = e;
    }
    return data;
}

// The pair addresses [lo, hi) that have a TARGET counterpart at offset d.
struct Overlap {
    std::size_t lo = 0, hi = 0;
};
Overlap overlap_at(std::int64_t d, std::size_t len, std::size_t len_tgt) {
    const std::int64_t lo = std::max<std::int64_t>(0, -d);
    const std::int64_t hi = std::min<std::int64_t>(static_cast<std::int64_t>(len), static_cast<std::int64_t>(len_tgt) - d);
    if (hi <= lo) return {};
    return {static_cast<std::size_t>(lo), static_cast<std::size_t>(hi)};
}

// A window such as the engine samples ORI by: 39 bytes whose 32 8-byte keys are distinct
// and none one repeated byte.
bool sample_like(const std::uint8_t* w) {
    std::vector<std::uint64_t> keys;
    for (std::size_t k = 0; k < 32; ++k) {
        std::uint64_t v = 0;
        std::memcpy(&v, w + k, sizeof v);
        if (v == (v & 0xFF) * 0x0101010101010101ULL) return false;
        keys.push_back(v);
    }
    std::sort(keys.begin(), keys.end());
    return std::adjacent_find(keys.begin(), keys.end()) == keys.end();
}

// The windows the engine samples ORI by, as it takes them: from each point `spacing` apart,
// the first sample-like one of the windows 64 bytes apart after it (at most 64, within the
// spacing). Only used to tell a rival the engine could not see from one it missed.
std::vector<std::size_t> engine_samples(const Bytes& ori) {
    std::vector<std::size_t> at;
    const std::size_t spacing = std::max<std::size_t>(4096, ori.size() / 256);
    for (std::size_t point = 0; point < ori.size(); point += spacing) {
        for (std::size_t w = point; w < point + 64 * 64 && w < point + spacing && w + 39 <= ori.size(); w += 64) {
            if (sample_like(ori.data() + w)) {
                at.push_back(w);
                break;
            }
        }
    }
    return at;
}

// Which samples of ORI occur in TARGET at offset d: the engine weighs only offsets its
// samples vote for, so a rival without one lies outside what it can see.
std::vector<std::size_t> samples_at(const Bytes& ori, const Bytes& tgt, std::int64_t d) {
    std::vector<std::size_t> found;
    for (const std::size_t a : engine_samples(ori)) {
        const std::int64_t t = static_cast<std::int64_t>(a) + d;
        if (t >= 0 && static_cast<std::size_t>(t) + 39 <= tgt.size() &&
            std::memcmp(ori.data() + a, tgt.data() + static_cast<std::size_t>(t), 39) == 0)
            found.push_back(a);
    }
    return found;
}

// A rival that none of the engine's samples sees aborts like any other, unless this variable
// is set: then a fuzzing session prints it and goes on, so as to find other faults too.
bool unsampled_rivals_noted() {
    static const bool noted = std::getenv("ORI_FUZZ_NOTE_UNSAMPLED_RIVALS") != nullptr;
    return noted;
}

// Every offset at which some 16-byte window of ORI occurs in TARGET, windows of one repeated
// byte left out (they are fill and say nothing about data). An offset whose data agree
// closely has such windows, unless its data lie in short pieces between fill that TARGET
// does not share; where ORI holds little data every offset is simply tried.
std::vector<std::int64_t> offsets_worth_weighing(const Bytes& ori, const Bytes& tgt, std::size_t total_data) {
    std::vector<std::int64_t> offsets;
    const std::size_t len = ori.size(), len_tgt = tgt.size();
    if (len == 0 || len_tgt == 0) return offsets;
    if ((len + len_tgt) * total_data <= (std::size_t{4} << 20)) {
        for (std::int64_t d = 1 - static_cast<std::int64_t>(len); d < static_cast<std::int64_t>(len_tgt); ++d)
            offsets.push_back(d);
        return offsets;
    }
    const auto view = [](const Bytes& b, std::size_t at) {
        return std::string_view(reinterpret_cast<const char*>(b.data() + at), fill_run);
    };
    const auto uniform = [](const Bytes& b, std::size_t at) {
        return std::all_of(b.begin() + static_cast<std::ptrdiff_t>(at),
                           b.begin() + static_cast<std::ptrdiff_t>(at + fill_run), [&](std::uint8_t x) { return x == b[at]; });
    };
    std::unordered_map<std::string_view, std::vector<std::size_t>> in_tgt;
    for (std::size_t t = 0; t + fill_run <= len_tgt; ++t)
        if (!uniform(tgt, t)) in_tgt[view(tgt, t)].push_back(t);
    std::set<std::int64_t> seen;
    for (std::size_t a = 0; a + fill_run <= len; ++a) {
        const auto it = in_tgt.find(view(ori, a));
        if (it == in_tgt.end()) continue;
        for (const std::size_t t : it->second) seen.insert(static_cast<std::int64_t>(t) - static_cast<std::int64_t>(a));
    }
    offsets.assign(seen.begin(), seen.end());
    return offsets;
}

// A placement offered after a failed transfer, checked against the rules straight:
//  - the output is TARGET with, for each change, TARGET's ORI byte replaced by the MOD byte
//    at one place, and nothing else changed;
//  - one offset: the overlap covers half the smaller file and holds enough of ORI's data,
//    differs at no more than 1 % as many bytes (data or fill) as that, and every other
//    offset with enough data differs at least twice as much and one point more;
//  - moved ranges: each range (changes less than 32 bytes apart) has ORI bytes around it,
//    16, 32 or 64 on each side, found once in ORI and once in TARGET where it went; or it
//    lies in a span of anchors the placement names: each anchor's 40 bytes found once in
//    ORI and once in TARGET, all moved as the range did, the first at least 16 bytes before
//    it and the last ending at least 16 bytes after it, each stretch between two of them
//    in TARGET byte for byte; ranges whose contexts (16 bytes for
//    one placed by anchors) overlap moved alike, and they land in ORI's order.
void check_placement(const Bytes& mod, const Bytes& ori, const Bytes& tgt, const ori::Placement& p) {
    const std::size_t len = ori.size(), len_tgt = tgt.size();
    const auto fail = [&](const std::string& details) { disagree("the rules of the placement", mod, tgt, details); };
    std::vector<std::size_t> changes;
    for (std::size_t a = 0; a < len; ++a)
        if (mod[a] != ori[a]) changes.push_back(a);
    if (changes.empty()) fail("a placement without changes");
    if (p.count != changes.size())
        fail("count " + num(p.count) + ", changes " + num(std::uint64_t{changes.size()}));
    if (p.patched.size() != len_tgt)
        fail("output of " + num(std::uint64_t{p.patched.size()}) + " bytes for TARGET of " + num(std::uint64_t{len_tgt}));
    std::vector<std::size_t> written;  // where the output differs from TARGET
    for (std::size_t t = 0; t < len_tgt; ++t)
        if (p.patched[t] != tgt[t]) written.push_back(t);
    if (written.size() != changes.size())
        fail("output differs from TARGET at " + num(std::uint64_t{written.size()}) + " places for " +
             num(std::uint64_t{changes.size()}) + " changes");
    const auto lands = [&](std::size_t a, std::int64_t shift) {
        const std::int64_t t = static_cast<std::int64_t>(a) + shift;
        // TARGET equals ORI within 16 bytes of each change where it is written, whatever the kind.
        for (std::int64_t b = std::max<std::int64_t>(static_cast<std::int64_t>(a) - 16, std::max<std::int64_t>(0, -shift));
             b <= std::min<std::int64_t>(static_cast<std::int64_t>(a) + 16,
                                         std::min<std::int64_t>(static_cast<std::int64_t>(len), static_cast<std::int64_t>(len_tgt) - shift) - 1);
             ++b) {
            if (ori[static_cast<std::size_t>(b)] != tgt[static_cast<std::size_t>(b + shift)])
                fail("change at " + num(std::uint64_t{a}) + " moved by " + num(shift) + ": TARGET differs from ORI at " +
                     num(b) + ", within 16 bytes");
        }
        if (t < 0 || t >= static_cast<std::int64_t>(len_tgt)) fail("change at " + num(std::uint64_t{a}) + " moved out of TARGET by " + num(shift));
        const auto i = static_cast<std::size_t>(t);
        if (tgt[i] != ori[a] || p.patched[i] != mod[a])
            fail("change at " + num(std::uint64_t{a}) + " moved by " + num(shift) + ": TARGET holds " +
                 num(std::uint64_t{tgt[i]}) + " for ORI " + num(std::uint64_t{ori[a]}) + ", output " +
                 num(std::uint64_t{p.patched[i]}) + " for MOD " + num(std::uint64_t{mod[a]}));
    };

    if (p.kind == ori::Placement::Kind::one_offset) {
        const std::int64_t d = p.offset;
        for (const std::size_t a : changes) lands(a, d);
        const std::vector<bool> data = data_bytes(ori);
        std::vector<std::size_t> data_at;  // ORI's data addresses, ascending
        for (std::size_t a = 0; a < len; ++a)
            if (data[a]) data_at.push_back(a);
        const std::uint64_t total_data = data_at.size();
        const std::uint64_t need = std::max<std::uint64_t>(1, std::min<std::uint64_t>(4096, total_data));
        // Data bytes in the overlap at `off`, and at how many bytes of the overlap, data or
        // fill, TARGET disagrees (fill that agrees proves nothing; fill that differs is a
        // difference); counting may stop once `enough(dis, data)` holds.
        const auto tally = [&](std::int64_t off, const auto& enough) {
            const Overlap o = overlap_at(off, len, len_tgt);
            const auto first = std::lower_bound(data_at.begin(), data_at.end(), o.lo);
            const auto last = std::lower_bound(data_at.begin(), data_at.end(), o.hi);
            const auto n = static_cast<std::uint64_t>(last - first);
            std::uint64_t dis = 0;
            for (std::size_t a = o.lo; a < o.hi && !enough(dis, n); ++a)
                dis += ori[a] != tgt[static_cast<std::size_t>(static_cast<std::int64_t>(a) + off)];
            return std::pair{n, dis};
        };
        const Overlap o = overlap_at(d, len, len_tgt);
        const std::uint64_t min_overlap = std::max<std::size_t>(1, std::min(len, len_tgt) / 2);
        if (o.hi - o.lo < min_overlap)
            fail("offset " + num(d) + " overlaps " + num(std::uint64_t{o.hi - o.lo}) + " bytes, under " + num(min_overlap));
        const std::pair<std::uint64_t, std::uint64_t> at_best = tally(d, [](std::uint64_t, std::uint64_t) { return false; });
        const std::uint64_t data1 = at_best.first, dis1 = at_best.second;
        const std::string at_d = "offset " + num(d) + ": " + num(dis1) + " of " + num(data1) + " data bytes (fill differences counted)";
        if (data1 < need) fail(at_d + ", fewer than " + num(need) + " (ORI holds " + num(total_data) + ")");
        if (100 * dis1 > data1) fail(at_d + ", over 1 %");
        // Another offset is no rival once its disagreement rate is at least 2 * rate + 1 %.
        const auto no_rival = [&](std::uint64_t dis2, std::uint64_t data2) {
            return 100 * dis2 * data1 >= (200 * dis1 + data1) * data2;
        };
        for (const std::int64_t d2 : offsets_worth_weighing(ori, tgt, total_data)) {
            if (d2 == d) continue;
            const auto [data2, dis2] = tally(d2, no_rival);
            if (data2 < need || no_rival(dis2, data2)) continue;
            const std::vector<std::size_t> samples = samples_at(ori, tgt, d2);
            std::string rival = at_d + "; rival offset " + num(d2) + ": " + num(dis2) + " of " + num(data2) +
                                " data bytes disagree; ORI's samples (" + num(std::uint64_t{engine_samples(ori).size()}) +
                                ") found there:";
            for (const std::size_t a : samples) {
                rival += ' ';
                rival += num(std::uint64_t{a});
            }
            if (samples.empty()) rival += " none";
            if (samples.empty() && unsampled_rivals_noted()) {
                std::fprintf(stderr, "unsampled rival (pair %zu bytes, TARGET %zu bytes): %s\n", len, len_tgt,
                             rival.c_str());
                continue;
            }
            fail(rival);
        }
        return;
    }

    // Moved ranges. Placed in ORI's order, the i-th change is written at the i-th place
    // where the output differs; a placement out of order breaks the rules below anyway.
    struct Range {
        std::size_t first, last;  // indexes into `changes`, inclusive
        std::size_t start, end;   // pair addresses [start, end)
        std::int64_t shift;
        std::size_t margin;
    };
    // Whether a span of anchors the placement names proves [start, end) moved by `shift`.
    const auto anchored = [&](std::size_t start, std::size_t end, std::int64_t shift) {
        constexpr std::size_t anchor = 40, near = 16;
        for (const ori::AnchoredSpan& s : p.anchored) {
            if (s.shift != shift || s.anchors.empty() || s.anchors.front() + near > start ||
                s.anchors.back() + anchor < end + near)
                continue;
            bool holds = s.from == s.anchors.front() && s.to == s.anchors.back() + anchor;
            for (std::size_t k = 0; k < s.anchors.size() && holds; ++k) {
                const std::size_t a = s.anchors[k];
                std::size_t in_ori = 0, in_tgt = 0;
                holds = a + anchor <= len && occurrences(ori, ori.data() + a, anchor, in_ori) == 1 && in_ori == a &&
                        occurrences(tgt, ori.data() + a, anchor, in_tgt) == 1 &&
                        static_cast<std::int64_t>(in_tgt) == static_cast<std::int64_t>(a) + shift;
                if (holds && k + 1 < s.anchors.size()) {
                    const std::size_t to = s.anchors[k + 1] + anchor;
                    std::uint64_t differ = 0;
                    for (std::size_t b = a; b < to; ++b)
                        differ += ori[b] != tgt[static_cast<std::size_t>(static_cast<std::int64_t>(b) + shift)];
                    holds = s.anchors[k + 1] > a && differ == 0;
                }
            }
            for (std::size_t b = start - near; b < end + near && holds; ++b)
                holds = ori[b] == tgt[static_cast<std::size_t>(static_cast<std::int64_t>(b) + shift)];
            if (holds) return true;
        }
        return false;
    };
    std::vector<Range> ranges;
    for (std::size_t i = 0; i < changes.size();) {
        std::size_t j = i + 1;
        while (j < changes.size() && changes[j] < changes[j - 1] + 1 + 32) ++j;
        Range r{i, j - 1, changes[i], changes[j - 1] + 1,
                static_cast<std::int64_t>(written[i]) - static_cast<std::int64_t>(changes[i]), 0};
        for (std::size_t k = i; k < j; ++k) {
            const std::int64_t shift = static_cast<std::int64_t>(written[k]) - static_cast<std::int64_t>(changes[k]);
            if (shift != r.shift)
                fail("range [" + num(std::uint64_t{r.start}) + ", " + num(std::uint64_t{r.end}) + ") moved by " +
                     num(r.shift) + " and by " + num(shift) + " (change at " + num(std::uint64_t{changes[k]}) + ")");
            lands(changes[k], shift);
        }
        for (const std::size_t m : {std::size_t{16}, std::size_t{32}, std::size_t{64}}) {
            if (r.start < m || r.end + m > len) break;
            const std::uint8_t* ctx = ori.data() + (r.start - m);
            const std::size_t n = r.end - r.start + 2 * m;
            std::size_t in_ori = 0, in_tgt = 0;
            if (occurrences(ori, ctx, n, in_ori) != 1 || occurrences(tgt, ctx, n, in_tgt) != 1) continue;
            if (static_cast<std::int64_t>(in_tgt) != static_cast<std::int64_t>(r.start - m) + r.shift) continue;
            r.margin = m;
            break;
        }
        if (r.margin == 0 && anchored(r.start, r.end, r.shift)) r.margin = 16;
        // A copy ORI does not explain: the bytes around the range, found once in ORI, more
        // often in TARGET. Which copy is meant cannot be known, however it was placed.
        for (const std::size_t m : {std::size_t{16}, std::size_t{32}, std::size_t{64}}) {
            if (r.start < m || r.end + m > len) break;
            const std::uint8_t* ctx = ori.data() + (r.start - m);
            const std::size_t n = r.end - r.start + 2 * m;
            std::size_t in_ori = 0, in_tgt = 0;
            if (occurrences(ori, ctx, n, in_ori) == 1 && occurrences(tgt, ctx, n, in_tgt) > 1)
                fail("range [" + num(std::uint64_t{r.start}) + ", " + num(std::uint64_t{r.end}) + ") placed though its " +
                     num(std::uint64_t{m}) + " bytes on each side occur once in ORI and more often in TARGET");
        }
        if (r.margin == 0)
            fail("range [" + num(std::uint64_t{r.start}) + ", " + num(std::uint64_t{r.end}) + ") moved by " +
                 num(r.shift) + " has no context of 16, 32 or 64 bytes found once in ORI and once in TARGET there, "
                 "and no span of anchors that places it there");
        ranges.push_back(r);
        i = j;
    }
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        const Range& a = ranges[i];
        if (i > 0) {
            const Range& b = ranges[i - 1];
            if (static_cast<std::int64_t>(a.start) + a.shift < static_cast<std::int64_t>(b.end) + b.shift)
                fail("range at " + num(std::uint64_t{a.start}) + " (moved by " + num(a.shift) + ") lands before the end of range at " +
                     num(std::uint64_t{b.start}) + " (moved by " + num(b.shift) + ")");
        }
        for (std::size_t j = i + 1; j < ranges.size(); ++j) {
            const Range& b = ranges[j];
            const bool overlap = a.start - a.margin < b.end + b.margin && b.start - b.margin < a.end + a.margin;
            if (overlap && a.shift != b.shift)
                fail("ranges at " + num(std::uint64_t{a.start}) + " and " + num(std::uint64_t{b.start}) +
                     " have overlapping contexts (margins " + num(std::uint64_t{a.margin}) + ", " +
                     num(std::uint64_t{b.margin}) + ") but moved by " + num(a.shift) + " and " + num(b.shift));
        }
    }
}

// Buffer sizes that put the edges of MOD's and ORI's buffers everywhere: around the
// engine's 8-byte keys, 16-byte fill runs, 32-key and 39-byte samples and 64-byte lookback.
std::size_t pick_buffer(std::uint8_t how, std::uint8_t extra) {
    static const std::size_t sizes[] = {1,  2,  3,  7,  8,  9,  15, 16, 17,  31,
                                        32, 33, 38, 39, 40, 63, 64, 65, 127, 4096};
    if (how < 160) return sizes[how % (sizeof sizes / sizeof sizes[0])];
    if (how < 224) return std::size_t{1} + extra;
    return ori::pair_buffer_size;
}

// A private folder for the file route, made once per process and removed at its end. The
// path is never destroyed, so that the removal at exit can still read it.
const std::filesystem::path& scratch_folder() {
    static const std::filesystem::path* const folder = [] {
        const std::filesystem::path base = std::filesystem::temp_directory_path();
        std::random_device random;
        for (int tries = 0; tries < 100; ++tries) {
            auto* p = new std::filesystem::path(base / ("ori-fuzz-" + std::to_string(random()) + std::to_string(random())));
            if (std::filesystem::create_directory(*p)) {
                std::filesystem::permissions(*p, std::filesystem::perms::owner_all);
                return p;
            }
            delete p;
        }
        std::fprintf(stderr, "no folder of our own could be made under %s\n", base.string().c_str());
        std::abort();
    }();
    static const int removed_at_exit = std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(*folder, ignored);
    });
    (void)removed_at_exit;
    return *folder;
}

void write_file(const std::filesystem::path& path, const Bytes& b) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    if (!out.flush()) {
        std::fprintf(stderr, "could not write %s\n", path.string().c_str());
        std::abort();
    }
}

bool same_bytes(const ori::ByteImage& a, const ori::ByteImage& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

// The trio again through files, which the engine reads through another reader: the outcome
// must not depend on where the bytes came from.
void compare_with_files(const Bytes& mod, const Bytes& ori, const Bytes& tgt, const std::deque<bool>& answers,
                        std::size_t buffer, const ori::TransferResult& mem, const std::vector<Box>& mem_boxes) {
    const std::filesystem::path& dir = scratch_folder();
    write_file(dir / "mod.bin", mod);
    write_file(dir / "ori.bin", ori);
    write_file(dir / "target.bin", tgt);
    Recorder boxes(answers);
    const ori::TransferResult got =
        ori::analyse_and_patch(dir / "mod.bin", dir / "ori.bin", dir / "target.bin", boxes, buffer);
    for (const char* name : {"mod.bin", "ori.bin", "target.bin"}) std::filesystem::remove(dir / name);

    const std::string where = "files and memory, buffer " + std::to_string(buffer) + ": ";
    if (got.status != mem.status) disagree(where + "the status", mod, tgt);
    if (boxes.boxes != mem_boxes) disagree(where + "the boxes", mod, tgt);
    if (got.count != mem.count) disagree(where + "the count", mod, tgt);
    if (!same_bytes(got.patched, mem.patched)) disagree(where + "the patched bytes", mod, tgt);
    const bool found = got.search && got.search->found, mem_found = mem.search && mem.search->found;
    if (found != mem_found) disagree(where + "whether a placement was found", mod, tgt);
    if (!found) return;
    const ori::Placement &f = *got.search->found, &m = *mem.search->found;
    if (f.kind != m.kind || f.offset != m.offset) disagree(where + "the kind of placement", mod, tgt);
    if (f.count != m.count) disagree(where + "the placement's count", mod, tgt);
    if (!same_bytes(f.patched, m.patched)) disagree(where + "the placement's bytes", mod, tgt);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    // The last bytes choose the buffer, the file route and the shapes that stress the
    // placement search; the bytes from the front build the trio as before.
    const std::uint8_t buffer_how = in.tail(), buffer_extra = in.tail(), route = in.tail(), shape_seed = in.tail();
    const std::size_t buffer = pick_buffer(buffer_how, buffer_extra);
    const bool via_files = (route & 7) == 5;
    const bool stress = (route & 0x80) != 0;

    const std::uint8_t relation = in.byte() % 5;
    std::uint64_t seed = 0;
    for (int i = 0; i < 8; ++i) seed = seed << 8 | in.byte();
    Noise noise(seed);
    Noise shape(seed ^ (std::uint64_t{shape_seed} + 1) * 0x9E3779B97F4A7C15ULL);

    std::size_t len = pick_length(in);
    if (stress && (route & 0x08) && buffer < 12000) {
        // Just past a whole number of buffers.
        len = (1 + shape.below(std::max<std::size_t>(1, 12000 / buffer))) * buffer + shape.below(10);
    }
    std::size_t len_tgt = len;
    const std::size_t factor = 2 + in.byte() % 3;
    switch (relation) {
        case 0: break;                                  // the same size
        case 1: len_tgt = len * factor; break;          // TARGET a whole multiple of the pair
        case 2: len_tgt = len; len *= factor; break;    // the pair a whole multiple of TARGET
        case 3: len_tgt = len + 1 + in.byte(); break;   // neither
        default:                                        // empty on one side or both
            if (in.byte() & 1) len = 0;
            if (in.byte() & 1) len_tgt = 0;
    }
    Bytes ori = noise.bytes(len);
    if (stress && (route & 0x10) && len > 0) {
        // Runs of fill (erased flash, zero padding), some starting just before a buffer's edge.
        for (std::size_t runs = 1 + shape.below(4); runs > 0; --runs) {
            const std::size_t run = fill_run + shape.below(shape.next() < 64 ? 2000 : 100);
            std::size_t at = shape.below(len);
            if ((shape.next() & 1) && buffer < len) at = std::min(len - 1, at / buffer * buffer + buffer - shape.below(32) % buffer);
            const std::uint8_t value = (shape.next() & 1) ? 0xFF : 0x00;
            std::fill(ori.begin() + static_cast<std::ptrdiff_t>(at),
                      ori.begin() + static_cast<std::ptrdiff_t>(std::min(len, at + run)), value);
        }
    }
    if (stress && (route & 0x20) && len > 0) {
        // A stretch of ORI repeated elsewhere in ORI, as tables often are.
        for (std::size_t copies = 1 + shape.below(2); copies > 0; --copies) {
            const std::size_t from = shape.below(len), to = shape.below(len);
            const std::size_t n = std::min({fill_run + shape.below(1500), len - from, len - to});
            std::memmove(ori.data() + to, ori.data() + from, n);
        }
    }
    Bytes mod = ori;

    // Differences: sparse runs at chosen places, or dense across a stretch.
    const std::uint8_t kind = in.byte();
    if (!ori.empty()) {
        if (kind < 40) {
            const std::size_t from = in.u16() % len, to = std::min(len, from + in.u16() % 9000);
            for (std::size_t a = from; a < to; ++a)
                if (noise.next() & 1) mod[a] = static_cast<std::uint8_t>(ori[a] ^ (noise.next() | 1));
        } else {
            for (int runs = kind % 8; runs > 0; --runs) {
                std::size_t at = (static_cast<std::size_t>(in.u16()) << 4 | in.byte() % 16) % len;
                if (in.byte() & 1) at = (at | 4095) % len;  // just before a chunk boundary
                for (std::size_t r = 1 + in.byte() % 70; r > 0 && at < len; --r, ++at)
                    mod[at] = static_cast<std::uint8_t>(ori[at] ^ (1 + in.byte() % 255));
            }
        }
    }

    // TARGET: ORI where the pair lands (or noise), then edits at chosen places.
    Bytes tgt = noise.bytes(len_tgt);
    if (len_tgt >= len) {
        std::copy(ori.begin(), ori.end(), tgt.end() - static_cast<std::ptrdiff_t>(len));
    } else if (len_tgt > 0 && len % len_tgt == 0) {
        std::copy(ori.end() - static_cast<std::ptrdiff_t>(len_tgt), ori.end(), tgt.begin());
    }
    for (int edits = in.byte() % 4; edits > 0 && !tgt.empty(); --edits) {
        const std::size_t at = in.u16() % len_tgt;
        tgt[at] = in.byte();
    }

    std::deque<bool> answers;
    const std::uint8_t bits = in.byte();
    answers.push_back((bits & 3) != 0);  // mostly yes

    // Another read or another version: ORI's bytes with some inserted and some left out.
    if (const std::uint8_t moved = in.byte(); moved != 0 && !ori.empty()) {
        const std::size_t insert_at = in.u16() % len, cut_at = in.u16() % len;
        const Bytes inserted = noise.bytes(moved % 64 + 1);
        Bytes other(ori.begin(), ori.begin() + static_cast<std::ptrdiff_t>(insert_at));
        other.insert(other.end(), inserted.begin(), inserted.end());
        other.insert(other.end(), ori.begin() + static_cast<std::ptrdiff_t>(insert_at), ori.end());
        const std::size_t drop = std::min<std::size_t>(in.byte() % 80, other.size() - std::min(other.size(), cut_at));
        other.erase(other.begin() + static_cast<std::ptrdiff_t>(std::min(cut_at, other.size())),
                    other.begin() + static_cast<std::ptrdiff_t>(std::min(cut_at + drop, other.size())));
        if (moved & 0x80) other.erase(other.begin(), other.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(moved & 0x3F, other.size())));
        tgt = std::move(other);
        len_tgt = tgt.size();
    }
    if (stress && (route & 0x40) && !ori.empty()) {
        // A second copy of ORI, whole or a stretch of it, after TARGET's own bytes.
        const std::size_t from = (shape.next() & 1) ? 0 : shape.below(len);
        const std::size_t n = (shape.next() & 1) ? len - from : 1 + shape.below(len - from);
        tgt.insert(tgt.end(), ori.begin() + static_cast<std::ptrdiff_t>(from),
                   ori.begin() + static_cast<std::ptrdiff_t>(from + n));
        len_tgt = tgt.size();
    }

    const Outcome want = reference(mod, ori, tgt, answers);
    Recorder boxes(answers);
    ori::TransferResult got = ori::transfer_images(image_of(mod), image_of(ori), image_of(tgt), boxes, buffer);

    if (got.status != want.status) disagree("the status", mod, tgt);
    if (boxes.boxes != want.boxes) {
        for (const Box& b : boxes.boxes) std::fprintf(stderr, "engine:    %s\n", b.kind.c_str());
        for (const Box& b : want.boxes) std::fprintf(stderr, "reference: %s\n", b.kind.c_str());
        disagree("the boxes", mod, tgt);
    }
    if (want.status == ori::TransferStatus::applied) {
        if (got.count != want.count) disagree("the count", mod, tgt);
        if (got.patched.size() != want.patched.size() ||
            (!want.patched.empty() && std::memcmp(got.patched.data(), want.patched.data(), want.patched.size()) != 0))
            disagree("the patched bytes", mod, tgt);
    }
    if (got.search && got.search->found) {
        if (got.status != ori::TransferStatus::failed) disagree("a placement offered beside a transfer", mod, tgt);
        check_placement(mod, ori, tgt, *got.search->found);
    }
    if (got.mismatch) {
        const std::uint64_t seen = got.mismatch->agree + got.mismatch->already_mod + got.mismatch->other;
        std::uint64_t changes = 0;
        for (std::size_t a = 0; a < len; ++a) changes += mod[a] != ori[a];
        if (seen != changes || got.mismatch->other + got.mismatch->already_mod == 0)
            disagree("the mismatch counts", mod, tgt);
    }
    if (via_files) compare_with_files(mod, ori, tgt, answers, buffer, got, boxes.boxes);
    return 0;
}
