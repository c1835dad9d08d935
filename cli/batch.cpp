#include "batch.h"
#include "terminal_progress.h"

#include <QCryptographicHash>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTextStream>

#include <algorithm>
#include <map>
#include <optional>
#include <span>
#include <tuple>
#include <system_error>
#include <vector>

#include "content_digest.h"
#include "file_io.h"
#include "messages.h"
#include "output_path.h"
#include "report_text.h"
#include "target_run.h"

namespace {

namespace fs = std::filesystem;

qint64 number(std::uint64_t n) { return static_cast<qint64>(n); }
qint64 number(std::int64_t n) { return static_cast<qint64>(n); }

// A path in the report: as text, and where the name is not valid UTF-8, its exact bytes too.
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

// A path as a log line may hold it: control characters (a line break in a name would split
// the line) are written as \xNN.
QString logged_name(const fs::path& path) {
    const QString shown = shown_path(path);
    QString out;
    for (const QChar c : shown) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f) {
            out += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QChar(u'0'));
        } else {
            out += c;
        }
    }
    return out;
}

// An output as messages name it: with the system's separators, as the window names it.
QString shown_output(const fs::path& out) { return QDir::toNativeSeparators(logged_name(out)); }

// `text` with every one of `paths` that a log would break written as logged_name gives it.
QString with_logged_names(QString text, const std::vector<fs::path>& paths) {
    for (const fs::path& path : paths) {
        const QString shown = shown_path(path), logged = logged_name(path);
        if (shown != logged) text.replace(shown, logged);
    }
    return text;
}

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

// How an input was read for one TARGET: its size, how much of it from the start the
// fingerprint covers, and the fingerprint (ContentDigest), so that two TARGETs' readings can
// be told apart.
QJsonObject read_json(const ori::InputRecord& r) {
    return {{QStringLiteral("size"), number(r.state.size)},
            {QStringLiteral("fingerprint_bytes"), number(r.digested)},
            {QStringLiteral("fingerprint"), QStringLiteral("%1").arg(r.digest, 16, 16, QChar(u'0'))}};
}

// Whether an input held other bytes when read for a later TARGET than for an earlier one.
bool read_differently(const ori::InputRecord& earlier, const ori::InputRecord& later) {
    if (earlier.state.size != later.state.size) return true;
    if (earlier.digested == later.digested) return earlier.digest != later.digest;
    return !earlier.state.same_content_as(later.state);
}

