#include "messages.h"

#include <new>

#include "file_error.h"
#include "fmt_hex.h"
#include "report_text.h"

namespace {

QString text_of(const std::string& s) { return QString::fromStdString(s); }

QString failure_reason(const std::exception_ptr& failure, const QString& out, bool saving) {
    try {
        std::rethrow_exception(failure);
    } catch (const ori::FileError& e) {
        return as_sentence(text_of(e.what()));
    } catch (const std::bad_alloc&) {
        return saving ? QStringLiteral("Cannot write \"%1\": not enough memory.").arg(out)
                      : QStringLiteral("Not enough memory to hold the three files.");
    } catch (const std::exception& e) {
        return as_sentence(saving ? QStringLiteral("Cannot write \"%1\": %2").arg(out, text_of(e.what()))
                               : text_of(e.what()));
    } catch (...) {
        return saving ? QStringLiteral("Cannot write \"%1\": an unexpected error occurred.").arg(out)
                      : QStringLiteral("An unexpected error occurred.");
    }
}

}  // namespace

QString as_sentence(QString text) {
    if (!text.isEmpty() && !QStringLiteral(".!?\u2026").contains(text.back())) text += u'.';
    return text;
}

// Running out of memory counts as a file failure too, so read_failure_message gives it the "File
// error" title.
bool is_file_failure(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const ori::FileError&) {
        return true;
    } catch (const std::bad_alloc&) {
        return true;
    } catch (...) {
        return false;
    }
}

Message refusal_message(const ori::Refusal& refusal) {
    const auto bytes = [](std::uint64_t n) { return QString::number(n) + QStringLiteral(" bytes"); };
    const auto hex = [](std::uint64_t n) { return QString::fromStdString(ori::fmt_hex(n)); };
    switch (refusal.kind) {
        case ori::Refusal::Kind::size_mismatch:
            return {Message::Kind::error, QStringLiteral("Size mismatch"),
                    QStringLiteral("MOD and ORI are not the same size.\n\nMOD: ") + bytes(refusal.len_mod) +
                        QStringLiteral("\nORI: ") + bytes(refusal.len_ori),
                    {}, {}};
        case ori::Refusal::Kind::unsupported_sizes:
            return {Message::Kind::error, QStringLiteral("Unsupported sizes"),
                    QStringLiteral("Unsupported size combination:\n\nMOD: ") + bytes(refusal.len_mod) +
                        QStringLiteral("\nORI: ") + bytes(refusal.len_ori) + QStringLiteral("\nTARGET: ") +
                        bytes(refusal.len_tgt),
                    {}, {}};
        case ori::Refusal::Kind::change_outside_end:
            return {Message::Kind::error, QStringLiteral("Unsupported change location"),
                    QStringLiteral("Change at ") + hex(refusal.change_at) +
                        QStringLiteral(" lies outside the END segment\n(must be \u2265 ") + hex(refusal.cut) +
                        QStringLiteral(").\n\nTransfer manually in WinOLS."),
                    {}, {}};
    }
    return {};
}

Message question_message(const ori::Question& question) {
    const QString at = QString::fromStdString(ori::fmt_hex(question.at));
    const QString text =
        question.kind == ori::Question::Kind::pair_smaller
            ? QStringLiteral("MOD/ORI are smaller than TARGET.\n\nChanges will be applied to the END of TARGET\nat "
                             "offset ") + at + QStringLiteral(".\n\nContinue?")
            : QStringLiteral("MOD/ORI are larger than TARGET.\n\nTARGET is assumed to be the END segment\nstarting "
                             "at ") + at + QStringLiteral(".\n\nContinue?");
    return {Message::Kind::warning, QStringLiteral("Size notice"), text, {}, {}};
}

Message output_is_input_message(const QString& out) {
    return {Message::Kind::error, QString::fromUtf16(output_is_input_title),
            QStringLiteral("The output file\n%1\nis one of the chosen input files and would be overwritten.\n\n"
                           "Nothing was written. Rename or move that file, then transfer again.")
                .arg(out),
            {}, {out}};
}

Details::Details(const ori::DetailPage& page) {
    for (const ori::DetailPage::Line& line : page.lines()) {
        text += text_of(line.text);
        text += u'\n';
        rows.push_back(line.row);
    }
}

Message mismatch_message(const ori::TransferResult& result) {
    // Where TARGET disagrees, when it was compared at all; size refusals have no such details.
    ori::DetailPage details;
    if (result.mismatch) details.append(ori::mismatch_page(*result.mismatch));
    if (result.moved) details.append(ori::moved_page(*result.moved));
    if (result.search && result.search->found) {
        ori::DetailPage found = ori::placement_summary_page(*result.search->found);
        if (!details.empty()) found.blank();
        found.append(details);
        details = std::move(found);
    } else if (result.search) {
        const ori::DetailPage why = ori::unplaced_page(*result.search);
        if (!details.empty() && !why.empty()) details.blank();
        details.append(why);
    }
    return {Message::Kind::error, QString::fromUtf16(mismatch_title), QString::fromUtf16(mismatch_text),
            Details(details), {}};
}

