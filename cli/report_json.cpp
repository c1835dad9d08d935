#include "report_json.h"

#include <QCryptographicHash>
#include <QDir>

#include <algorithm>
#include <system_error>
#include <vector>

#include "content_digest.h"
#include "file_io.h"
#include "output_path.h"
#include "report_text.h"

namespace fs = std::filesystem;

namespace {

qint64 number(std::uint64_t n) { return static_cast<qint64>(n); }
qint64 number(std::int64_t n) { return static_cast<qint64>(n); }

// The SHA-256 of the bytes the transfer read from an input: none when the transfer did not
// read the file through (it was refused first, or failed on it). The file is read as the
// transfer reads it, only a regular file and never waiting on a pipe, and the hash is given
// only when this reading finds those very bytes (same file, same record of writes, same
// fingerprint).
QJsonValue sha256_of_input(const fs::path& path, const ori::InputRecord* read_as) {
    if (read_as == nullptr || read_as->digested != read_as->state.size) return QJsonValue();
    try {
        ori::InputFile file(path);
        if (!file.record().state.same_content_as(read_as->state)) return QJsonValue();
        QCryptographicHash hash(QCryptographicHash::Sha256);
        ori::ContentDigest fingerprint;  // of the whole file, as the transfer read it
        std::vector<std::uint8_t> piece(std::size_t{1} << 20);
        for (std::uint64_t done = 0; done < file.size();) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(file.size() - done, piece.size()));
            file.read(piece.data(), n);
            hash.addData(QByteArrayView(reinterpret_cast<const char*>(piece.data()), static_cast<qsizetype>(n)));
            if (done < read_as->digested) {
                fingerprint.add(piece.data(),
                                static_cast<std::size_t>(std::min<std::uint64_t>(n, read_as->digested - done)));
            }
            done += n;
        }
        file.expect_end();
        if (fingerprint.value() != read_as->digest || file.written_since_open()) return QJsonValue();
        return QString::fromLatin1(hash.result().toHex());
    } catch (const ori::FileError&) {
        return QJsonValue();
    }
}

QJsonArray ranges_json(const std::vector<ori::ChangeRange>& ranges) {
    QJsonArray out;
    for (const ori::ChangeRange& r : ranges) {
        QJsonObject o{{QStringLiteral("pair_addr"), number(r.pair_addr)},
                      {QStringLiteral("tgt_addr"), number(r.tgt_addr)},
                      {QStringLiteral("length"), number(r.length)}};
        if (r.kind != ori::ChangeRange::Kind::written) {
            o[QStringLiteral("kind")] =
                r.kind == ori::ChangeRange::Kind::already_mod ? QStringLiteral("already_mod") : QStringLiteral("other");
            o[QStringLiteral("shift")] = r.shift ? QJsonValue(number(*r.shift)) : QJsonValue();
        }
        out.append(o);
    }
    return out;
}

QJsonObject mismatch_json(const ori::MismatchReport& m) {
    return {{QStringLiteral("agree"), number(m.agree)},
            {QStringLiteral("already_mod"), number(m.already_mod)},
            {QStringLiteral("other"), number(m.other)},
            {QStringLiteral("total_ranges"), number(m.total_ranges)},
            {QStringLiteral("ranges"), ranges_json(m.ranges)},
            {QStringLiteral("picture"), QString::fromStdString(ori::picture_line(m.cells))}};
}

// TARGET held the ORI byte at every change, but its surroundings show that the data moved.
QJsonObject moved_json(const ori::MovedSurroundings& m) {
    QJsonObject o{{QStringLiteral("pair_addr"), number(m.pair_addr)},
                  {QStringLiteral("length"), number(m.length)},
                  {QStringLiteral("ranges"), number(m.ranges)},
                  {QStringLiteral("summary"), QString::fromStdString(ori::moved_details(m)).trimmed()}};
    if (m.elsewhere) {
        o[QStringLiteral("why")] = QStringLiteral("surroundings_elsewhere");
        o[QStringLiteral("shift")] = number(*m.elsewhere);
    } else if (m.shifted) {
        o[QStringLiteral("why")] = QStringLiteral("surroundings_shifted");
        o[QStringLiteral("shift")] = number(*m.shifted);
        o[QStringLiteral("run_here")] = number(m.run_here);
        o[QStringLiteral("run_there")] = number(m.run_there);
    } else {
        o[QStringLiteral("why")] = QStringLiteral("surroundings_differ");
        o[QStringLiteral("agree")] = number(m.agree);
        o[QStringLiteral("compared")] = number(m.compared);
    }
    return o;
}