Message pair_changed_message(const QString& which, const QString& first_target) {
    QString text = which;
    text += QStringLiteral(" is not as it was read for the first TARGET\n");
    text += first_target;
    text += QStringLiteral("\nThis TARGET was transferred with ");
    text += which;
    text += QStringLiteral(" as it was read for it.\n\nThe report gives ");
    text += which;
    text += QStringLiteral("'s fingerprint as read for each TARGET. Transfer again once ");
    text += which;
    text += QStringLiteral(" no longer changes.");
    QString title = which;
    title += QStringLiteral(" changed between TARGETs");
    return {Message::Kind::warning, title, text, {}, {first_target}};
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

// One TARGET's run on the command line: each box the window would show becomes a line on
// standard error (information only without --quiet) and an entry of the report.
class CliFront final : public Front, private ori::MessageBoxes {
public:
    CliFront(const fs::path& target, const fs::path& out, const BatchOptions& options, QTextStream& err,
             TerminalProgress& progress)
        : target_(logged_name(target)),
          names_{options.mod, options.ori, target, out},
          options_(options),
          err_(err),
          progress_(progress) {}

    void show(const Message& message) override { box(message); }

    bool take_found_places(const Message& mismatch, const ori::Placement& found) override {
        if (!options_.found_places) {
            box(mismatch, QString::fromUtf16(found_places_declined));
            return false;
        }
        // The window's box and its answer go to the report; the log says in one line what was
        // done. The engine's refusal that led here is no error any more, only information.
        if (pending_) {
            Message refusal = refusal_message(*pending_);
            refusal.kind = Message::Kind::info;
            say(refusal);
            pending_.reset();
        }
        record(mismatch, QString::fromUtf16(found_places_action));
        say(found_places_message(found));
        return true;
    }

    // The engine's refusal, held back until it is known whether the places found were taken.
    void flush() {
        if (pending_) say(refusal_message(*pending_));
        pending_.reset();
    }

    void run(const std::function<void(ori::MessageBoxes&)>& work) override { work(*this); }
    [[nodiscard]] bool stopped() const override { return false; }

    // A line of the log that the window does not show as a box of its own.
    void say(const Message& message, const QString& answer = QString()) {
        if (options_.quiet && message.kind == Message::Kind::info) return;
        progress_.clear();
        QStringList names;
        for (const QString& name : message.names) names << with_logged_names(name, names_);
        err_ << target_ << ": " << message.title << ": " << one_line(with_logged_names(message.text, names_), names);
        if (!answer.isEmpty()) err_ << " -> " << answer;
        err_ << "\n";
        err_.flush();
    }

    [[nodiscard]] const QJsonArray& boxes() const { return boxes_; }

private:
    void box(const Message& message, const QString& answer = QString()) {
        flush();
        record(message, answer);
        say(message, answer);
    }
    void record(const Message& message, const QString& answer, const QString& kind = QString()) {
        QJsonObject o{{QStringLiteral("kind"), kind.isEmpty() ? kind_code(message.kind) : kind},
                      {QStringLiteral("title"), message.title},
                      {QStringLiteral("text"), message.text}};
        if (!answer.isEmpty()) o[QStringLiteral("answer")] = answer;
        boxes_.append(o);
    }

    // The engine's boxes, answered from the command line: a size question is accepted with
    // --yes and otherwise refused, with its text shown and a word on how to accept it.
    bool progress(ori::Stage stage, std::uint64_t done, std::uint64_t total) override {
        return progress_.progress(stage, done, total);
    }
    void refuse(const ori::Refusal& refusal) override {
        flush();
        pending_ = refusal;
        record(refusal_message(refusal), {});
    }
    bool ask(const ori::Question& asked) override {
        // A question is never quiet: it is said as an error would be, and recorded as a question.
        Message question = question_message(asked);
        question.kind = Message::Kind::error;
        const QString answer = options_.yes ? QStringLiteral("yes") : QStringLiteral("no (refused; --yes accepts)");
        flush();
        record(question, answer, QStringLiteral("question"));
        say(question, answer);
        return options_.yes;
    }

    QString target_;
    std::vector<fs::path> names_;  // the run's files, as messages may name them
    const BatchOptions& options_;
    QTextStream& err_;
    TerminalProgress& progress_;
    QJsonArray boxes_;
    std::optional<ori::Refusal> pending_;
};

// A path as the file system tells names apart: bytes on Linux (two names shown alike may
// differ), text without case on Windows (two names for one file clash).
QString name_key(const fs::path& path) {
#ifdef Q_OS_WIN
    return QString::fromStdWString(path.native()).toCaseFolded();
#else
    return QString::fromLatin1(path.native().data(), static_cast<qsizetype>(path.native().size()));
#endif
}

// Where a save of `path` lands: its real folder, by identity, and its name there, once a link
// at the name is followed as the save follows it. Two names that reach one file through
// linked folders or ".." get one key; two files that only look alike get two. A path the
// save would refuse, or whose folder does not exist yet (a dry run's --output-dir), is
// known by its text.
QString place_key(const fs::path& path) {
    try {
        const ori::OutputPlace place = ori::locate_output(path);
        return QStringLiteral("%1:%2/").arg(place.folder.device).arg(place.folder.index) +
               name_key(place.name);
    } catch (const ori::FileError&) {
        std::error_code ec;
        const fs::path absolute = fs::absolute(path, ec);
        return name_key((ec ? path : absolute).lexically_normal());
    }
}

// Why the report cannot be saved at `path`, checked before any work: empty when it can.
QString report_refusal(const fs::path& path, const std::vector<fs::path>& inputs, const std::vector<fs::path>& outs) {
    ori::OutputPlace place;
    try {
        place = ori::locate_output(path);
    } catch (const ori::FileError& e) {
        return QString::fromStdString(e.what());
    }
    const QString cannot = QStringLiteral("Cannot write \"%1\": ").arg(shown_path(path));
    if (place.existing) {
        for (const fs::path& input : inputs) {
            if (ori::file_id(input) == place.existing) {
                return cannot + QStringLiteral("it is one of the input files and would be overwritten");
            }
        }
    }
    const QString key = place_key(path);
    for (const fs::path& out : outs) {
        if (place_key(out) == key) return cannot + QStringLiteral("it is also the output file %1").arg(shown_output(out));
    }
    if (!place.folder_writable) return cannot + QStringLiteral("its folder does not allow new files");
    if (place.folder_locked) {
        return cannot + QStringLiteral("its folder is append-only or immutable (chattr +a, +i), where no file can "
                                       "take another's place");
    }
    return {};
}

// What keeps MOD and ORI from being carried onto any TARGET: a file that cannot be read, or
// two sizes that make no pair. Said once, before any TARGET.
struct PairRefusal {
    Message message;
    ExitStatus status;
};
std::optional<PairRefusal> pair_refusal(const fs::path& mod, const fs::path& ori) {
    std::uint64_t len_mod = 0, len_ori = 0;
    try {
        // Opened as the transfer opens them: regular files only, never waiting on a pipe.
        len_mod = ori::InputFile(mod).size();
        len_ori = ori::InputFile(ori).size();
    } catch (const ori::FileError& e) {
        return PairRefusal{{Message::Kind::error, QStringLiteral("File error"),
                            QString::fromStdString(e.what()) + QStringLiteral("\n\nNo TARGET was transferred."),
                            {}, {}},
                           ExitStatus::file_error};
    }
    if (len_mod == len_ori) return std::nullopt;
    ori::Refusal why;
    why.kind = ori::Refusal::Kind::size_mismatch;
    why.len_mod = len_mod;
    why.len_ori = len_ori;
    Message message = refusal_message(why);
    message.text += QStringLiteral("\n\nNo TARGET was transferred.");
    return PairRefusal{message, ExitStatus::usage};
}

// Why a TARGET is refused before its transfer, where it is.
enum class Clash { none, same_target, same_output };

std::vector<Clash> clashes(const std::vector<fs::path>& targets, const std::vector<fs::path>& outs) {
    // Counted, not compared pairwise: a batch may name thousands of TARGETs. A TARGET that is
    // not there clashes with nothing: its own run says it cannot be read.
    std::vector<std::optional<ori::FileId>> ids;
    std::vector<QString> keys;
    std::map<std::pair<std::uint64_t, std::uint64_t>, int> same_id;
    std::map<QString, int> same_key;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        ids.push_back(ori::file_id(targets[i]));
        keys.push_back(ids.back() ? place_key(outs[i]) : QString());
        if (!ids.back()) continue;
        ++same_id[{ids.back()->device, ids.back()->index}];
        ++same_key[keys.back()];
    }
    std::vector<Clash> found(targets.size(), Clash::none);
    for (std::size_t i = 0; i < targets.size(); ++i) {
        if (!ids[i]) continue;
        if (same_id[{ids[i]->device, ids[i]->index}] > 1) {
            found[i] = Clash::same_target;
        } else if (same_key[keys[i]] > 1) {
            found[i] = Clash::same_output;
        }
    }
    return found;
}