Message complete_message(std::uint64_t count, const QString& out, const Details& details) {
    Message complete{Message::Kind::info, QString::fromUtf16(complete_title),
                     QStringLiteral("Applied %1 changes.\n\nSaved as:\n%2").arg(QString::number(count), out), details,
                     {out}};
    if (count == 0) complete.note = nothing_to_transfer_message().text;
    return complete;
}

Message left_behind_message(const QString& name, bool folder, bool report) {
    QString text = report ? QStringLiteral("The report is saved, but the ") : QStringLiteral("The output is saved, but the ");
    text += folder ? QStringLiteral("empty folder that removing the file it replaced needed could not be removed and "
                                    "is still beside it, as:\n")
                   : QStringLiteral("file it replaced could not be removed and is still in its folder, as:\n");
    text += name;
    return {Message::Kind::warning, QStringLiteral("Left behind"), text, {}, {name}};
}

Details applied_details(const ori::TransferResult& result) {
    ori::DetailPage page = ori::written_page(result.written, result.written_total);
    page.blank();
    page.append(ori::target_page(result.target_vs_ori));
    return Details(page);
}

Details found_places_details(const ori::Placement& placement) { return Details(ori::placement_page(placement)); }

Message dry_run_message(std::uint64_t count, const QString& out) {
    return {Message::Kind::info, QStringLiteral("Dry run"),
            QStringLiteral("Would apply %1 changes.\n\nNothing was written; the output would be:\n%2")
                .arg(QString::number(count), out),
            {}, {out}};
}

Message nothing_to_transfer_message() {
    return {Message::Kind::warning, QStringLiteral("Warning"),
            QStringLiteral("MOD equals ORI: there was nothing to transfer, and the output is a copy of TARGET."), {}, {}};
}

Message found_places_message(const ori::Placement& placement) {
    return {Message::Kind::info, QString::fromUtf16(found_places_action),
            QStringLiteral("TARGET did not match MOD/ORI where they lie; the changes go to the places found "
                           "instead.\n") +
                text_of(ori::placement_summary(placement)).trimmed(),
            {}, {}};
}

Message read_failure_message(const std::exception_ptr& failure) {
    const bool file = is_file_failure(failure);
    return {Message::Kind::error, file ? QStringLiteral("File error") : QStringLiteral("Error"),
            failure_reason(failure, {}, false) + QStringLiteral("\n\nNo file was written."), {}, {}};
}

Message save_failure_message(const std::exception_ptr& failure, const QString& out) {
    return {Message::Kind::error, QStringLiteral("File error"),
            failure_reason(failure, out, true) +
                QStringLiteral("\n\nThe patched file was not saved; any earlier file of that name is unchanged."),
            {}, {}};
}

// Joins lines with a space where the sentence goes on and with ". " where a new one starts: "MOD:
// 5 bytes\nORI: 6 bytes" becomes "MOD: 5 bytes. ORI: 6 bytes". A line equal to an entry of `names`
// is kept exactly as it is and never gets a full stop before or after it from here.
QString one_line(const QString& text, const QStringList& names) {
    static const QString closing = QStringLiteral(".:;,!?\u2026");
    const QStringList lines = text.split(u'\n', Qt::SkipEmptyParts);  // a blank line is only a wider break
    QString out;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        // Only the ends of a line are trimmed: a name quoted within it keeps its blanks.
        const bool name = names.contains(lines[i]);
        const QString line = name ? lines[i] : lines[i].trimmed();
        if (line.isEmpty()) continue;
        if (!out.isEmpty()) {
            const QString& before = lines[i - 1];
            // An opening digit or sign is not upper case, so such a line is joined by a space;
            // line[0] exists because empty lines were skipped above.
            const bool goes_on = closing.contains(out.back()) || name || names.contains(before) || !line[0].isUpper();
            out += goes_on ? QStringLiteral(" ") : QStringLiteral(". ");
        }
        out += line;
    }
    return out;
}

QString stage_text(ori::Stage stage, const QString& output_name) {
    // Without a default case, compilers can warn when a new Stage has no text here; the empty
    // string below serves values outside the enumerators.
    switch (stage) {
        case ori::Stage::reading_target: return QStringLiteral("Reading TARGET\u2026");
        case ori::Stage::comparing: return QStringLiteral("Comparing\u2026");
        case ori::Stage::searching: return QStringLiteral("Looking for the ORI data in TARGET\u2026");
        case ori::Stage::writing: return QStringLiteral("Writing %1\u2026").arg(output_name);
    }
    return {};
}
