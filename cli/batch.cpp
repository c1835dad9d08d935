#include "batch.h"
#include "terminal_progress.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QTextStream>

#include <map>
#include <new>
#include <vector>

#include "file_io.h"
#include "output_path.h"
#include "report_text.h"
#include "transfer.h"

namespace {

namespace fs = std::filesystem;

// A box's text on one line: its line breaks become blanks.
QString one_line(const QString& text) { return text.simplified(); }

QString sha256_of_file(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return QString();
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return QString::fromLatin1(hash.result().toHex());
}

QString sha256_of(std::span<const std::uint8_t> bytes) {
    const QByteArrayView view(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
    return QString::fromLatin1(QCryptographicHash::hash(view, QCryptographicHash::Sha256).toHex());
}

QJsonObject file_entry(const QString& path, bool with_hash) {
    QJsonObject o{{QStringLiteral("path"), path}};
    const QFileInfo info(path);
    if (info.isFile()) o[QStringLiteral("size")] = static_cast<qint64>(info.size());
    if (with_hash) {
        const QString hash = sha256_of_file(path);
        o[QStringLiteral("sha256")] = hash.isEmpty() ? QJsonValue() : QJsonValue(hash);
    }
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
QString name_key(const QString& path) {
    const QString absolute = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
#ifdef Q_OS_WIN
    return absolute.toCaseFolded();
#else
    return absolute;
#endif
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
    std::map<QString, int> uses;
    for (const QString& target : options.targets) {
        QString out = patched_output_path(target);
        if (!options.output_dir.isEmpty()) {
            out = QDir::toNativeSeparators(QDir(options.output_dir).filePath(QFileInfo(out).fileName()));
        }
        outs.push_back(out);
        ++uses[name_key(out)];
    }

    // A folder named for the outputs is made if it does not exist yet.
    if (!options.output_dir.isEmpty() && !options.dry_run) (void)QDir().mkpath(options.output_dir);

    const fs::path mod = to_fs_path(options.mod), ori = to_fs_path(options.ori);
    std::vector<fs::path> inputs{mod, ori};
    for (const QString& target : options.targets) inputs.push_back(to_fs_path(target));

    QJsonArray targets_json;
    int applied = 0, refused = 0, file_errors = 0;
    TerminalProgress progress(err, options.progress && !options.quiet);
    for (qsizetype i = 0; i < options.targets.size(); ++i) {
        const QString& target = options.targets[i];
        const QString& out = outs[static_cast<std::size_t>(i)];
        TargetRun run(target, err, options.quiet, progress);
        progress.begin(target, QFileInfo(out).fileName());
        QJsonObject entry = file_entry(target, options.want_report);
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

        if (uses[name_key(out)] > 1) {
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
                        run.box(QStringLiteral("info"), QStringLiteral("Dry run"),
                                QStringLiteral("Would apply %1 changes.\n\nNothing was written; the output would be:\n%2")
                                    .arg(count)
                                    .arg(out));
                        outcome = QStringLiteral("would_apply");
                        output[QStringLiteral("written")] = false;
                        ++applied;
                    } else {
                        QString save_failure;
                        try {
                            // Nothing asks it to stop: the line only shows how far it has come.
                            [[maybe_unused]] const bool saved = ori::save_bytes(out_path, patched.bytes(), progress);
                        } catch (const ori::FileError& e) {
                            save_failure = QString::fromStdString(e.what());
                        } catch (const std::bad_alloc&) {
                            save_failure = QStringLiteral("Cannot write \"%1\": not enough memory.").arg(out);
                        }
                        if (!save_failure.isEmpty()) {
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
                    if (outcome != QStringLiteral("file_error")) extra[QStringLiteral("output")] = output;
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
    if (options.want_report) {
        batch.report = QJsonObject{
            {QStringLiteral("mod"), file_entry(options.mod, true)},
            {QStringLiteral("ori"), file_entry(options.ori, true)},
            {QStringLiteral("dry_run"), options.dry_run},
            {QStringLiteral("targets"), targets_json},
            {QStringLiteral("exit_status"), static_cast<int>(batch.status)},
        };
    }
    return batch;
}