Message clash_message(Clash clash, const QString& target, const QString& out) {
    if (clash == Clash::same_target) {
        return {Message::Kind::error, QStringLiteral("TARGET given twice"),
                QStringLiteral("The TARGET\n%1\nis given more than once.\n\nNothing was written for it. Give each "
                               "TARGET once, then transfer again.")
                    .arg(target),
                {}, {target}};
    }
    return {Message::Kind::error, QStringLiteral("Output name clash"),
            QStringLiteral("The output file\n%1\nwould be written for more than one TARGET.\n\nNothing was written "
                           "for these TARGETs. Give them different names, then transfer again.")
                .arg(out),
            {}, {out}};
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

// One TARGET's transfer, from the output's check to the save, said on the command line.
Outcome run_one(const BatchOptions& options, const fs::path& target, const fs::path& out,
                std::span<const ori::FileId> keep, std::span<const ori::InputRecord> read, CliFront& front) {
    TargetJob job;
    job.mod = options.mod;
    job.ori = options.ori;
    job.target = target;
    job.out = out;
    job.out_shown = shown_output(out);
    job.dry_run = options.dry_run;
    job.hash_output = options.want_report;
    job.keep = keep;
    job.read = read;
    if (!options.output_dir.empty()) {
        // The folder named for the outputs is made, under the rules of a save, only when a
        // save is about to use it; where it cannot be, that is why the output is not saved.
        job.save = [&options](const fs::path& path, std::span<const std::uint8_t> bytes, ori::Progress& progress,
                              const ori::SaveRules& rules) {
            try {
                ori::make_folders(options.output_dir);
            } catch (const ori::FileError& e) {
                throw ori::FileError(ori::FileError::Operation::write, path, e.reason());
            }
            return ori::save_bytes(path, bytes, progress, rules);
        };
    }
    Outcome outcome = run_target(job, front);
    front.flush();
    if ((outcome.kind == Outcome::Kind::applied || outcome.kind == Outcome::Kind::would_apply) &&
        outcome.nothing_to_transfer) {
        front.say(nothing_to_transfer_message());
    }
    return outcome;
}

// Saves the report as the outputs are saved, never over an input or an output of this run.
void save_report(const BatchOptions& options, const QJsonObject& report, std::vector<ori::FileId>& protected_files,
                 std::span<const ori::InputRecord> read, const std::vector<fs::path>& inputs, QTextStream& err,
                 ExitStatus& status) {
    for (const fs::path& input : inputs) {  // and as they are now
        if (const auto id = ori::file_id(input)) protected_files.push_back(*id);
    }
    ori::SaveRules rules;
    rules.keep = protected_files;
    rules.read = read;
    try {
        const QByteArray json = QJsonDocument(report).toJson(QJsonDocument::Indented);
        [[maybe_unused]] const bool saved = ori::save_bytes(
            options.report_path,
            std::span(reinterpret_cast<const std::uint8_t*>(json.constData()), static_cast<std::size_t>(json.size())),
            ori::no_progress(), rules);
    } catch (const ori::FileError& e) {
        err << "ori-transfer-cli: File error: " << QString::fromStdString(e.what()) << "\n";
        err.flush();
        status = std::max(status, ExitStatus::file_error);
    }
}

}  // namespace

