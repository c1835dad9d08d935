// Two trios that make the search after a failed transfer work hard, each timed (median of 5
// runs, the copy of TARGET made before the clock starts) beside the applied transfer of the
// same MOD and ORI onto TARGET = ORI:
//   a. 16 MiB, 2,048 changed ranges; TARGET another version of ORI with 127 insertions of
//      16 bytes spread over it and cut back to ORI's size, so that ORI's data lies at 128
//      distances. Every change survives, away from the insertions: the search must find
//      each one's place.
//   b. 16 MiB made of 64 identical copies of a 256 KiB block, except for 2,048 unique 40-byte
//      islands, each with one changed byte in its middle; TARGET = ORI except that one changed
//      byte holds a third value. Nothing may be written.
// With a folder, each trio is also written there (a/ and b/, each with mod.mod, ori.ori,
// target.bin, and applied/ with TARGET = ORI), so that bench/median.sh can time both
// through files, reading included, as a user meets them.
// usage: slow-cases [DIR]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "report_text.h"
#include "transfer.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t mib = std::size_t{1} << 20;
constexpr int rounds = 5;

class AnswerYes : public ori::MessageBoxes {
public:
    void refuse(const ori::Refusal&) override {}
    bool ask(const ori::Question&) override { return true; }
};

ori::ByteImage image(const Bytes& b) {
    ori::ByteImage i(b.size());
    std::copy(b.begin(), b.end(), i.data());
    return i;
}

Bytes random_bytes(std::size_t n, std::mt19937_64& rng) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; i += 8) {
        const std::uint64_t v = rng();
        for (std::size_t j = 0; j < 8 && i + j < n; ++j) b[i + j] = static_cast<std::uint8_t>(v >> (8 * j));
    }
    return b;
}

// A byte other than `a` and `b`.
std::uint8_t third(std::uint8_t a, std::uint8_t b) {
    std::uint8_t c = static_cast<std::uint8_t>(a + 1);
    while (c == a || c == b) ++c;
    return c;
}

struct Timed {
    double ms = 0;
    ori::TransferResult first;  // the result of the first run
};

Timed time_transfer(const ori::ByteImage& mod, const ori::ByteImage& ori, const Bytes& tgt) {
    std::vector<double> ms;
    Timed t;
    for (int i = 0; i < rounds; ++i) {
        AnswerYes boxes;
        ori::ByteImage copy = image(tgt);
        const auto start = std::chrono::steady_clock::now();
        ori::TransferResult r = ori::transfer_images(mod, ori, std::move(copy), boxes);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        if (i == 0) t.first = std::move(r);
    }
    std::sort(ms.begin(), ms.end());
    t.ms = ms[ms.size() / 2];
    return t;
}

const char* status_name(ori::TransferStatus s) {
    switch (s) {
        case ori::TransferStatus::applied: return "applied";
        case ori::TransferStatus::failed: return "failed";
        case ori::TransferStatus::cancel: return "cancel";
    }
    return "?";
}

// The failing transfer and the applied one of the same MOD and ORI, timed; `judge` says what
// the failing one's first result was.
std::string out_dir;

void write_file(const std::string& path, const Bytes& b) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(b.data(), 1, b.size(), f) != b.size() || std::fclose(f) != 0) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
}

void write_trio(const std::string& dir, const Bytes& mod, const Bytes& ori, const Bytes& tgt) {
    std::filesystem::create_directories(dir);
    write_file(dir + "/mod.mod", mod);
    write_file(dir + "/ori.ori", ori);
    write_file(dir + "/target.bin", tgt);
}

void run_case(const char* name, const Bytes& mod, const Bytes& ori, const Bytes& tgt,
              const std::function<void(const ori::TransferResult&)>& judge) {
    if (!out_dir.empty()) {
        const std::string dir = out_dir + "/" + std::string(1, name[0]);
        write_trio(dir, mod, ori, tgt);
        write_trio(dir + "/applied", mod, ori, ori);
    }
    const ori::ByteImage mod_image = image(mod);
    const ori::ByteImage ori_image = image(ori);
    const Timed applied = time_transfer(mod_image, ori_image, ori);
    const Timed failing = time_transfer(mod_image, ori_image, tgt);
    std::printf("%s\n  applied (TARGET = ORI): %s, %llu changes, median %.1f ms\n", name,
                status_name(applied.first.status), static_cast<unsigned long long>(applied.first.count), applied.ms);
    std::printf("  this TARGET: %s, median %.1f ms, %.1f times the applied transfer\n",
                status_name(failing.first.status), failing.ms, failing.ms / applied.ms);
    judge(failing.first);
}

// Bytes of `b` at ascending `places`, each turned into another value.
Bytes changed(const Bytes& b, const std::vector<std::pair<std::size_t, std::size_t>>& places, std::mt19937_64& rng) {
    Bytes m = b;
    for (const auto& [at, len] : places)
        for (std::size_t i = 0; i < len; ++i) m[at + i] = static_cast<std::uint8_t>(b[at + i] ^ (1 + rng() % 255));
    return m;
}

