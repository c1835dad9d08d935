#include "batch.h"
#include "cli_front.h"
#include "log_names.h"
#include "output_clashes.h"
#include "report_json.h"
#include "terminal_progress.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTextStream>

#include <algorithm>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

#include "file_io.h"
#include "messages.h"
#include "output_path.h"
#include "target_run.h"

namespace {

namespace fs = std::filesystem;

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
    // An older report the save could not remove (its folder locked meanwhile) is said, as an
    // output's is: it stays beside the new one under a hidden name.
    std::vector<fs::path> left_behind;
    rules.left_behind = &left_behind;
    try {
        const QByteArray json = QJsonDocument(report).toJson(QJsonDocument::Indented);
        [[maybe_unused]] const bool saved = ori::save_bytes(
            options.report_path,
            std::span(reinterpret_cast<const std::uint8_t*>(json.constData()), static_cast<std::size_t>(json.size())),
            ori::no_progress(), rules);
        for (const fs::path& p : left_behind) {
            std::error_code ec;
            const QString name = shown_path(p);
            const Message left = left_behind_message(name, fs::is_directory(fs::symlink_status(p, ec)), true);
            err << "ori-transfer-cli: --report: " << left.title << ": " << one_line(left.text, left.names) << "\n";
        }
        err.flush();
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
            err << "ori-transfer-cli: --report: " << as_sentence(why) << "\nNothing was done.\n";
            err.flush();
            batch.status = ExitStatus::usage;
            return batch;
        }
    }
    // A link to nothing on the way to --output-dir: making the folder would make the link's
    // target, a folder of a name never given. Refused as a wrong argument, as mkdir -p does.
    if (!options.output_dir.empty()) {
        fs::path step;
        for (const fs::path& part : options.output_dir) {
            step /= part;
            std::error_code ec;
            if (fs::is_symlink(fs::symlink_status(step, ec)) && !fs::exists(step, ec)) {
                err << "ori-transfer-cli: --output-dir: \"" << shown_path(step) << "\" is a link to nothing."
                    << "\nNothing was done.\n";
                err.flush();
                batch.status = ExitStatus::usage;
                return batch;
            }
        }
    }
    // Outputs are not put where another user chooses where they go: said once, before any work.
    if (!options.output_dir.empty()) {
        try {
            ori::check_folders(options.output_dir);
        } catch (const ori::UntrustedStep& e) {
            err << "ori-transfer-cli: --output-dir: " << as_sentence(QString::fromStdString(e.what()))
                << "\nNothing was done.\n";
            err.flush();
            batch.status = ExitStatus::usage;
            return batch;
        } catch (const ori::FileError& e) {
            // A name on the way that is not a folder, or a folder that cannot be opened: no
            // save could use it, so it is refused as a wrong argument is.
            err << "ori-transfer-cli: --output-dir: " << as_sentence(QString::fromStdString(e.reason()))
                << "\nNothing was done.\n";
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