// Where the ORI data was found in TARGET: one offset, or how far each changed range moved.
QJsonObject placement_json(const ori::Placement& p) {
    QJsonObject o{{QStringLiteral("kind"), p.kind == ori::Placement::Kind::one_offset ? QStringLiteral("one_offset")
                                                                                     : QStringLiteral("moved_ranges")},
                  {QStringLiteral("changed_ranges"), number(p.changed_ranges)}};
    if (p.kind == ori::Placement::Kind::one_offset) {
        o[QStringLiteral("offset")] = number(p.offset);
    } else {
        QJsonArray moves;
        for (const auto& [shift, n] : p.moves) {
            moves.append(QJsonObject{{QStringLiteral("shift"), number(shift)}, {QStringLiteral("ranges"), number(n)}});
        }
        o[QStringLiteral("moves")] = moves;
    }
    return o;
}

// Where TARGET differed from ORI apart from the changed places: the verdict a service sorts by
// (customer files with changes of their own, checksums to check again).
QJsonObject differences_json(const ori::TargetDifferences& d) {
    QJsonArray first;
    for (const std::uint64_t a : d.first) first.append(number(a));
    return {{QStringLiteral("bytes"), number(d.bytes)},
            {QStringLiteral("ranges"), number(d.ranges)},
            {QStringLiteral("first"), first},
            {QStringLiteral("compared_from"), number(d.tgt_from)},
            {QStringLiteral("compared_bytes"), number(d.compared)}};
}

QString why_code(ori::UnplacedRange::Why why) {
    using Why = ori::UnplacedRange::Why;
    switch (why) {
        case Why::not_in_target: return QStringLiteral("not_in_target");
        case Why::twice_in_target: return QStringLiteral("twice_in_target");
        case Why::twice_in_ori: return QStringLiteral("twice_in_ori");
        case Why::padding: return QStringLiteral("padding");
        case Why::at_edge: return QStringLiteral("at_edge");
        case Why::conflicting: return QStringLiteral("conflicting");
        case Why::too_common: return QStringLiteral("too_common");
        case Why::stays_in_place: return QStringLiteral("stays_in_place");
        case Why::disagrees: return QStringLiteral("disagrees");
        case Why::copied: return QStringLiteral("copied");
    }
    return {};
}

QString around_code(ori::UnplacedRange::Around around) {
    using Around = ori::UnplacedRange::Around;
    switch (around) {
        case Around::no_anchor: return QStringLiteral("no_anchor");
        case Around::uneven: return QStringLiteral("uneven");
        case Around::differs: return QStringLiteral("differs");
        case Around::not_looked_at: return QStringLiteral("not_looked_at");
    }
    return {};
}

// Why the search for the ORI data placed nothing: each range it could not place, and its
// whole verdict as the details give it.
QJsonObject search_json(const ori::PlacementSearch& s) {
    QJsonArray unplaced;
    for (const ori::UnplacedRange& r : s.unplaced) {
        QJsonObject o{{QStringLiteral("pair_addr"), number(r.pair_addr)},
                      {QStringLiteral("length"), number(r.length)},
                      {QStringLiteral("why"), why_code(r.why)},
                      {QStringLiteral("reason"), QString::fromStdString(ori::unplaced_reason(r))}};
        if (r.around) o[QStringLiteral("around")] = around_code(*r.around);
        unplaced.append(o);
    }
    return {{QStringLiteral("unplaced"), unplaced},
            {QStringLiteral("unplaced_total"), number(s.unplaced_total)},
            {QStringLiteral("summary"), QString::fromStdString(ori::unplaced_details(s))}};
}

}  // namespace

void put_path(QJsonObject& o, const fs::path& path) {
    const QString shown = shown_path(path);
    o[QStringLiteral("path")] = shown;
#ifndef _WIN32
    const std::string& bytes = path.native();
    if (shown.toUtf8() != QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()))) {
        o[QStringLiteral("path_bytes")] =
            QString::fromLatin1(QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())).toHex());
    }
#endif
}

