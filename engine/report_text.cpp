#include "report_text.h"

#include <map>

#include "fmt_hex.h"

namespace ori {

namespace {

std::string plural(std::uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string magnitude(std::int64_t shift) {
    const std::uint64_t size = shift < 0 ? 0 - static_cast<std::uint64_t>(shift) : static_cast<std::uint64_t>(shift);
    return fmt_hex(size) + (shift < 0 ? " bytes earlier" : " bytes further on");
}

std::string range_line(const ChangeRange& r) {
    std::string line = fmt_hex(r.pair_addr) + " \u2192 " + fmt_hex(r.tgt_addr) + ", " + plural(r.length, "byte", "bytes");
    switch (r.kind) {
        case ChangeRange::Kind::written: break;
        case ChangeRange::Kind::already_mod: line += ", already the MOD bytes"; break;
        case ChangeRange::Kind::other:
            line += ", other bytes";
            if (r.shift) line += ", ORI bytes found " + magnitude(*r.shift);
            break;
    }
    return line;
}

std::string left_out(std::uint64_t total, std::size_t listed) {
    if (total <= listed) return {};
    return "\u2026 and " + plural(total - listed, "more range", "more ranges") + " not listed.\n";
}

// The shift that most of the listed "other" ranges share, when there is one.
std::optional<std::int64_t> common_shift(const std::vector<ChangeRange>& ranges) {
    std::map<std::int64_t, std::uint64_t> votes;
    std::uint64_t others = 0;
    for (const ChangeRange& r : ranges) {
        if (r.kind != ChangeRange::Kind::other) continue;
        ++others;
        if (r.shift) ++votes[*r.shift];
    }
    for (const auto& [shift, n] : votes) {
        if (n >= 2 && 2 * n > others) return shift;
    }
    return std::nullopt;
}

}  // namespace

std::string picture_line(const std::array<Cell, picture_cells>& cells) {
    std::string line;
    for (const Cell c : cells) {
        switch (c) {
            case Cell::no_change: line += '.'; break;
            case Cell::agrees: line += '+'; break;
            case Cell::already_mod: line += 'M'; break;
            case Cell::other: line += 'X'; break;
        }
    }
    return line;
}

std::string mismatch_details(const MismatchReport& report) {
    const std::uint64_t changes = report.agree + report.already_mod + report.other;
    std::string text = "Of " + plural(changes, "changed position", "changed positions") + ", TARGET holds the ORI byte at " +
                       std::to_string(report.agree) + ", already the MOD byte at " +
                       std::to_string(report.already_mod) + ", another byte at " + std::to_string(report.other) +
                       ".\n";
    if (changes > 0 && report.already_mod == changes) {
        text += "TARGET seems to be patched already with these changes.\n";
    }
    const std::optional<std::int64_t> shift = common_shift(report.ranges);
    if (shift) {
        text += "Most ranges are found " + magnitude(*shift) +
                " in TARGET: it may be another software version with its data moved.\n";
    }
    text += "\nAcross MOD/ORI, start to end:\n" + picture_line(report.cells) + "\n";
    text += "X another byte   M already MOD   + holds the ORI byte   . no change\n";
    if (!report.ranges.empty()) {
        text += "\nMOD/ORI address \u2192 TARGET address, length, what TARGET holds:\n";
        for (const ChangeRange& r : report.ranges) text += range_line(r) + "\n";
        text += left_out(report.total_ranges, report.ranges.size());
    }
    return text;
}

std::string written_details(const std::vector<ChangeRange>& ranges, std::uint64_t total) {
    if (ranges.empty()) return "No byte was changed: the output is a copy of TARGET.\n";
    std::string text = "Written (MOD/ORI address \u2192 TARGET address, length):\n";
    for (const ChangeRange& r : ranges) text += range_line(r) + "\n";
    text += left_out(total, ranges.size());
    return text;
}

}  // namespace ori
