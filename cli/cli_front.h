#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QStringList>
#include <QTextStream>

#include <filesystem>
#include <optional>
#include <vector>

#include "batch.h"
#include "log_names.h"
#include "messages.h"
#include "report_json.h"
#include "target_run.h"
#include "terminal_progress.h"

// One TARGET's run on the command line: each box the window would show becomes a line on
// standard error (information only without --quiet) and an entry of the report.
class CliFront final : public Front, private ori::MessageBoxes {
public:
    CliFront(const std::filesystem::path& target, const std::filesystem::path& out, const BatchOptions& options,
             QTextStream& err, TerminalProgress& progress)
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
    std::vector<std::filesystem::path> names_;  // the run's files, as messages may name them
    const BatchOptions& options_;
    QTextStream& err_;
    TerminalProgress& progress_;
    QJsonArray boxes_;
    std::optional<ori::Refusal> pending_;
};
