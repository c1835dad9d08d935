#include "report_text.h"

#include <map>

#include "fmt_hex.h"

namespace ori {

namespace {

// Zero takes the plural form, as in "0 bytes". Both forms are passed in whole, so a caller can let
// a verb or adjective change with the number too.
std::string plural(std::uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The sign becomes words and only the size is printed. Zero would read as a distance "further on",
// so callers that can meet an unmoved place test for zero first, as moved() does.
std::string magnitude(std::int64_t shift) {
    // The negation is done in unsigned arithmetic because the lowest int64 value has no positive
    // counterpart: negating it as signed would be undefined, while here it gives 2^63.
    const std::uint64_t size = shift < 0 ? 0 - static_cast<std::uint64_t>(shift) : static_cast<std::uint64_t>(shift);
    return fmt_hex(size) + (shift < 0 ? " bytes earlier" : " bytes further on");
}

// A share as a percentage with one decimal, rounded down: 99.95 % never shows as 100.0 %.
std::string percent(std::uint64_t part, std::uint64_t whole) {
    // An empty whole has no share to speak of, and the division below would fail on it.
    if (whole == 0) return "0 %";
    // A 64-bit product with 1000 would overflow once `part` passes about 1.8e16, so it is taken in
    // 128 bits. `__extension__` keeps GCC from warning about the non-standard type in pedantic
    // builds.
    __extension__ using wide = unsigned __int128;
    // Integer division does the rounding down: 1999 of 2000 gives 999 tenths, shown as 99.9 %, and
    // 1 of 3 gives 333, shown as 33.3 %.
    const auto tenths = static_cast<std::uint64_t>(wide{part} * 1000 / whole);
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " %";
}

std::string moved(std::int64_t shift) { return shift == 0 ? "not moved" : "moved " + magnitude(shift); }

// The shift means different things by kind: for written bytes it is how far they moved, for other
// bytes it is where the ORI bytes were found instead. It is optional in both, and an absent shift
// leaves its phrase out rather than claiming "not moved".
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

// The row that closes a list cut short, when it was.
void left_out(DetailPage& page, std::uint64_t total, std::size_t listed) {
    if (total <= listed) return;
    page.row("\u2026 and " + plural(total - listed, "more range", "more ranges") + " not listed.");
}

// The shift that most of the listed "other" ranges share, when there is one.
std::optional<std::int64_t> common_shift(const std::vector<ChangeRange>& ranges) {
    std::map<std::int64_t, std::uint64_t> votes;
    // Ranges without a shift count here but cast no vote, so a few lucky finds among many
    // unexplained ranges do not make a majority.
    std::uint64_t others = 0;
    for (const ChangeRange& r : ranges) {
        if (r.kind != ChangeRange::Kind::other) continue;
        ++others;
        if (r.shift) ++votes[*r.shift];
    }
    for (const auto& [shift, n] : votes) {
        // A strict majority can belong to one shift at most, so the first hit is the answer
        // whatever the map's order. Of 5 other ranges, 3 sharing a shift pass (6 > 5); 2 of 4 do
        // not (4 > 4 is false). Requiring two votes stops a single range from speaking for the
        // whole file.
        if (n >= 2 && 2 * n > others) return shift;
    }
    return std::nullopt;
}

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// a reason is added. The empty string after it is reached only by a value outside the enumeration.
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

// Joins why a range's own context failed with, when it is set, why the data around it could not
// place it either. The result has no closing full stop, as it ends a list line.
std::string unplaced_reason(const UnplacedRange& range) {
    return why_text(range.why) + (range.around ? "; " + around_text(*range.around) : std::string());
}

namespace {

// `to` is exclusive while the text names the last address, hence the 1 taken off: a span from
// 0x100 to 0x200 is shown as ending at 0x1FF. The span must not be empty, or the end would be
// printed before the start.
std::string anchored_line(const AnchoredSpan& s) {
    return "Placed by the unique data around it: " + plural(s.changes, "change", "changes") + " between " +
           fmt_hex(s.from) + " and " + fmt_hex(s.to - 1) + ", " + moved(s.shift) + ".";
}

}  // namespace

std::string moved_details(const MovedSurroundings& m) { return moved_page(m).text(); }

DetailPage moved_page(const MovedSurroundings& m) {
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
    DetailPage page;
    page.sentence(std::move(text));
    if (m.ranges > 1) {
        std::string more = plural(m.ranges - 1, "more changed range looks", "more changed ranges look");
        more += " the same.";
        page.sentence(std::move(more));
    }
    return page;
}

std::string target_details(const TargetDifferences& d) { return target_page(d).text(); }

DetailPage target_page(const TargetDifferences& d) {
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
    DetailPage page;
    page.sentence(std::move(text));
    return page;
}

std::string placement_summary(const Placement& p) { return placement_summary_page(p).text(); }

DetailPage placement_summary_page(const Placement& p) {
    DetailPage page;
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
        text += " verified there.";
        page.sentence(std::move(text));
        return page;
    }
    // Every range found at its own address: no other version, only a TARGET of another
    // length; say what of ORI it lacks rather than call it another software version.
    if (p.anchored.empty() && p.moves.size() == 1 && p.moves.front().first == 0) {
        std::string text = "TARGET holds the ORI data at the same addresses";
        if (p.tgt_len < p.ori_len) {
            text += " as far as the two overlap (";
            text += plural(p.ori_len - p.tgt_len, "byte", "bytes");
            text += " of ORI lie outside TARGET, which is ";
            text += plural(p.ori_len - p.tgt_len, "byte", "bytes");
            text += " shorter)";
        }
        text += ": ";
        text += p.changed_ranges == 1 ? std::string("the one changed range was")
                                      : "all " + std::to_string(p.changed_ranges) + " changed ranges were";
        text += " found there, once in ORI and once in TARGET; every ORI byte verified there.";
        page.sentence(std::move(text));
        return page;
    }
    std::string moves;
    for (const auto& [shift, n] : p.moves) moves += (moves.empty() ? "" : ", ") + std::to_string(n) + " " + moved(shift);
    const std::string ranges = "TARGET looks like another software version: " +
                               (p.changed_ranges == 1 ? std::string("the one changed range was")
                                                      : "all " + std::to_string(p.changed_ranges) + " changed ranges were");
    if (p.anchored.empty()) {
        page.sentence(ranges + " found once in ORI and once in TARGET (" + moves + "); every ORI byte verified there.");
        return page;
    }
    std::uint64_t by_anchors = 0;
    for (const AnchoredSpan& s : p.anchored) by_anchors += s.changes;
    page.sentence(ranges + " placed (" + moves + "), " + plural(by_anchors, "change", "changes") +
                  " by the unique data around them, the others by their own surroundings found once in ORI and once "
                  "in TARGET; every ORI byte verified there.");
    return page;
}

std::string unplaced_details(const PlacementSearch& s) { return unplaced_page(s).text(); }

DetailPage unplaced_page(const PlacementSearch& s) {
    DetailPage page;
    if (s.found) return page;
    if (s.offset_refused) {
        page.sentence("ORI's data lies " + (*s.offset_refused == 0 ? std::string("at the same addresses") : magnitude(*s.offset_refused)) +
                " in TARGET, but TARGET does not hold the ORI byte at every change there.");
    }
    if (s.offset_doubt) {
        const OffsetDoubt& d = *s.offset_doubt;
        const std::string where = d.offset == 0 ? std::string("at the same addresses") : magnitude(d.offset);
        switch (d.why) {
            case OffsetDoubt::Why::weak:
                page.sentence("ORI lies best " + where + " in TARGET, but there TARGET differs at " +
                        plural(d.differ, "byte", "bytes") + ", " + percent(d.differ, d.data) + " of ORI's " +
                        plural(d.data, "data byte", "data bytes") + " (fill not counted): one offset allows 1 %.");
                break;
            case OffsetDoubt::Why::little_data:
                page.sentence("ORI agrees with TARGET best " + where + ", but the files overlap there in only " +
                        plural(d.data, "data byte", "data bytes") + " (fill not counted): too few to prove one offset.");
                break;
            case OffsetDoubt::Why::rival:
                page.sentence("ORI's data lies " + where + " in TARGET, but also, nearly as well, " +
                        (d.rival == 0 ? std::string("at the same addresses") : magnitude(d.rival)) +
                        ": no one offset is proven.");
                break;
            case OffsetDoubt::Why::repeated:
                page.sentence("ORI's data lies " + where + " in TARGET, but the ORI bytes around the change at " +
                        fmt_hex(d.change_at) + " occur there more than once: no one offset is proven.");
                break;
            case OffsetDoubt::Why::differs_next:
                page.sentence("ORI's data lies " + where + " in TARGET, but there TARGET differs from ORI next to the change at " +
                        fmt_hex(d.change_at) + ": no one offset is proven.");
                break;
            case OffsetDoubt::Why::own_place:
                page.sentence("ORI's data lies " + where + " in TARGET, but around the change at " + fmt_hex(d.change_at) +
                        " TARGET holds ORI's data at another distance: no one offset is proven.");
                break;
            case OffsetDoubt::Why::too_much:
                page.sentence("Samples of ORI occur at too many places in TARGET to weigh them all: neither one offset "
                        "nor moved ranges can be proven.");
                break;
        }
    }
    if (s.too_many_ranges > 0) {
        page.sentence("The changes form " + plural(s.too_many_ranges, "range", "ranges") + " over " +
                plural(s.too_many_bytes, "byte", "bytes") +
                ": too many to look for each one in TARGET (at most " + std::to_string(placement_max_ranges) +
                " ranges over " + std::to_string(placement_max_span_bytes >> 20) + " MiB).");
    }
    if (s.out_of_order) page.sentence("Every changed range was found once in TARGET, but not in ORI's order.");
    if (!s.unplaced.empty()) {
        page.sentence("Changed ranges not placed in TARGET (MOD/ORI address, length, why):");
        for (const UnplacedRange& r : s.unplaced) {
            page.row(fmt_hex(r.pair_addr) + ", " + plural(r.length, "byte", "bytes") + ", " + unplaced_reason(r));
        }
        left_out(page, s.unplaced_total, s.unplaced.size());
    }
    return page;
}



std::string placement_details(const Placement& p) { return placement_page(p).text(); }

DetailPage placement_page(const Placement& p) {
    DetailPage page;
    page.sentence("Written at the places found (MOD/ORI address \u2192 TARGET address, length, how far it moved):");
    for (const ChangeRange& r : p.written) page.row(range_line(r));
    left_out(page, p.written_total, p.written.size());
    // The stretches placed by the data around them are said in sentences, after the table.
    for (std::size_t i = 0; i < p.anchored.size() && i < kept_ranges; ++i) page.sentence(anchored_line(p.anchored[i]));
    if (p.anchored.size() > kept_ranges) {
        page.sentence("\u2026 and " + plural(p.anchored.size() - kept_ranges, "more stretch", "more stretches") +
                      " not listed.");
    }
    page.blank();
    if (p.kind == Placement::Kind::one_offset) {
        page.append(target_page(p.target_vs_ori));
    } else {
        page.sentence("TARGET is another software version: it was compared with ORI only around the changed ranges.");
    }
    return page;
}

// One character per cell, in order. The letters are explained by the legend line in
// mismatch_details and must be changed together with it.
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

std::string mismatch_details(const MismatchReport& report) { return mismatch_page(report).text(); }

DetailPage mismatch_page(const MismatchReport& report) {
    DetailPage page;
    const std::uint64_t changes = report.agree + report.already_mod + report.other;
    page.sentence("Of " + plural(changes, "changed position", "changed positions") + ", TARGET holds the ORI byte at " +
                  std::to_string(report.agree) + ", already the MOD byte at " + std::to_string(report.already_mod) +
                  ", another byte at " + std::to_string(report.other) + ".");
    if (changes > 0 && report.already_mod == changes) {
        page.sentence("TARGET seems to be patched already with these changes.");
    }
    const std::optional<std::int64_t> shift = common_shift(report.ranges);
    if (shift) {
        page.sentence("Most ranges are found " + magnitude(*shift) +
                      " in TARGET: it may be another software version with its data moved.");
    }
    page.blank();
    page.sentence("Across MOD/ORI, start to end:");
    page.row(picture_line(report.cells));
    page.row("X another byte   M already MOD   + holds the ORI byte   . no change");
    if (!report.ranges.empty()) {
        page.blank();
        page.sentence("MOD/ORI address \u2192 TARGET address, length, what TARGET holds:");
        for (const ChangeRange& r : report.ranges) page.row(range_line(r));
        left_out(page, report.total_ranges, report.ranges.size());
    }
    return page;
}

std::string written_details(const std::vector<ChangeRange>& ranges, std::uint64_t total) {
    return written_page(ranges, total).text();
}

DetailPage written_page(const std::vector<ChangeRange>& ranges, std::uint64_t total) {
    DetailPage page;
    if (ranges.empty()) {
        page.sentence("MOD equals ORI: there was nothing to transfer, and the output is a copy of TARGET.");
        return page;
    }
    page.sentence("Written (MOD/ORI address \u2192 TARGET address, length):");
    for (const ChangeRange& r : ranges) page.row(range_line(r));
    left_out(page, total, ranges.size());
    return page;
}

}  // namespace ori
