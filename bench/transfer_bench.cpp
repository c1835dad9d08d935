// Times one whole transfer (reading the three files included) and answers yes to any question.
#include <algorithm>
#include <chrono>
#ifdef __linux__
#include <sys/resource.h>
#endif
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

#include "report_text.h"
#include "transfer.h"

namespace {

class AnswerYes : public ori::MessageBoxes {
public:
    void refuse(const ori::Refusal& refusal) override {
        std::cout << "refused (kind " << static_cast<int>(refusal.kind) << "): MOD " << refusal.len_mod << ", ORI "
                  << refusal.len_ori << ", TARGET " << refusal.len_tgt << " bytes\n";
    }
    bool ask(const ori::Question& question) override {
        std::cout << "size question (kind " << static_cast<int>(question.kind) << ", at " << question.at << ") -> yes\n";
        return true;
    }
};

const char* name(ori::TransferStatus s) {
    switch (s) {
        case ori::TransferStatus::applied: return "applied";
        case ori::TransferStatus::failed: return "failed";
        case ori::TransferStatus::cancel: return "cancel";
    }
    return "?";
}

}  // namespace

// Exit status 2 means too few arguments, 1 a failed check or an exception, and 0 anything else. A
// transfer that ends as failed or cancel therefore still exits with 0 unless a check catches it.
int main(int argc, char** argv) {
    // Optional checks after the three paths: TARGET_ADDR=HEX_BYTE that the patched copy must
    // hold, and count=N for the number of changes.
    if (argc < 4) {
        std::cerr << "usage: transfer-bench MOD ORI TARGET [count=N] [TARGET_ADDR=HEX_BYTE]...\n";
        return 2;
    }
    try {
        AnswerYes boxes;
        const auto start = std::chrono::steady_clock::now();
        const ori::TransferResult r = ori::analyse_and_patch(argv[1], argv[2], argv[3], boxes);
        const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
        std::printf("status %s  count %llu  elapsed %.1f ms\n", name(r.status),
                    static_cast<unsigned long long>(r.count), elapsed.count());
#ifdef __linux__
        // Peak memory beside the largest of the three files: the engine holds TARGET whole.
        rusage usage{};
        // Linux gives ru_maxrss in KiB, hence the division by 1024 for MiB. It is the peak of the
        // whole process up to here, taken before the checks and details below allocate anything.
        getrusage(RUSAGE_SELF, &usage);
        std::printf("peak memory %.1f MiB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
#endif
        int wrong = 0;
        for (int i = 4; i < argc; ++i) {
            const std::string check = argv[i];
            const auto eq = check.find('=');
            if (eq == std::string::npos) continue;
            // With a start position of 0, rfind can match at index 0 only, so this is a prefix
            // test. It has to come before the address parsing, which would throw on the word
            // "count".
            if (check.rfind("count=", 0) == 0) {
                if (r.count != std::stoull(check.substr(eq + 1))) ++wrong, std::printf("check %s failed\n", argv[i]);
                continue;
            }
            // The address is read as decimal and the byte as hexadecimal: 4096=7F expects 0x7F at
            // address 4096. Text that is no number makes stoull or stoul throw, which ends the run
            // through the handler below with status 1.
            const std::uint64_t addr = std::stoull(check.substr(0, eq));
            const auto want = static_cast<std::uint8_t>(std::stoul(check.substr(eq + 1), nullptr, 16));
            // The order matters: the size test must come before the indexing, so that an address
            // past the end counts as a failed check instead of reading out of bounds.
            if (r.status != ori::TransferStatus::applied || addr >= r.patched.size() || r.patched[addr] != want) {
                ++wrong;
                std::printf("check %s failed\n", argv[i]);
            }
        }
        if (argc > 4) std::printf("checks: %d of %d failed\n", wrong, argc - 4);
        // A failed check ends the run here, so the placement and mismatch details below are not
        // printed for it.
        if (wrong > 0) return 1;
        if (r.search && r.search->found) {
            const ori::Placement& p = *r.search->found;
            std::printf("placement: %s, %llu changes in %llu ranges\n",
                        p.kind == ori::Placement::Kind::one_offset ? "one offset" : "moved ranges",
                        static_cast<unsigned long long>(p.count), static_cast<unsigned long long>(p.changed_ranges));
        } else if (r.search) {
            // Why not, indented under the line.
            std::string why;
            const std::string details = ori::unplaced_details(*r.search);
            // Splits at line breaks. For "a\nb", the first turn takes 0 to 1; the second starts at
            // 2, finds no break and is clamped to the size 3; the next start, 4, ends the loop. A
            // final line break adds no empty line.
            for (std::size_t at = 0, end; at < details.size(); at = end + 1) {
                end = std::min(details.find('\n', at), details.size());
                why += "  " + details.substr(at, end - at) + "\n";
            }
            std::printf("placement: none, %llu ranges not placed\n%s",
                        static_cast<unsigned long long>(r.search->unplaced_total), why.c_str());
        }
        if (r.mismatch) {
            std::size_t shifted = 0;
            // Adds 1 for each range with a shift. The count is out of the ranges kept in the list,
            // which is printed apart from total_ranges.
            for (const auto& range : r.mismatch->ranges) shifted += range.shift.has_value();
            std::printf("mismatch: %llu agree, %llu already MOD, %llu other; %llu ranges, %zu of %zu kept found shifted\n",
                        static_cast<unsigned long long>(r.mismatch->agree),
                        static_cast<unsigned long long>(r.mismatch->already_mod),
                        static_cast<unsigned long long>(r.mismatch->other),
                        static_cast<unsigned long long>(r.mismatch->total_ranges), shifted, r.mismatch->ranges.size());
        }
        return 0;
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
}