void another_version() {
    constexpr std::size_t size = 16 * mib;
    constexpr std::size_t insertions = 127, inserted = 16, ranges = 2048, margin = 2048;
    std::mt19937_64 rng(1);
    const Bytes ori = random_bytes(size, rng);

    // Insertion points spread evenly, each moved a little at random.
    std::vector<std::size_t> ins;
    for (std::size_t j = 1; j <= insertions; ++j) ins.push_back(j * (size / (insertions + 1)) + rng() % 4096);
    Bytes tgt;
    tgt.reserve(size + insertions * inserted);
    std::size_t from = 0;
    for (const std::size_t at : ins) {
        tgt.insert(tgt.end(), ori.begin() + static_cast<std::ptrdiff_t>(from), ori.begin() + static_cast<std::ptrdiff_t>(at));
        const Bytes extra = random_bytes(inserted, rng);
        tgt.insert(tgt.end(), extra.begin(), extra.end());
        from = at;
    }
    tgt.insert(tgt.end(), ori.begin() + static_cast<std::ptrdiff_t>(from), ori.end());
    tgt.resize(size);  // the bytes pushed past the end are gone
    const auto shift = [&](std::size_t a) {
        return inserted * static_cast<std::size_t>(std::upper_bound(ins.begin(), ins.end(), a) - ins.begin());
    };
    const std::size_t last = size - insertions * inserted;  // ORI bytes from here on are not in TARGET

    // One changed range of 1 to 8 bytes in each 8 KiB cell, at least `margin` bytes from any
    // insertion point and from the bytes that fell off the end.
    std::vector<std::pair<std::size_t, std::size_t>> places;
    const std::size_t cell = size / ranges;
    for (std::size_t c = 0; c < ranges; ++c) {
        for (;;) {
            const std::size_t len = 1 + rng() % 8;
            const std::size_t at = c * cell + 64 + rng() % (cell - 128);
            const auto next = std::lower_bound(ins.begin(), ins.end(), at);
            const bool near_next = next != ins.end() && *next < at + len + margin;
            const bool near_prev = next != ins.begin() && *(next - 1) + margin > at;
            if (near_next || near_prev || at + len + margin > last) continue;
            places.emplace_back(at, len);
            break;
        }
    }
    const Bytes mod = changed(ori, places, rng);
    Bytes expected = tgt;
    std::size_t count = 0;
    for (const auto& [at, len] : places) {
        for (std::size_t i = 0; i < len; ++i) expected[at + i + shift(at + i)] = mod[at + i];
        count += len;
    }
    std::size_t distances = 0;
    {
        std::vector<std::size_t> d;
        for (const auto& [at, len] : places) d.push_back(shift(at));
        std::sort(d.begin(), d.end());
        distances = static_cast<std::size_t>(std::unique(d.begin(), d.end()) - d.begin());
    }

    char name[160];
    std::snprintf(name, sizeof name,
                  "a. another version: 16 MiB, %zu changed ranges (%zu bytes) at %zu distances, %zu insertions of %zu bytes",
                  places.size(), count, distances, insertions, inserted);
    run_case(name, mod, ori, tgt, [&](const ori::TransferResult& r) {
        if (r.search && r.search->found) {
            const ori::ByteImage& p = r.search->found->patched;
            const bool right = p.size() == expected.size() && std::equal(expected.begin(), expected.end(), p.data());
            std::printf("  placed: yes (%s, %llu changes), correctly: %s\n",
                        r.search->found->kind == ori::Placement::Kind::one_offset ? "one offset" : "moved ranges",
                        static_cast<unsigned long long>(r.search->found->count), right ? "yes" : "NO");
        } else {
            std::printf("  placed: no%s", r.status == ori::TransferStatus::applied ? " (applied at the same addresses)\n" : "\n");
            if (r.search) std::printf("%s", ori::unplaced_details(*r.search).substr(0, 600).c_str());
        }
    });
}

void repeated_blocks() {
    constexpr std::size_t block = 256 * 1024, copies = 64, islands = 2048, island = 40;
    constexpr std::size_t per_copy = islands / copies, slot = block / per_copy;
    std::mt19937_64 rng(2);
    const Bytes one = random_bytes(block, rng);
    Bytes ori;
    ori.reserve(block * copies);
    for (std::size_t c = 0; c < copies; ++c) ori.insert(ori.end(), one.begin(), one.end());

    // Each copy gets its own islands, one in each slot of the block, at a random place in it.
    std::vector<std::pair<std::size_t, std::size_t>> places;
    for (std::size_t c = 0; c < copies; ++c) {
        for (std::size_t j = 0; j < per_copy; ++j) {
            const std::size_t at = c * block + j * slot + 64 + rng() % (slot - 128 - island);
            const Bytes bytes = random_bytes(island, rng);
            std::copy(bytes.begin(), bytes.end(), ori.begin() + static_cast<std::ptrdiff_t>(at));
            places.emplace_back(at + island / 2, 1);
        }
    }
    const Bytes mod = changed(ori, places, rng);
    Bytes tgt = ori;
    const std::size_t odd = places[islands / 2 + 7].first;
    tgt[odd] = third(ori[odd], mod[odd]);

    char name[160];
    std::snprintf(name, sizeof name,
                  "b. repeated blocks: %zu copies of %zu KiB, %zu changes in unique %zu-byte islands, "
                  "TARGET differs at one change",
                  copies, block / 1024, places.size(), island);
    run_case(name, mod, ori, tgt, [&](const ori::TransferResult& r) {
        const bool found = r.search && r.search->found;
        std::printf("  refused: %s\n", r.status != ori::TransferStatus::applied && !found ? "yes" : "NO");
        if (r.search && !found) {
            // The first lines of why: the heading and the first range or two.
            const std::string why = ori::unplaced_details(*r.search);
            std::size_t end = 0;
            for (int line = 0; line < 3 && end != std::string::npos; ++line) end = why.find('\n', end + (line > 0));
            std::string head = why.substr(0, end);
            while (!head.empty() && head.back() == '\n') head.pop_back();
            for (std::size_t at = head.find('\n'); at != std::string::npos; at = head.find('\n', at + 3))
                head.replace(at, 1, "\n  ");
            std::printf("  %s\n", head.c_str());
        }
    });
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) out_dir = argv[1];
    another_version();
    repeated_blocks();
    return 0;
}
