// Small tunes of a real program carried onto its next release. ORI is one build of a program,
// TARGET the next; each tune changes 1 to 4 bytes at one place of ORI whose 512 surrounding
// bytes (256 on each side) occur exactly once in ORI and exactly once in TARGET, so that the
// truth is known: the change belongs where those surroundings lie in TARGET. Every output is
// checked against TARGET with the MOD bytes at that true place.
//
// Places are drawn from three pools, in turn:
//   any     every place with such surroundings
//   data    inside printable text or zero bytes (32 bytes around the change), as in tables
//   chance  data that moved, where TARGET at the SAME address happens to hold the ORI bytes:
//           a transfer at the same address would write into the wrong data
// usage: real-version ORI TARGET [TUNES [FIRST_SEED]]
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "report_text.h"
#include "transfer.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t side = 256;
constexpr std::size_t window = 2 * side;
constexpr std::size_t max_changed = 4;

// Answers yes to every question and counts the boxes.
class AnswerYes : public ori::MessageBoxes {
public:
    void refuse(const ori::Refusal& refusal) override {
        switch (refusal.kind) {
            case ori::Refusal::Kind::size_mismatch: ++errors["size mismatch"]; break;
            case ori::Refusal::Kind::unsupported_sizes: ++errors["unsupported sizes"]; break;
            case ori::Refusal::Kind::change_outside_end: ++errors["change outside the end"]; break;
        }
    }
    bool ask(const ori::Question& question) override {
        ++questions[question.kind == ori::Question::Kind::pair_smaller ? "pair smaller" : "pair larger"];
        return true;
    }
    std::map<std::string, unsigned long> errors, questions;
};