BatchResult run_batch(const BatchOptions& options, QTextStream& err) {
    BatchResult batch;
    const auto worsen = [&](ExitStatus s) { batch.status = std::max(batch.status, s); };

    std::vector<fs::path> outs;
    for (const fs::path& target : options.targets) {
        const fs::path out = patched_output_path(target);
        outs.push_back(options.output_dir.empty() ? out : options.output_dir / out.filename());
    }
    std::vector<fs::path> inputs{options.mod, options.ori};
    inputs.insert(inputs.end(), options.targets.begin(), options.targets.end());

    // The report is a file like the outputs: where it cannot be saved, nothing is done at all.
    const bool report_to_file = options.want_report && !options.report_to_stdout;
    if (report_to_file) {
        if (const QString why = report_refusal(options.report_path, inputs, outs); !why.isEmpty()) {
            err << "ori-transfer-cli: --report: " << why << "\nNothing was done.\n";
            err.flush();
            batch.status = ExitStatus::usage;
            return batch;
        }
    }
    // Outputs are not put where another user chooses where they go: said once, before any work.
    if (!options.output_dir.empty()) {
        try {
            ori::check_folders(options.output_dir);
        } catch (const ori::UntrustedStep& e) {
            err << "ori-transfer-cli: --output-dir: " << QString::fromStdString(e.what()) << "\nNothing was done.\n";
            err.flush();
            batch.status = ExitStatus::usage;
            return batch;
        } catch (const ori::FileError& e) {
            // A name on the way that is not a folder, or a folder that cannot be opened: no
            // save could use it, so it is refused as a wrong argument is.
            err << "ori-transfer-cli: --output-dir: " << QString::fromStdString(e.reason()) << ".\nNothing was done.\n";
            err.flush();
            batch.status = ExitStatus::usage;
            return batch;
        }
    }
    // Files no save of this run may replace: every input as it was at the start (by identity,
    // so that an input moved onto an output's or the report's name meanwhile is still known),
    // and then each output once written.
    std::vector<ori::FileId> protected_files;
    for (const fs::path& input : inputs) {
        if (const auto id = ori::file_id(input)) protected_files.push_back(*id);
    }
    // Every file a TARGET's run read, as it read it: a name may have been given a new file
    // meanwhile, and the file read is the one to keep.
    std::vector<ori::InputRecord> read_in_run;
    // MOD and ORI as the first TARGET read them, to tell whether later ones read other bytes.
    std::optional<ori::InputRecord> mod_first, ori_first;
    QString first_target;
    bool pair_changed = false;

    QJsonArray targets_json;
    std::optional<ori::InputRecord> mod_read, ori_read;
    const auto report_of = [&](QJsonObject extra) {
        extra[QStringLiteral("mod")] = file_entry(options.mod, mod_read ? &*mod_read : nullptr);
        extra[QStringLiteral("ori")] = file_entry(options.ori, ori_read ? &*ori_read : nullptr);
        extra[QStringLiteral("dry_run")] = options.dry_run;
        extra[QStringLiteral("targets")] = targets_json;
        extra[QStringLiteral("exit_status")] = static_cast<int>(batch.status);
        if (pair_changed) extra[QStringLiteral("warning")] = QStringLiteral("pair_changed_between_targets");
        return extra;
    };

    // MOD and ORI are the same for every TARGET: what is wrong with them is said once.
    if (const std::optional<PairRefusal> refusal = pair_refusal(options.mod, options.ori)) {
        err << "ori-transfer-cli: " << refusal->message.title << ": "
            << one_line(with_logged_names(refusal->message.text, {options.mod, options.ori})) << "\n";
        err.flush();
        batch.status = refusal->status;
        if (!options.want_report) return batch;
        for (const fs::path& target : options.targets) {
            targets_json.append(target_json(target, nullptr, QStringLiteral("not_run"), {}, fs::path(), options.dry_run));
        }
        batch.report = report_of({{QStringLiteral("error"),
                                   QJsonObject{{QStringLiteral("title"), refusal->message.title},
                                               {QStringLiteral("text"), refusal->message.text}}}});
        if (report_to_file) save_report(options, batch.report, protected_files, read_in_run, inputs, err, batch.status);
        return batch;
    }

    // Two TARGETs that would write one file are refused before anything is written.
    const std::vector<Clash> clash = clashes(options.targets, outs);

    int applied = 0, refused = 0, file_errors = 0;
    TerminalProgress progress(err, options.progress && !options.quiet);
    for (std::size_t i = 0; i < options.targets.size(); ++i) {
        const fs::path& target = options.targets[i];
        const QString out = shown_output(outs[i]);
        CliFront front(target, outs[i], options, err, progress);
        progress.begin(shown_path(target), shown_path(outs[i].filename()));

        std::optional<Outcome> outcome;
        QJsonArray changed_now;  // "mod", "ori": read otherwise than for the first TARGET
        if (clash[i] != Clash::none) {
            front.show(clash_message(clash[i], logged_name(target), out));
        } else {
            // Never over an input of the run, nor over what an earlier TARGET wrote.
            outcome = run_one(options, target, outs[i], protected_files, read_in_run, front);
            if (outcome->kind == Outcome::Kind::applied) {
                if (const auto id = ori::file_id(outs[i])) protected_files.push_back(*id);
            }
            const std::vector<ori::InputRecord>& read = outcome->result.inputs;
            read_in_run.insert(read_in_run.end(), read.begin(), read.end());
            if (read.size() == 3) {
                if (!mod_first) {
                    mod_first = read[0];
                    ori_first = read[1];
                    first_target = logged_name(target);
                } else {
                    for (const auto& [which, first, now] :
                         {std::tuple{QStringLiteral("MOD"), &*mod_first, &read[0]},
                          std::tuple{QStringLiteral("ORI"), &*ori_first, &read[1]}}) {
                        if (!read_differently(*first, *now)) continue;
                        front.show(pair_changed_message(which, first_target));
                        changed_now.append(which.toLower());
                        pair_changed = true;
                    }
                }
                // A record of the file read through, when there is one: the report's hash
                // describes those bytes.
                const auto keep_read = [](std::optional<ori::InputRecord>& kept, const ori::InputRecord& now) {
                    if (!kept || now.digested == now.state.size) kept = now;
                };
                keep_read(mod_read, read[0]);
                keep_read(ori_read, read[1]);
            }
        }
        // A TARGET refused before its run (a clash) counts as refused.
        const Outcome::Kind kind = outcome ? outcome->kind : Outcome::Kind::refused;
        const QString code = outcome_code(kind);
        switch (kind) {
            case Outcome::Kind::applied:
            case Outcome::Kind::would_apply: ++applied; break;
            case Outcome::Kind::file_error:
            case Outcome::Kind::error:
                ++file_errors;
                worsen(ExitStatus::file_error);
                break;
            case Outcome::Kind::mismatch:
            case Outcome::Kind::refused:
            case Outcome::Kind::cancelled:
                ++refused;
                worsen(ExitStatus::refused);
                break;
        }
        progress.clear();
        if (options.want_report) {
            QJsonObject entry =
                target_json(target, outcome ? &*outcome : nullptr, code, front.boxes(), outs[i], options.dry_run);
            if (!changed_now.isEmpty()) entry[QStringLiteral("pair_changed")] = changed_now;
            targets_json.append(entry);
        }
    }

    if (!options.quiet) {
        const std::size_t n = options.targets.size();
        err << "ori-transfer-cli: " << n << " TARGET" << (n == 1 ? "" : "s") << ": " << applied
            << (options.dry_run ? " would be applied, " : " applied, ") << refused << " refused or mismatched, "
            << file_errors << " with a file error\n";
        err.flush();
    }
    if (!options.want_report) return batch;
    batch.report = report_of({});
    if (report_to_file) save_report(options, batch.report, protected_files, read_in_run, inputs, err, batch.status);
    return batch;
}