QJsonObject file_entry(const fs::path& path, const ori::InputRecord* read_as) {
    QJsonObject o;
    put_path(o, path);
    std::error_code ec;
    if (read_as != nullptr) {
        o[QStringLiteral("size")] = number(read_as->state.size);  // what the transfer read
    } else if (fs::is_regular_file(path, ec)) {
        const std::uintmax_t size = fs::file_size(path, ec);
        if (!ec) o[QStringLiteral("size")] = static_cast<qint64>(size);
    }
    o[QStringLiteral("sha256")] = sha256_of_input(path, read_as);
    return o;
}

QJsonObject read_json(const ori::InputRecord& r) {
    return {{QStringLiteral("size"), number(r.state.size)},
            {QStringLiteral("fingerprint_bytes"), number(r.digested)},
            {QStringLiteral("fingerprint"), QStringLiteral("%1").arg(r.digest, 16, 16, QChar(u'0'))}};
}

QString outcome_code(Outcome::Kind kind) {
    switch (kind) {
        case Outcome::Kind::applied: return QStringLiteral("applied");
        case Outcome::Kind::would_apply: return QStringLiteral("would_apply");
        case Outcome::Kind::mismatch: return QStringLiteral("mismatch");
        case Outcome::Kind::refused:
        case Outcome::Kind::cancelled: return QStringLiteral("refused");
        case Outcome::Kind::file_error: return QStringLiteral("file_error");
        case Outcome::Kind::error: return QStringLiteral("error");
    }
    return {};
}

QString kind_code(Message::Kind kind) {
    switch (kind) {
        case Message::Kind::info: return QStringLiteral("info");
        case Message::Kind::warning: return QStringLiteral("warning");
        case Message::Kind::error: return QStringLiteral("error");
    }
    return {};
}

// The report's entry for one TARGET's run.
QJsonObject target_json(const fs::path& target, const Outcome* outcome, const QString& code, const QJsonArray& boxes,
                        const fs::path& out, bool dry_run) {
    const ori::TransferResult* result = outcome != nullptr ? &outcome->result : nullptr;
    const ori::InputRecord* read = result != nullptr && result->inputs.size() == 3 ? &result->inputs[2] : nullptr;
    QJsonObject entry = file_entry(target, read);
    entry[QStringLiteral("outcome")] = code;
    entry[QStringLiteral("boxes")] = boxes;
    if (outcome == nullptr) return entry;
    if (read != nullptr) {
        entry[QStringLiteral("mod_read")] = read_json(result->inputs[0]);
        entry[QStringLiteral("ori_read")] = read_json(result->inputs[1]);
    }

    const ori::Placement* found = result->search && result->search->found ? &*result->search->found : nullptr;
    if (found) entry[QStringLiteral("placement")] = placement_json(*found);
    const bool applied = outcome->kind == Outcome::Kind::applied || outcome->kind == Outcome::Kind::would_apply;
    if (!applied) {
        if (result->status == ori::TransferStatus::failed) {
            if (result->mismatch) entry[QStringLiteral("mismatch")] = mismatch_json(*result->mismatch);
            if (result->moved) entry[QStringLiteral("moved")] = moved_json(*result->moved);
            if (result->search && !found) entry[QStringLiteral("search")] = search_json(*result->search);
        }
        return entry;
    }
    entry[QStringLiteral("count")] = number(outcome->count);
    entry[QStringLiteral("written")] = ranges_json(found ? found->written : result->written);
    entry[QStringLiteral("written_total")] = number(found ? found->written_total : result->written_total);
    // Compared where ORI lies as a whole; a TARGET of moved ranges was compared only around them.
    if (!found) {
        entry[QStringLiteral("target_other_differences")] = differences_json(result->target_vs_ori);
    } else if (found->kind == ori::Placement::Kind::one_offset) {
        entry[QStringLiteral("target_other_differences")] = differences_json(found->target_vs_ori);
    } else {
        entry[QStringLiteral("target_other_differences")] = QJsonValue();
    }
    if (outcome->nothing_to_transfer) entry[QStringLiteral("warning")] = QStringLiteral("mod_equals_ori");
    QJsonObject output{{QStringLiteral("sha256"), outcome->output_sha256}, {QStringLiteral("written"), !dry_run}};
    put_path(output, out);
    output[QStringLiteral("path")] = QDir::toNativeSeparators(output[QStringLiteral("path")].toString());
    entry[QStringLiteral("output")] = output;
    return entry;
}
