#include "placement_check.h"

#include <algorithm>
#include <optional>

#include "changes.h"

namespace ori {

namespace {

// A sum over the image's 8-byte words, each mixed with its place: a byte changed anywhere
// changes it, and the change of one word can be taken out again on its own. It guards
// against the program's own mistakes, not against a forger, so one multiply will do.
std::uint64_t mix(std::uint64_t word_index, std::uint64_t word) {
    const std::uint64_t x = (word ^ (word_index * 0x9E3779B97F4A7C15ULL)) * 0xFF51AFD7ED558CCDULL;
    return x ^ (x >> 32);
}

std::uint64_t word_at(const ByteImage& image, std::uint64_t w) {
    const std::uint64_t at = w * 8;
    if (at + 8 <= image.size()) return load64(image.data() + at);
    std::uint64_t v = 0;
    for (std::uint64_t i = at; i < image.size(); ++i) v |= std::uint64_t{image[i]} << (8 * (i - at));
    return v;
}

// A stop is heard every 16 MiB: TARGET may be gigabytes.
std::uint64_t fingerprint(const ByteImage& image, StageMeter& meter) {
    constexpr std::uint64_t slice_words = std::uint64_t{2} << 20;
    std::uint64_t sum = 0;
    const std::uint64_t whole = image.size() / 8;
    const std::uint8_t* p = image.data();
    for (std::uint64_t from = 0; from < whole; from += slice_words) {
        const std::uint64_t to = std::min(whole, from + slice_words);
        for (std::uint64_t w = from; w < to; ++w) sum += mix(w, load64(p + 8 * w));
        meter.add(0);
    }
    if (whole * 8 < image.size()) sum += mix(whole, word_at(image, whole));
    return sum;
}

}  // namespace

PlacementCheck::PlacementCheck(const ByteImage& target, StageMeter& meter) : fingerprint_(fingerprint(target, meter)) {}

void PlacementCheck::verify(const ChangeSource& changes, const PairSource& pair, const std::vector<MovedSpan>& spans,
                            const ByteImage& patched, const ChangeDigest& first, StageMeter& meter) const {
    const char* failed = nullptr;  // the first rule broken
    const auto fail = [&](const char* what) {
        if (failed == nullptr) failed = what;
    };
    ChangeDigest again;
    std::uint64_t correction = 0;
    std::optional<std::uint64_t> last_tgt;
    std::size_t span = 0;
    // The word being put back to TARGET's bytes: as patched, and with the ORI bytes.
    std::optional<std::uint64_t> word;
    std::uint64_t as_patched = 0, as_target = 0;
    const auto close_word = [&] {
        if (word) correction += mix(*word, as_patched) - mix(*word, as_target);
        word.reset();
    };

    changes([&](const Change& c) {
        again.add(c);
        while (span < spans.size() && spans[span].end <= c.addr) ++span;
        if (span == spans.size() || c.addr < spans[span].start) {
            fail("a change outside every placed range");
            return;
        }
        const std::int64_t at = static_cast<std::int64_t>(c.addr) + spans[span].shift;
        if (at < 0 || static_cast<std::uint64_t>(at) >= patched.size()) {
            fail("a place outside TARGET");
            return;
        }
        const auto tgt = static_cast<std::uint64_t>(at);
        if (last_tgt && tgt <= *last_tgt) fail("two changes at one place, or out of order");
        last_tgt = tgt;
        if (patched[tgt] != c.new_val) fail("a place without its MOD byte");
        if (!word || *word != tgt / 8) {
            close_word();
            word = tgt / 8;
            as_patched = as_target = word_at(patched, *word);
        }
        const unsigned shift = 8 * static_cast<unsigned>(tgt % 8);
        as_target = (as_target & ~(std::uint64_t{0xFF} << shift)) | (std::uint64_t{c.ori_val} << shift);
    });
    close_word();
    if (again != first) throw pair.changed(first.changed_file(again));
    // With the ORI byte put back at every place, the copy must be TARGET as it was read.
    if (failed == nullptr && fingerprint(patched, meter) - correction != fingerprint_)
        failed = "TARGET changed elsewhere, or held another byte";
    if (failed != nullptr) {
        throw ProgramError(std::string("The changes placed in TARGET failed the last check (") + failed +
                           "). This is a fault of the program, not of your files.");
    }
}

}  // namespace ori