Bytes read_all(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(std::string("cannot read ") + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

ori::ByteImage image(const Bytes& b) {
    ori::ByteImage i(b.size());
    std::copy(b.begin(), b.end(), i.data());
    return i;
}

bool same(const ori::ByteImage& a, const Bytes& b) {
    return a.size() == b.size() && std::equal(b.begin(), b.end(), a.data());
}

// A hash of every `window` bytes, by start. Bytes are first mapped through a random table so
// that runs of one value or of a short pattern do not collide more than others. Equal windows
// always hash alike, so a hash seen once belongs to a window that occurs once.
std::vector<std::uint64_t> window_hashes(const Bytes& b) {
    if (b.size() < window) return {};
    std::array<std::uint64_t, 256> table{};
    std::mt19937_64 rng(0x5eed);
    for (auto& t : table) t = rng();
    constexpr std::uint64_t base = 0x100000001b3ULL;
    std::uint64_t top = 1;  // base^(window-1)
    for (std::size_t i = 1; i < window; ++i) top *= base;
    std::vector<std::uint64_t> h(b.size() - window + 1);
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < window; ++i) v = v * base + table[b[i]];
    h[0] = v;
    for (std::size_t s = 1; s < h.size(); ++s) {
        v = (v - table[b[s - 1]] * top) * base + table[b[s + window - 1]];
        h[s] = v;
    }
    return h;
}

struct Candidate {
    std::size_t at = 0;     // ORI address of the first changed byte
    std::size_t truth = 0;  // where it lies in TARGET
};

struct Pools {
    std::vector<Candidate> any, data;
    std::array<std::vector<Candidate>, max_changed> chance;  // by the number of bytes changed - 1
    std::size_t unmoved = 0;
};

bool texty(std::uint8_t c) { return c == 0 || (c >= 0x20 && c < 0x7f); }

Pools find_places(const Bytes& ori, const Bytes& tgt) {
    const std::vector<std::uint64_t> ho = window_hashes(ori);
    const std::vector<std::uint64_t> ht = window_hashes(tgt);
    std::vector<std::uint64_t> ho_sorted = ho;
    std::sort(ho_sorted.begin(), ho_sorted.end());
    std::vector<std::pair<std::uint64_t, std::size_t>> ht_sorted(ht.size());
    for (std::size_t s = 0; s < ht.size(); ++s) ht_sorted[s] = {ht[s], s};
    std::sort(ht_sorted.begin(), ht_sorted.end());

    Pools pools;
    for (std::size_t s = 0; s < ho.size(); ++s) {
        const auto [olo, ohi] = std::equal_range(ho_sorted.begin(), ho_sorted.end(), ho[s]);
        if (ohi - olo != 1) continue;
        const auto tlo = std::lower_bound(ht_sorted.begin(), ht_sorted.end(), std::make_pair(ho[s], std::size_t{0}));
        if (tlo == ht_sorted.end() || tlo->first != ho[s]) continue;
        if (tlo + 1 != ht_sorted.end() && (tlo + 1)->first == ho[s]) continue;
        const std::size_t q = tlo->second;
        if (std::memcmp(ori.data() + s, tgt.data() + q, window) != 0) continue;  // a hash collision
        const Candidate c{s + side, q + side};
        pools.any.push_back(c);
        if (std::all_of(ori.begin() + static_cast<std::ptrdiff_t>(c.at - 16),
                        ori.begin() + static_cast<std::ptrdiff_t>(c.at + 16), texty))
            pools.data.push_back(c);
        if (c.at == c.truth) {
            ++pools.unmoved;
            continue;
        }
        for (std::size_t k = 1; k <= max_changed && c.at + k <= tgt.size(); ++k) {
            if (tgt[c.at + k - 1] != ori[c.at + k - 1]) break;
            pools.chance[k - 1].push_back(c);
        }
    }
    return pools;
}

struct Tally {
    unsigned long tries = 0, applied_right = 0, applied_wrong = 0, found_right = 0, found_wrong = 0, refused = 0,
                  cancelled = 0;
    void print(const char* name) const {
        const unsigned long right = applied_right + found_right;
        std::printf("%-7s tries %4lu  applied right %4lu wrong %lu  found right %4lu wrong %lu  refused %4lu", name,
                    tries, applied_right, applied_wrong, found_right, found_wrong, refused);
        if (cancelled) std::printf("  cancelled %lu", cancelled);
        std::printf("  transferred %.1f %%\n",
                    tries ? 100.0 * static_cast<double>(right) / static_cast<double>(tries) : 0.0);
    }
    void add(const Tally& o) {
        tries += o.tries, applied_right += o.applied_right, applied_wrong += o.applied_wrong;
        found_right += o.found_right, found_wrong += o.found_wrong, refused += o.refused, cancelled += o.cancelled;
    }
};

// The first reason a refusal gives, without its addresses.
std::string refusal_reason(const ori::TransferResult& r) {
    if (!r.search) return r.moved ? "moved surroundings, no search" : "no search";
    const ori::PlacementSearch& s = *r.search;
    if (!s.unplaced.empty()) return ori::unplaced_reason(s.unplaced.front());
    if (s.offset_refused) return "offset refused";
    if (s.offset_doubt) return "offset doubt";
    if (s.too_many_ranges) return "too many ranges";
    if (s.out_of_order) return "out of order";
    return "other";
}

double median_ms(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The transfer of MOD and ORI onto `tgt`, timed `rounds` times; the copy of TARGET is made
// before the clock starts.
double time_transfer(const ori::ByteImage& mod, const ori::ByteImage& ori, const Bytes& tgt, int rounds) {
    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i) {
        AnswerYes boxes;
        ori::ByteImage t = image(tgt);
        const auto start = std::chrono::steady_clock::now();
        [[maybe_unused]] const ori::TransferResult r = ori::transfer_images(mod, ori, std::move(t), boxes);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    return median_ms(ms);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: real-version ORI TARGET [TUNES [FIRST_SEED]]\n");
        return 2;
    }
    try {
        const Bytes ori = read_all(argv[1]);
        const Bytes tgt = read_all(argv[2]);
        const unsigned long tunes = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 300;
        const unsigned long first = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 1;

        const auto t0 = std::chrono::steady_clock::now();
        const Pools pools = find_places(ori, tgt);
        std::size_t differ = 0;
        for (std::size_t i = 0; i < std::min(ori.size(), tgt.size()); ++i) differ += ori[i] != tgt[i];
        std::printf("ORI %zu bytes, TARGET %zu bytes, %zu bytes differ at the same address\n", ori.size(), tgt.size(),
                    differ);
        std::printf("places with surroundings once in each: %zu (%zu not moved), in text or zeros %zu, "
                    "moved with the ORI byte at the same address %zu (all 4 bytes: %zu)  [%.0f ms]\n",
                    pools.any.size(), pools.unmoved, pools.data.size(), pools.chance[0].size(),
                    pools.chance[max_changed - 1].size(),
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());

        const ori::ByteImage ori_image = image(ori);
        const char* names[] = {"any", "data", "chance"};
        std::array<Tally, 3> tally{};
        std::map<std::string, unsigned long> refusals;
        std::map<std::string, unsigned long> error_boxes, questions;
        std::optional<Bytes> timed_mod;  // the first tune placed at found places, for the timing
        std::optional<Bytes> failing_mod;
        double engine_ms = 0;
        for (unsigned long i = 0; i < tunes; ++i) {
            const auto seed = static_cast<std::uint32_t>(first + i);
            std::mt19937 rng(seed);
            const std::size_t pool = seed % 3;
            const std::size_t k = 1 + rng() % max_changed;
            const std::vector<Candidate>& from = pool == 0 ? pools.any : pool == 1 ? pools.data : pools.chance[k - 1];
            if (from.empty()) continue;
            const Candidate c = from[rng() % from.size()];
            Bytes mod = ori;
            Bytes expected = tgt;
            for (std::size_t j = 0; j < k; ++j) {
                mod[c.at + j] = static_cast<std::uint8_t>(ori[c.at + j] ^ (1 + rng() % 255));
                expected[c.truth + j] = mod[c.at + j];
            }

            AnswerYes boxes;
            const auto start = std::chrono::steady_clock::now();
            const ori::TransferResult r = ori::transfer_images(image(mod), ori_image, image(tgt), boxes);
            engine_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            for (const auto& [t, n] : boxes.errors) error_boxes[t] += n;
            for (const auto& [t, n] : boxes.questions) questions[t] += n;

            Tally& t = tally[pool];
            ++t.tries;
            const char* wrong = nullptr;
            if (r.status == ori::TransferStatus::applied) {
                if (same(r.patched, expected)) {
                    ++t.applied_right;
                } else {
                    ++t.applied_wrong;
                    wrong = "applied";
                }
            } else if (r.status == ori::TransferStatus::cancel) {
                ++t.cancelled;
            } else if (r.search && r.search->found) {
                if (!failing_mod) failing_mod = mod;
                if (same(r.search->found->patched, expected)) {
                    ++t.found_right;
                    if (!timed_mod) timed_mod = mod;
                } else {
                    ++t.found_wrong;
                    wrong = "found";
                }
            } else {
                if (!failing_mod) failing_mod = mod;
                ++t.refused;
                ++refusals[std::string(names[pool]) + ": " + refusal_reason(r)];
            }
            if (wrong) {
                std::printf("WRONG %s: seed %u, %s, %zu bytes at 0x%zx, true place 0x%zx\n", wrong, seed, names[pool], k,
                            c.at, c.truth);
            }
        }

        Tally all;
        for (std::size_t p = 0; p < tally.size(); ++p) {
            tally[p].print(names[p]);
            all.add(tally[p]);
        }
        all.print("all");
        std::printf("time in the engine %.0f ms over %lu tunes\n", engine_ms, all.tries);
        for (const auto& [why, n] : refusals) std::printf("  refused %lu: %s\n", n, why.c_str());
        for (const auto& [title, n] : error_boxes) std::printf("  refusal \"%s\": %lu\n", title.c_str(), n);
        for (const auto& [title, n] : questions) std::printf("  question \"%s\": %lu\n", title.c_str(), n);

        // One tune's failing transfer (with the search that found its place, where one did)
        // beside the applied transfer of the same MOD and ORI onto TARGET = ORI.
        const std::optional<Bytes>& pick = timed_mod ? timed_mod : failing_mod;
        if (pick) {
            const ori::ByteImage mod_image = image(*pick);
            constexpr int rounds = 9;
            const double applied = time_transfer(mod_image, ori_image, ori, rounds);
            const double failing = time_transfer(mod_image, ori_image, tgt, rounds);
            std::printf("one tune, median of %d: applied (TARGET = ORI) %.2f ms, %s %.2f ms, ratio %.1f\n", rounds,
                        applied, timed_mod ? "found places" : "refused", failing, failing / applied);
        }
        return all.applied_wrong + all.found_wrong == 0 ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "real-version: %s\n", e.what());
        return 2;
    }
}
