#include "batch.h"
#include "terminal_progress.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTextStream>

#include <algorithm>
#include <map>
#include <optional>
#include <vector>
#include <new>
#include <vector>

#include "content_digest.h"
#include "file_io.h"
#include "output_path.h"
#include "report_text.h"
#include "transfer.h"

namespace {

namespace fs = std::filesystem;

// A box's text on one line: its line breaks become blanks.
QString one_line(const QString& text) { return text.simplified(); }

// The SHA-256 of the bytes the transfer read from an input: none when the transfer did not
// read the file through (it was refused first, or failed on it). The file is read as the
// transfer reads it, only a regular file and never waiting on a pipe, and the hash is given
// only when this reading finds those very bytes (same file, same record of writes, same
// fingerprint).
QJsonValue sha256_of_input(const QString& path, const ori::InputRecord* read_as) {
    if (read_as == nullptr || read_as->digested != read_as->state.size) return QJsonValue();
    try {
        ori::InputFile file(to_fs_path(path));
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

QString sha256_of(std::span<const std::uint8_t> bytes) {
    const QByteArrayView view(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
    return QString::fromLatin1(QCryptographicHash::hash(view, QCryptographicHash::Sha256).toHex());
}

QJsonObject file_entry(const QString& path, const ori::InputRecord* read_as) {
    QJsonObject o{{QStringLiteral("path"), path}};
    const QFileInfo info(path);
    if (info.isFile()) o[QStringLiteral("size")] = static_cast<qint64>(info.size());
    o[QStringLiteral("sha256")] = sha256_of_input(path, read_as);
    return o;
}

QJsonArray ranges_json(const std::vector<ori::ChangeRange>& ranges) {
    QJsonArray out;
    for (const ori::ChangeRange& r : ranges) {
        QJsonObject o{{QStringLiteral("pair_addr"), static_cast<qint64>(r.pair_addr)},
                      {QStringLiteral("tgt_addr"), static_cast<qint64>(r.tgt_addr)},
                      {QStringLiteral("length"), static_cast<qint64>(r.length)}};
        if (r.kind != ori::ChangeRange::Kind::written) {
            o[QStringLiteral("kind")] =
                r.kind == ori::ChangeRange::Kind::already_mod ? QStringLiteral("already_mod") : QStringLiteral("other");
            o[QStringLiteral("shift")] = r.shift ? QJsonValue(static_cast<qint64>(*r.shift)) : QJsonValue();
        }
        out.append(o);
    }
    return out;
}

QJsonObject mismatch_json(const ori::MismatchReport& m) {
    return {{QStringLiteral("agree"), static_cast<qint64>(m.agree)},
            {QStringLiteral("already_mod"), static_cast<qint64>(m.already_mod)},
            {QStringLiteral("other"), static_cast<qint64>(m.other)},
            {QStringLiteral("total_ranges"), static_cast<qint64>(m.total_ranges)},
            {QStringLiteral("ranges"), ranges_json(m.ranges)},
            {QStringLiteral("picture"), QString::fromStdString(ori::picture_line(m.cells))}};
}

// Where the ORI data was found in TARGET: one offset, or how far each changed range moved.
QJsonObject placement_json(const ori::Placement& p) {
    QJsonObject o{{QStringLiteral("kind"), p.kind == ori::Placement::Kind::one_offset ? QStringLiteral("one_offset")
                                                                                     : QStringLiteral("moved_ranges")},
                  {QStringLiteral("changed_ranges"), static_cast<qint64>(p.changed_ranges)}};
    if (p.kind == ori::Placement::Kind::one_offset) {
        o[QStringLiteral("offset")] = static_cast<qint64>(p.offset);
    } else {
        QJsonArray moves;
        for (const auto& [shift, n] : p.moves) {
            moves.append(QJsonObject{{QStringLiteral("shift"), static_cast<qint64>(shift)},
                                     {QStringLiteral("ranges"), static_cast<qint64>(n)}});
        }
        o[QStringLiteral("moves")] = moves;
    }
    return o;
}

// What one TARGET's run showed and how it ended.
class TargetRun {
public:
    TargetRun(QString target, QTextStream& err, bool quiet, TerminalProgress& progress)
        : target_(std::move(target)), err_(err), quiet_(quiet), progress_(progress) {}

    // A box the window would show, as one line on standard error. Information is quiet-able.
    void box(const QString& kind, const QString& title, const QString& text, const QString& answer = QString()) {
        QJsonObject o{{QStringLiteral("kind"), kind}, {QStringLiteral("title"), title}, {QStringLiteral("text"), text}};
        if (!answer.isEmpty()) o[QStringLiteral("answer")] = answer;
        boxes_.append(o);
        if (quiet_ && kind == QStringLiteral("info")) return;
        progress_.clear();
        err_ << target_ << ": " << title << ": " << one_line(text);
        if (!answer.isEmpty()) err_ << " -> " << answer;
        err_ << "\n";
        err_.flush();
    }
    [[nodiscard]] const QJsonArray& boxes() const { return boxes_; }

private:
    QString target_;
    QTextStream& err_;
    bool quiet_;
    TerminalProgress& progress_;
    QJsonArray boxes_;
};

// The engine's boxes, answered from the command line: a size question is accepted with
// --yes and otherwise refused, with its text shown and a word on how to accept it.
class CliBoxes : public ori::MessageBoxes {
public:
    CliBoxes(TargetRun& run, bool yes, TerminalProgress& progress) : run_(run), yes_(yes), progress_(progress) {}
    bool progress(ori::Stage stage, std::uint64_t done, std::uint64_t total) override {
        return progress_.progress(stage, done, total);
    }
    void show_error(const std::string& title, const std::string& text) override {
        run_.box(QStringLiteral("error"), QString::fromStdString(title), QString::fromStdString(text));
        engine_refused_ = true;
    }
    bool ask_yes_no(const std::string& title, const std::string& text) override {
        run_.box(QStringLiteral("question"), QString::fromStdString(title), QString::fromStdString(text),
                 yes_ ? QStringLiteral("yes") : QStringLiteral("no (refused; --yes accepts)"));
        return yes_;
    }
    [[nodiscard]] bool engine_refused() const { return engine_refused_; }

private:
    TargetRun& run_;
    bool yes_;
    TerminalProgress& progress_;
    bool engine_refused_ = false;
};

// The case the file system ignores, so that two names for one file clash.
QString case_key(const QString& text) {
#ifdef Q_OS_WIN
    return text.toCaseFolded();
#else
    return text;
#endif
}

// Where a save of `path` lands: its real folder, by identity, and its name there, once a link
// at the name is followed as the save follows it. Two names that reach one file through
// linked folders or ".." get one key; two files that only look alike get two. A path the
// save would refuse, or whose folder does not exist yet (a dry run's --output-dir), is
// known by its text.
QString place_key(const QString& path) {
    try {
        const ori::OutputPlace place = ori::locate_output(to_fs_path(path));
        return QStringLiteral("%1:%2/").arg(place.folder.device).arg(place.folder.index) +
               case_key(QString::fromStdU16String(place.name.u16string()));
    } catch (const ori::FileError&) {
        return case_key(QDir::cleanPath(QFileInfo(path).absoluteFilePath()));
    }
}

// Why the report cannot be saved at `path`, checked before any work: empty when it can.
QString report_refusal(const QString& path, const std::vector<fs::path>& inputs, const std::vector<QString>& outs) {
    ori::OutputPlace place;
    try {
        place = ori::locate_output(to_fs_path(path));
    } catch (const ori::FileError& e) {
        return QString::fromStdString(e.what());
    }
    const QString cannot = QStringLiteral("Cannot write \"%1\": ").arg(path);
    if (place.existing) {
        for (const fs::path& input : inputs) {
            if (ori::file_id(input) == place.existing) {
                return cannot + QStringLiteral("it is one of the input files and would be overwritten");
            }
        }
    }
    const QString key = place_key(path);
    for (const QString& out : outs) {
        if (place_key(out) == key) return cannot + QStringLiteral("it is also the output file %1").arg(out);
    }
    if (!place.folder_writable) return cannot + QStringLiteral("its folder does not allow new files");
    return {};
}

}  // namespace

BatchResult run_batch(const BatchOptions& options, QTextStream& err) {
    BatchResult batch;
    const auto worsen = [&](ExitStatus s) {
        if (static_cast<int>(s) > static_cast<int>(batch.status)) batch.status = s;
    };

    // Every output name first: two TARGETs that would write one file are refused before
    // anything is written.
    std::vector<QString> outs;
    for (const QString& target : options.targets) {
        QString out = patched_output_path(target);
        if (!options.output_dir.isEmpty()) {
            out = QDir::toNativeSeparators(QDir(options.output_dir).filePath(QFileInfo(out).fileName()));
        }
        outs.push_back(out);
    }

    const fs::path mod = to_fs_path(options.mod), ori = to_fs_path(options.ori);
    std::vector<fs::path> inputs{mod, ori};
    for (const QString& target : options.targets) inputs.push_back(to_fs_path(target));

    // The report is a file like the outputs: where it cannot be saved, nothing is done at all.
    const bool report_to_file = options.want_report && options.report_path != QStringLiteral("-");
    if (report_to_file) {
        if (const QString why = report_refusal(options.report_path, inputs, outs); !why.isEmpty()) {
            err << "ori-transfer-cli: --report: " << why << "\nNothing was done.\n";
            err.flush();
            batch.status = ExitStatus::usage;
            return batch;
        }
    }

    // A folder named for the outputs is made if it does not exist yet, under the rules of a
    // save; where it cannot be, each save says why.
    if (!options.output_dir.isEmpty() && !options.dry_run) {
        try {
            ori::make_folders(to_fs_path(options.output_dir));
        } catch (const ori::FileError&) {
        }
    }
    std::map<QString, int> uses;
    for (const QString& out : outs) ++uses[place_key(out)];
    // Files no save of this run may replace: every input as it was at the start (by identity,
    // so that an input moved onto an output's or the report's name meanwhile is still known),
    // and then each output once written.
    std::vector<ori::FileId> protected_files;
    for (const fs::path& input : inputs) {
        if (const auto id = ori::file_id(input)) protected_files.push_back(*id);
    }
    std::optional<ori::InputRecord> mod_read, ori_read;

    QJsonArray targets_json;
    int applied = 0, refused = 0, file_errors = 0;
    TerminalProgress progress(err, options.progress && !options.quiet);
    for (qsizetype i = 0; i < options.targets.size(); ++i) {
        const QString& target = options.targets[i];
        const QString& out = outs[static_cast<std::size_t>(i)];
        TargetRun run(target, err, options.quiet, progress);
        progress.begin(target, QFileInfo(out).fileName());
        QString outcome;
        QJsonObject extra;

        const auto refuse = [&](const QString& kind) {
            outcome = kind;
            ++refused;
            worsen(ExitStatus::refused);
        };
        const auto file_error = [&](const QString& text) {
            run.box(QStringLiteral("error"), QStringLiteral("File error"), text);
            outcome = QStringLiteral("file_error");
            ++file_errors;
            worsen(ExitStatus::file_error);
        };

        const fs::path out_path = to_fs_path(out);
        bool out_is_input = false;
        for (const fs::path& input : inputs) out_is_input = out_is_input || same_file(out_path, input);

        std::optional<ori::InputRecord> target_read;
        if (uses[place_key(out)] > 1) {
            run.box(QStringLiteral("error"), QStringLiteral("Output name clash"),
                    QStringLiteral("The output file\n%1\nwould be written for more than one TARGET.\n\nNothing was "
                                   "written for these TARGETs. Give them different names, then transfer again.")
                        .arg(out));
            refuse(QStringLiteral("refused"));
        } else if (out_is_input) {
            run.box(QStringLiteral("error"), QString::fromUtf16(output_is_input_title), output_is_input_text(out));
            refuse(QStringLiteral("refused"));
        } else {
            try {
                CliBoxes boxes(run, options.yes, progress);
                ori::TransferResult result = ori::analyse_and_patch(mod, ori, to_fs_path(target), boxes);
                if (result.inputs.size() == 3) {
                    // A record of the file read through, when there is one: the report's hash
                    // describes those bytes.
                    const auto keep_read = [](std::optional<ori::InputRecord>& kept, const ori::InputRecord& now) {
                        if (!kept || now.digested == now.state.size) kept = now;
                    };
                    keep_read(mod_read, result.inputs[0]);
                    keep_read(ori_read, result.inputs[1]);
                    target_read = result.inputs[2];
                }
                // A placement found after a failed transfer stands in for the applied result with --found-places.
                ori::Placement* found =
                    result.search && result.search->found ? &*result.search->found : nullptr;
                if (result.status == ori::TransferStatus::cancel) {
                    refuse(QStringLiteral("refused"));
                } else if (result.status == ori::TransferStatus::failed && (found == nullptr || !options.found_places)) {
                    run.box(QStringLiteral("error"), QString::fromUtf16(mismatch_title),
                            QString::fromUtf16(mismatch_text),
                            found ? QStringLiteral("OK (the ORI data was found in TARGET: --found-places transfers "
                                                   "there)")
                                  : QString());
                    if (result.mismatch) extra[QStringLiteral("mismatch")] = mismatch_json(*result.mismatch);
                    if (found) extra[QStringLiteral("placement")] = placement_json(*found);
                    refuse(boxes.engine_refused() ? QStringLiteral("refused") : QStringLiteral("mismatch"));
                } else {
                    ori::ByteImage& patched = found ? found->patched : result.patched;
                    const std::uint64_t count = found ? found->count : result.count;
                    if (found) {
                        run.box(QStringLiteral("error"), QString::fromUtf16(mismatch_title),
                                QString::fromUtf16(mismatch_text), QString::fromUtf16(found_places_action));
                        extra[QStringLiteral("placement")] = placement_json(*found);
                    }
                    extra[QStringLiteral("count")] = static_cast<qint64>(count);
                    extra[QStringLiteral("written")] = ranges_json(found ? found->written : result.written);
                    extra[QStringLiteral("written_total")] =
                        static_cast<qint64>(found ? found->written_total : result.written_total);
                    QJsonObject output{{QStringLiteral("path"), out}};
                    if (options.want_report) output[QStringLiteral("sha256")] = sha256_of(patched.bytes());
                    if (options.dry_run) {
                        // Nothing is saved, so the save's last check of the inputs is made here:
                        // the answer holds only for the files as they were read.
                        for (const ori::InputRecord& input : result.inputs) ori::check_unchanged(input);
                        run.box(QStringLiteral("info"), QStringLiteral("Dry run"),
                                QStringLiteral("Would apply %1 changes.\n\nNothing was written; the output would be:\n%2")
                                    .arg(count)
                                    .arg(out));
                        outcome = QStringLiteral("would_apply");
                        output[QStringLiteral("written")] = false;
                        ++applied;
                    } else {
                        QString save_failure;
                        bool became_input = false;
                        try {
                            // Never over an input of the run, nor over what an earlier TARGET wrote.
                            ori::SaveRules rules = ori::output_rules(result);
                            rules.keep = protected_files;
                            // Nothing asks it to stop: the line only shows how far it has come.
                            [[maybe_unused]] const bool saved =
                                ori::save_bytes(out_path, patched.bytes(), progress, rules);
                            if (const auto id = ori::file_id(out_path)) protected_files.push_back(*id);
                        } catch (const ori::OutputIsInput&) {
                            became_input = true;
                        } catch (const ori::FileError& e) {
                            save_failure = QString::fromStdString(e.what());
                        } catch (const std::bad_alloc&) {
                            save_failure = QStringLiteral("Cannot write \"%1\": not enough memory.").arg(out);
                        }
                        if (became_input) {
                            // The output's name came to stand for an input while the work ran.
                            run.box(QStringLiteral("error"), QString::fromUtf16(output_is_input_title),
                                    output_is_input_text(out));
                            refuse(QStringLiteral("refused"));
                        } else if (!save_failure.isEmpty()) {
                            file_error(save_failure + QStringLiteral("\n\nThe patched file was not saved; any earlier "
                                                                     "file of that name is unchanged."));
                        } else {
                            run.box(QStringLiteral("info"), QStringLiteral("Complete"),
                                    QStringLiteral("Applied %1 changes.\n\nSaved as:\n%2").arg(count).arg(out));
                            outcome = QStringLiteral("applied");
                            output[QStringLiteral("written")] = true;
                            ++applied;
                        }
                    }
                    if (outcome != QStringLiteral("file_error") && outcome != QStringLiteral("refused")) {
                        extra[QStringLiteral("output")] = output;
                    }
                }
            } catch (const ori::FileError& e) {
                file_error(QString::fromStdString(e.what()) + QStringLiteral("\n\nNo file was written."));
            } catch (const std::bad_alloc&) {
                file_error(QStringLiteral("Not enough memory to hold the three files.\n\nNo file was written."));
            } catch (const std::exception& e) {
                // A fault of the program's own: said, and nothing written, like a file error.
                run.box(QStringLiteral("error"), QStringLiteral("Error"),
                        QString::fromStdString(e.what()) + QStringLiteral("\n\nNo file was written."));
                outcome = QStringLiteral("error");
                ++file_errors;
                worsen(ExitStatus::file_error);
            }
        }

        progress.clear();
        if (options.want_report) {
            QJsonObject entry = file_entry(target, target_read ? &*target_read : nullptr);
            entry[QStringLiteral("outcome")] = outcome;
            entry[QStringLiteral("boxes")] = run.boxes();
            for (auto it = extra.begin(); it != extra.end(); ++it) entry[it.key()] = it.value();
            targets_json.append(entry);
        }
    }

    if (!options.quiet) {
        err << "ori-transfer-cli: " << options.targets.size() << " TARGET" << (options.targets.size() == 1 ? "" : "s")
            << ": " << applied << (options.dry_run ? " would be applied, " : " applied, ") << refused
            << " refused or mismatched, " << file_errors << " with a file error\n";
        err.flush();
    }
    if (!options.want_report) return batch;
    const auto report_of = [&] {
        return QJsonObject{
            {QStringLiteral("mod"), file_entry(options.mod, mod_read ? &*mod_read : nullptr)},
            {QStringLiteral("ori"), file_entry(options.ori, ori_read ? &*ori_read : nullptr)},
            {QStringLiteral("dry_run"), options.dry_run},
            {QStringLiteral("targets"), targets_json},
            {QStringLiteral("exit_status"), static_cast<int>(batch.status)},
        };
    };
    batch.report = report_of();
    if (!report_to_file) return batch;

    // Saved as the outputs are, and never over an input or an output of this run.
    for (const fs::path& input : inputs) {  // and as they are now
        if (const auto id = ori::file_id(input)) protected_files.push_back(*id);
    }
    ori::SaveRules rules;
    rules.keep = protected_files;
    try {
        const QByteArray json = QJsonDocument(batch.report).toJson(QJsonDocument::Indented);
        [[maybe_unused]] const bool saved =
            ori::save_bytes(to_fs_path(options.report_path),
                            std::span(reinterpret_cast<const std::uint8_t*>(json.constData()),
                                      static_cast<std::size_t>(json.size())),
                            ori::no_progress(), rules);
    } catch (const ori::FileError& e) {
        err << "ori-transfer-cli: File error: " << QString::fromStdString(e.what()) << "\n";
        err.flush();
        worsen(ExitStatus::file_error);
    }
    return batch;
}
