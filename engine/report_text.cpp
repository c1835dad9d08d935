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

// A share as a percentage with one decimal, rounded down: 99.95 % never shows as 100.0 %.
std::string percent(std::uint64_t part, std::uint64_t whole) {
    if (whole == 0) return "0 %";
    __extension__ using wide = unsigned __int128;
    const auto tenths = static_cast<std::uint64_t>(wide{part} * 1000 / whole);
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " %";
}

std::string moved(std::int64_t shift) { return shift == 0 ? "not moved" : "moved " + magnitude(shift); }

std::string range_line(const ChangeRange& r) {
    std::string line = fmt_hex(r.pair_addr) + " \u2192 " + fmt_hex(r.tgt_addr) + ", " + plural(r.length, "byte", "bytes");
    switch (r.kind) {
        case ChangeRange::Kind::written:
            if (r.shift) line += ", " + moved(*r.shift);
            break;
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

std::string why_text(UnplacedRange::Why why) {
    switch (why) {
        case UnplacedRange::Why::not_in_target: return "ORI context not found in TARGET";
        case UnplacedRange::Why::twice_in_target: return "ORI context found more than once in TARGET";
        case UnplacedRange::Why::twice_in_ori: return "ORI context found more than once in ORI";
        case UnplacedRange::Why::padding: return "context is padding";
        case UnplacedRange::Why::at_edge: return "too near the start or end of ORI for a context";
        case UnplacedRange::Why::conflicting: return "its surroundings were placed elsewhere for another range";
        case UnplacedRange::Why::too_common: return "ORI context matches in part too often to be searched";
        case UnplacedRange::Why::stays_in_place:
            return "its own place in TARGET holds other bytes; a copy of its surroundings elsewhere is not used";
        case UnplacedRange::Why::copied: return "TARGET holds its surroundings more often than ORI";
        case UnplacedRange::Why::disagrees:
            return "ORI context found once, but the unique data around it places it elsewhere";
    }
    return {};
}

std::string around_text(UnplacedRange::Around around) {
    switch (around) {
        case UnplacedRange::Around::no_anchor: return "no unique data found on both sides of it";
        case UnplacedRange::Around::uneven: return "the unique data on its two sides moved by different distances";
        case UnplacedRange::Around::differs:
            return "TARGET differs from ORI between the unique data around it";
        case UnplacedRange::Around::not_looked_at:
            return "the unique data around it was not looked at, as another range cannot be placed either way";
    }
    return {};
}

}  // namespace

std::string unplaced_reason(const UnplacedRange& range) {
    return why_text(range.why) + (range.around ? "; " + around_text(*range.around) : std::string());
}

namespace {

std::string anchored_line(const AnchoredSpan& s) {
    return "Placed by the unique data around it: " + plural(s.changes, "change", "changes") + " between " +
           fmt_hex(s.from) + " and " + fmt_hex(s.to - 1) + ", " + moved(s.shift) + ".";
}

}  // namespace

std::string moved_details(const MovedSurroundings& m) {
    // Appended piece by piece: GCC 12 warns wrongly about a literal joined to a temporary.
    std::string text = "TARGET looks like another software version around the change at ";
    text += fmt_hex(m.pair_addr);
    text += " (";
    text += plural(m.length, "byte", "bytes");
    text += "): ";
    if (m.elsewhere) {
        text += "TARGET differs from ORI around the change, and the ORI bytes around it lie once elsewhere in TARGET, ";
        text += magnitude(*m.elsewhere);
        text += ".";
    } else if (m.shifted) {
        text += "TARGET differs from ORI next to the change, and the ORI bytes around it lie unbroken ";
        text += magnitude(*m.shifted);
        text += " (";
        text += plural(m.run_there, "byte", "bytes");
        text += " there, ";
        text += std::to_string(m.run_here);
        text += " at the change's own address).";
    } else {
        text += "only ";
        text += plural(m.agree, "byte", "bytes");
        text += " of the ";
        text += std::to_string(m.compared);
        text += " around it agree with ORI (";
        text += percent(m.agree, m.compared);
        text += ").";
    }
    text += " TARGET holds the ORI byte at every change, but that is chance: nothing was written there.";
    if (m.ranges > 1) {
        text += '\n';
        text += plural(m.ranges - 1, "more changed range looks", "more changed ranges look");
        text += " the same.";
    }
    text += '\n';
    return text;
}

std::string target_details(const TargetDifferences& d) {
    std::string text;
    // Part of ORI outside TARGET was never compared: TARGET cannot be said to equal ORI.
    const std::uint64_t ori_outside = d.ori_len > d.compared ? d.ori_len - d.compared : 0;
    if (d.bytes == 0 && ori_outside > 0) {
        text = "Where ORI lies in TARGET, TARGET equalled ORI apart from the changed places; ";
        text += plural(ori_outside, "byte", "bytes");
        text += " of ORI lie outside TARGET and were not compared.";
    } else if (d.bytes == 0) {
        text = "TARGET equalled ORI apart from the changed places.";
    } else {
        text = "TARGET differed from ORI at " + plural(d.bytes, "other byte", "other bytes") + " in " +
               plural(d.ranges, "range", "ranges") + " (first at ";
        for (std::size_t i = 0; i < d.first.size(); ++i) text += (i > 0 ? ", " : "") + fmt_hex(d.first[i]);
        text += d.ranges > d.first.size() ? ", \u2026)" : ")";
        text += "; those bytes were kept as TARGET had them.";
        if (ori_outside > 0) {
            text += " ";
            text += plural(ori_outside, "byte", "bytes");
            text += " of ORI lie outside TARGET and were not compared.";
        }
    }
    if (d.compared < d.tgt_len) {
        text += d.compared == 0 ? std::string(" Nothing of TARGET lies beside ORI.")
                                : " Compared where ORI lies in TARGET: " + fmt_hex(d.tgt_from) + " to " +
                                      fmt_hex(d.tgt_from + d.compared - 1) + ".";
    }
    return text + "\n";
}

std::string placement_summary(const Placement& p) {
    if (p.kind == Placement::Kind::one_offset) {
        std::string text = "TARGET holds the ORI data ";
        text += p.offset == 0 ? "at the same addresses" : magnitude(p.offset);
        // Where ORI does not lie whole in TARGET, the summary says so: a size refusal may
        // stand just before it, and "the same addresses" alone would deny it.
        const TargetDifferences& d = p.target_vs_ori;
        if (d.ori_len > d.compared) {
            text += " as far as the two overlap (";
            text += plural(d.ori_len - d.compared, "byte", "bytes");
            text += " of ORI lie outside TARGET";
            if (d.tgt_len < d.ori_len) {
                text += ", which is ";
                text += plural(d.ori_len - d.tgt_len, "byte", "bytes");
                text += " shorter";
            }
            text += ")";
        }
        text += ": ";
        text += p.count == 1 ? std::string("the one change") : "all " + std::to_string(p.count) + " changes";
        text += " verified there.\n";
        return text;
    }
    std::string moves;
    for (const auto& [shift, n] : p.moves) moves += (moves.empty() ? "" : ", ") + std::to_string(n) + " " + moved(shift);
    const std::string ranges = "TARGET looks like another software version: " +
                               (p.changed_ranges == 1 ? std::string("the one changed range was")
                                                      : "all " + std::to_string(p.changed_ranges) + " changed ranges were");
    if (p.anchored.empty())
        return ranges + " found once in ORI and once in TARGET (" + moves + "); every ORI byte verified there.\n";
    std::uint64_t by_anchors = 0;
    for (const AnchoredSpan& s : p.anchored) by_anchors += s.changes;
    return ranges + " placed (" + moves + "), " + plural(by_anchors, "change", "changes") +
           " by the unique data around them, the others by their own surroundings found once in ORI and once in "
           "TARGET; every ORI byte verified there.\n";
}

std::string unplaced_details(const PlacementSearch& s) {
    if (s.found) return {};
    std::string text;
    if (s.offset_refused) {
        text += "ORI's data lies " + (*s.offset_refused == 0 ? std::string("at the same addresses") : magnitude(*s.offset_refused)) +
                " in TARGET, but TARGET does not hold the ORI byte at every change there.\n";
    }
    if (s.offset_doubt) {
        const OffsetDoubt& d = *s.offset_doubt;
        const std::string where = d.offset == 0 ? std::string("at the same addresses") : magnitude(d.offset);
        switch (d.why) {
            case OffsetDoubt::Why::weak:
                text += "ORI lies best " + where + " in TARGET, but there TARGET differs at " +
                        plural(d.differ, "byte", "bytes") + ", " + percent(d.differ, d.data) + " of ORI's " +
                        plural(d.data, "data byte", "data bytes") + " (fill not counted): one offset allows 1 %.\n";
                break;
            case OffsetDoubt::Why::little_data:
                text += "ORI agrees with TARGET best " + where + ", but the files overlap there in only " +
                        plural(d.data, "data byte", "data bytes") + " (fill not counted): too few to prove one offset.\n";
                break;
            case OffsetDoubt::Why::rival:
                text += "ORI's data lies " + where + " in TARGET, but also, nearly as well, " +
                        (d.rival == 0 ? std::string("at the same addresses") : magnitude(d.rival)) +
                        ": no one offset is proven.\n";
                break;
            case OffsetDoubt::Why::repeated:
                text += "ORI's data lies " + where + " in TARGET, but the ORI bytes around the change at " +
                        fmt_hex(d.change_at) + " occur there more than once: no one offset is proven.\n";
                break;
            case OffsetDoubt::Why::differs_next:
                text += "ORI's data lies " + where + " in TARGET, but there TARGET differs from ORI next to the change at " +
                        fmt_hex(d.change_at) + ": no one offset is proven.\n";
                break;
            case OffsetDoubt::Why::own_place:
                text += "ORI's data lies " + where + " in TARGET, but around the change at " + fmt_hex(d.change_at) +
                        " TARGET holds ORI's data at another distance: no one offset is proven.\n";
                break;
            case OffsetDoubt::Why::too_much:
                text += "Samples of ORI occur at too many places in TARGET to weigh them all: neither one offset "
                        "nor moved ranges can be proven.\n";
                break;
        }
    }
    if (s.too_many_ranges > 0) {
        text += "The changes form " + plural(s.too_many_ranges, "range", "ranges") + " over " +
                plural(s.too_many_bytes, "byte", "bytes") +
                ": too many to look for each one in TARGET (at most " + std::to_string(placement_max_ranges) +
                " ranges over " + std::to_string(placement_max_span_bytes >> 20) + " MiB).\n";
    }
    if (s.out_of_order) text += "Every changed range was found once in TARGET, but not in ORI's order.\n";
    if (!s.unplaced.empty()) {
        text += "Changed ranges not placed in TARGET (MOD/ORI address, length, why):\n";
        for (const UnplacedRange& r : s.unplaced) {
            text += fmt_hex(r.pair_addr) + ", " + plural(r.length, "byte", "bytes") + ", " + unplaced_reason(r) + "\n";
        }
        text += left_out(s.unplaced_total, s.unplaced.size());
    }
    return text;
}

std::string placement_details(const Placement& p) {
    std::string text = "Written at the places found (MOD/ORI address \u2192 TARGET address, length, how far it moved):\n";
    for (const ChangeRange& r : p.written) text += range_line(r) + "\n";
    text += left_out(p.written_total, p.written.size());
    for (std::size_t i = 0; i < p.anchored.size() && i < kept_ranges; ++i) text += anchored_line(p.anchored[i]) + "\n";
    if (p.anchored.size() > kept_ranges)
        text += "\u2026 and " + plural(p.anchored.size() - kept_ranges, "more stretch", "more stretches") + " not listed.\n";
    text += "\n";
    if (p.kind == Placement::Kind::one_offset) return text + target_details(p.target_vs_ori);
    return text + "TARGET is another software version: it was compared with ORI only around the changed ranges.\n";
}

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
    if (ranges.empty()) return "MOD equals ORI: there was nothing to transfer, and the output is a copy of TARGET.\n";
    std::string text = "Written (MOD/ORI address \u2192 TARGET address, length):\n";
    for (const ChangeRange& r : ranges) text += range_line(r) + "\n";
    text += left_out(total, ranges.size());
    return text;
}

}  // namespace ori
