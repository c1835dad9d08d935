// How many synthetic version pairs the tool transfers (see version_corpus.h): of the pairs
// whose every changed place survives in TARGET, how many come out exactly as the ground
// truth says; and how many outputs, offered for any pair, differ from it (must be none).
// usage: placement-coverage [PAIRS [FIRST_SEED]]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "report_text.h"
#include "transfer.h"
#include "version_corpus.h"

namespace {

class Quiet : public ori::MessageBoxes {
public:
    void refuse(const ori::Refusal&) override {}
    bool ask(const ori::Question&) override { return true; }
};

ori::ByteImage image(const bench::Bytes& b) {
    ori::ByteImage i(b.size());
    std::copy(b.begin(), b.end(), i.data());
    return i;
}

}  // namespace

int main(int argc, char** argv) {
    // Text that is not a number reads as 0; with 0 pairs the loop is skipped and the exit code is
    // 0.
    const unsigned long pairs = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
    const unsigned long first = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1;
    unsigned long survive = 0, placed = 0, wrong = 0, reads = 0, reads_placed = 0;
    std::map<std::string, unsigned long> refusals;  // the first reason given, for pairs that survive
    double seconds = 0;
    for (unsigned long i = 0; i < pairs; ++i) {
        // The pair is made from the seed alone, so a seed printed for a wrong placement can be
        // passed as FIRST_SEED with PAIRS 1 to run that case again.
        const auto seed = static_cast<std::uint32_t>(first + i);
        const bench::VersionPair p = bench::make_version_pair(seed);
        Quiet boxes;
        // The clock also covers the three image copies made for the call, but not the making of
        // the pair.
        const auto start = std::chrono::steady_clock::now();
        ori::TransferResult r = ori::transfer_images(image(p.mod), image(p.ori), image(p.tgt), boxes);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Points into `r`, at the applied image or at the one the search offers; null means that
        // the tool gave no output.
        const ori::ByteImage* out = nullptr;
        if (r.status == ori::TransferStatus::applied) out = &r.patched;
        if (r.search && r.search->found) out = &r.search->found->patched;
        // Without an expected image nothing can be right, so any output for such a pair counts as
        // wrong.
        const bool right = out && p.expected && out->size() == p.expected->size() &&
                           std::equal(p.expected->begin(), p.expected->end(), out->data());
        if (out && !right) {
            ++wrong;
            std::printf("WRONG placement: seed %u\n", seed);
        }
        // Skipped only after the check above: pairs whose changes do not survive still count
        // towards wrong placements, but not towards the transfer rate.
        if (!p.expected) continue;
        ++survive;
        reads += p.another_read;
        if (right) {
            ++placed;
            reads_placed += p.another_read;
        } else if (r.search) {
            // Cuts the report down to its first reason, so that equal reasons share one count. For
            // instance, "x):\n4 bytes, no match\nmore" loses the three characters "):\n" and all
            // before them, then everything from the next line break, then the text up to and
            // including "bytes, ", leaving "no match".
            std::string why = ori::unplaced_details(*r.search);
            const std::size_t list = why.find("):\n");
            if (list != std::string::npos) why = why.substr(list + 3);
            why = why.substr(0, why.find('\n'));
            const std::size_t bytes = why.find("bytes, ");
            if (bytes != std::string::npos) why = why.substr(bytes + 7);
            ++refusals[why];
        } else {
            ++refusals["no search"];
        }
    }
    std::printf("pairs %lu (seeds %lu to %lu), changes survive in %lu\n", pairs, first, first + pairs - 1, survive);
    // The other versions are what remains after the other reads: with 900 surviving pairs, 400 of
    // them reads, the last total is 500. The rate is printed as 0.0 when no pair survives, which
    // avoids dividing by zero.
    std::printf("transferred %lu of %lu (%.1f %%): other reads %lu of %lu, other versions %lu of %lu\n", placed, survive,
                survive ? 100.0 * static_cast<double>(placed) / static_cast<double>(survive) : 0.0, reads_placed, reads,
                placed - reads_placed, survive - reads);
    std::printf("wrong placements %lu\n", wrong);
    std::printf("time in the engine %.1f s\n", seconds);
    for (const auto& [why, n] : refusals) std::printf("  refused %lu: %s\n", n, why.c_str());
    // Only a wrong placement fails the run; refusals lower the rate but leave the exit code at 0.
    return wrong == 0 ? 0 : 1;
}
