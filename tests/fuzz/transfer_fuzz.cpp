// Differential fuzzing of the transfer: each input becomes a MOD/ORI/TARGET trio and the
// answers to the size questions; the engine's outcome, every box it shows (kind, title,
// text, in order), the count and the patched bytes must equal those of a plain reference
// written straight from the rules below. Any difference aborts with a description.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <string>
#include <vector>

#include "transfer.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads the fuzzer's bytes as small numbers; past the end everything is zero.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    std::uint32_t u16() { return static_cast<std::uint32_t>(byte()) | static_cast<std::uint32_t>(byte()) << 8; }
    [[nodiscard]] bool done() const { return pos_ >= size_; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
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

struct Box {
    bool question;
    std::string title, text;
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
    void show_error(const std::string& title, const std::string& text) override {
        boxes.push_back({false, title, text});
    }
    bool ask_yes_no(const std::string& title, const std::string& text) override {
        boxes.push_back({true, title, text});
        if (answers_.empty()) return false;
        const bool a = answers_.front();
        answers_.pop_front();
        return a;
    }
    std::vector<Box> boxes;

private:
    std::deque<bool> answers_;
};

std::string hex(std::uint64_t n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%06" PRIX64, n);
    return buf;
}

// The rules, one byte at a time, with no shortcut.
Outcome reference(const Bytes& mod, const Bytes& ori, const Bytes& tgt, std::deque<bool> answers) {
    Outcome o;
    const auto ask = [&](const std::string& text) {
        o.boxes.push_back({true, "Size notice", text});
        if (answers.empty()) return false;
        const bool a = answers.front();
        answers.pop_front();
        return a;
    };
    const std::uint64_t n = mod.size(), m = ori.size(), t = tgt.size();
    if (n != m) {
        o.boxes.push_back({false, "Size mismatch", "MOD and ORI are not the same size.\n\nMOD: " + std::to_string(n) +
                                                       " bytes\nORI: " + std::to_string(m) + " bytes"});
        return o;
    }
    std::int64_t offset = 0;
    bool big = false;
    std::uint64_t cut = 0;
    if (t == n) {
    } else if (n > 0 && t > n && t % n == 0) {
        offset = static_cast<std::int64_t>(t - n);
        if (!ask("MOD/ORI are smaller than TARGET.\n\nChanges will be applied to the END of TARGET\nat offset " +
                 hex(t - n) + ".\n\nContinue?")) {
            o.status = ori::TransferStatus::cancel;
            return o;
        }
    } else if (t > 0 && n > t && n % t == 0) {
        big = true;
        cut = n - t;
        offset = -static_cast<std::int64_t>(cut);
        if (!ask("MOD/ORI are larger than TARGET.\n\nTARGET is assumed to be the END segment\nstarting at " + hex(cut) +
                 ".\n\nContinue?")) {
            o.status = ori::TransferStatus::cancel;
            return o;
        }
    } else {
        o.boxes.push_back({false, "Unsupported sizes", "Unsupported size combination:\n\nMOD: " + std::to_string(n) +
                                                           " bytes\nORI: " + std::to_string(m) +
                                                           " bytes\nTARGET: " + std::to_string(t) + " bytes"});
        return o;
    }
    std::vector<std::uint64_t> diffs;
    for (std::uint64_t a = 0; a < n; ++a)
        if (mod[a] != ori[a]) diffs.push_back(a);
    for (const std::uint64_t a : diffs) {
        if (big && a < cut) {
            o.boxes.push_back({false, "Unsupported change location",
                               "Change at " + hex(a) + " lies outside the END segment\n(must be \u2265 " + hex(cut) +
                                   ").\n\nTransfer manually in WinOLS."});
            return o;
        }
        const std::int64_t at = static_cast<std::int64_t>(a) + offset;
        if (at < 0 || static_cast<std::uint64_t>(at) >= t || tgt[static_cast<std::size_t>(at)] != ori[a]) return o;
    }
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

// A placement offered after a failed transfer must keep the rules, checked here straight:
// the output is TARGET with every MOD byte written at one place per change and nothing else
// changed; with one offset, TARGET holds the ORI byte at each change moved by it and agrees
// with ORI on 99 % of their overlap; with moved ranges, each range (changes closer than 32
// bytes apart) has ORI bytes around it, 16, 32 or 64 on each side, found once in ORI and once
// in TARGET where its changes went, in ORI's order.
bool placement_keeps_the_rules(const Bytes& mod, const Bytes& ori, const Bytes& tgt, const ori::Placement& p) {
    std::vector<std::uint64_t> diffs;
    for (std::uint64_t a = 0; a < mod.size(); ++a)
        if (mod[a] != ori[a]) diffs.push_back(a);
    if (diffs.empty() || p.count != diffs.size() || p.patched.size() != tgt.size()) return false;
    std::size_t changed = 0;
    for (std::size_t i = 0; i < tgt.size(); ++i) changed += p.patched[i] != tgt[i];
    if (changed != diffs.size()) return false;
    const auto lands = [&](std::uint64_t a, std::int64_t shift) {
        const std::int64_t t = static_cast<std::int64_t>(a) + shift;
        if (t < 0 || t >= static_cast<std::int64_t>(tgt.size())) return false;
        const auto i = static_cast<std::size_t>(t);
        return tgt[i] == ori[a] && p.patched[i] == mod[a];
    };
    if (p.kind == ori::Placement::Kind::one_offset) {
        std::uint64_t overlap = 0, agree = 0;
        for (std::uint64_t a = 0; a < ori.size(); ++a) {
            const std::int64_t t = static_cast<std::int64_t>(a) + p.offset;
            if (t < 0 || t >= static_cast<std::int64_t>(tgt.size())) continue;
            ++overlap;
            agree += tgt[static_cast<std::size_t>(t)] == ori[a];
        }
        if (100 * agree < 99 * overlap) return false;
        for (const std::uint64_t a : diffs)
            if (!lands(a, p.offset)) return false;
        return true;
    }
    std::int64_t free_from = std::numeric_limits<std::int64_t>::min();
    for (std::size_t i = 0; i < diffs.size();) {
        std::size_t j = i + 1;
        while (j < diffs.size() && diffs[j] < diffs[j - 1] + 1 + 32) ++j;
        const std::uint64_t start = diffs[i], end = diffs[j - 1] + 1;
        bool placed = false;
        for (const std::uint64_t m : {std::uint64_t{16}, std::uint64_t{32}, std::uint64_t{64}}) {
            if (start < m || end + m > ori.size()) break;
            const std::uint8_t* ctx = ori.data() + (start - m);
            const std::size_t n = static_cast<std::size_t>(end - start + 2 * m);
            std::size_t in_ori = 0, in_tgt = 0;
            if (occurrences(ori, ctx, n, in_ori) != 1 || occurrences(tgt, ctx, n, in_tgt) != 1) continue;
            const std::int64_t shift = static_cast<std::int64_t>(in_tgt + m) - static_cast<std::int64_t>(start);
            bool all = true;
            for (std::size_t k = i; k < j; ++k) all = all && lands(diffs[k], shift);
            if (!all) continue;
            if (static_cast<std::int64_t>(start) + shift < free_from) return false;
            free_from = static_cast<std::int64_t>(end) + shift;
            placed = true;
            break;
        }
        if (!placed) return false;
        i = j;
    }
    return true;
}

[[noreturn]] void disagree(const char* what, const Bytes& mod, const Bytes& tgt) {
    std::fprintf(stderr, "engine and reference disagree on %s (pair %zu bytes, TARGET %zu bytes)\n", what, mod.size(),
                 tgt.size());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    const std::uint8_t relation = in.byte() % 5;
    std::uint64_t seed = 0;
    for (int i = 0; i < 8; ++i) seed = seed << 8 | in.byte();
    Noise noise(seed);

    std::size_t len = pick_length(in);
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

    const Outcome want = reference(mod, ori, tgt, answers);
    Recorder boxes(answers);
    ori::TransferResult got = ori::transfer_images(image_of(mod), image_of(ori), image_of(tgt), boxes);

    if (got.status != want.status) disagree("the status", mod, tgt);
    if (boxes.boxes != want.boxes) {
        for (const Box& b : boxes.boxes) std::fprintf(stderr, "engine:    %s | %s\n", b.title.c_str(), b.text.c_str());
        for (const Box& b : want.boxes) std::fprintf(stderr, "reference: %s | %s\n", b.title.c_str(), b.text.c_str());
        disagree("the boxes", mod, tgt);
    }
    if (want.status == ori::TransferStatus::applied) {
        if (got.count != want.count) disagree("the count", mod, tgt);
        if (got.patched.size() != want.patched.size() ||
            (!want.patched.empty() && std::memcmp(got.patched.data(), want.patched.data(), want.patched.size()) != 0))
            disagree("the patched bytes", mod, tgt);
    }
    if (got.search && got.search->found && !placement_keeps_the_rules(mod, ori, tgt, *got.search->found))
        disagree("the rules of the placement", mod, tgt);
    if (got.mismatch) {
        const std::uint64_t seen = got.mismatch->agree + got.mismatch->already_mod + got.mismatch->other;
        std::uint64_t changes = 0;
        for (std::size_t a = 0; a < len; ++a) changes += mod[a] != ori[a];
        if (seen != changes || got.mismatch->other + got.mismatch->already_mod == 0)
            disagree("the mismatch counts", mod, tgt);
    }
    return 0;
}
