#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <exception>
#include <utility>
#include <vector>

#include "detail_page.h"
#include "progress.h"
#include "transfer.h"

// A box's expandable details: its text, and for each of its lines (as `text` splits at its
// line breaks) whether it is a table row (true) or a sentence, as tagged where it was made.
// A plain text, without tags, is sentences only.
struct Details {
    Details() = default;
    Details(QString plain) : text(std::move(plain)) {}  // NOLINT: implicit, a text of sentences
    Details(QString all, std::vector<bool> row_tags) : text(std::move(all)), rows(std::move(row_tags)) {}
    explicit Details(const ori::DetailPage& page);
    [[nodiscard]] bool is_row(qsizetype line) const {
        return line >= 0 && static_cast<std::size_t>(line) < rows.size() && rows[static_cast<std::size_t>(line)];
    }
    bool operator==(const Details&) const = default;

    QString text;
    std::vector<bool> rows;
};

// Every text a transfer run ends in, made in one place for both front ends: the window
// shows a message as a box, the command line as one line of its log.
struct Message {
    enum class Kind { info, warning, error };
    Kind kind = Kind::info;
    QString title;
    QString text;       // with the line breaks the box shows
    Details details;    // the box's expandable details; empty for none
    QStringList names;  // paths set on lines of their own in `text`
    // What the window's box says visibly under `text` besides it; the command line says it
    // as a line of its own (as for `nothing_to_transfer_message`). Empty for none.
    QString note = {};
};

inline constexpr char16_t output_is_input_title[] = u"Output is an input";
inline constexpr char16_t mismatch_title[] = u"Mismatch";
inline constexpr char16_t mismatch_text[] = u"Files do not match 100% or are not ORI.\nTransfer manually in WinOLS.";
inline constexpr char16_t found_places_action[] = u"Transfer at Found Places";
inline constexpr char16_t complete_title[] = u"Complete";
// The command line's answer to the mismatch that offers the places found, without
// --found-places: the box is closed, and nothing is transferred.
inline constexpr char16_t found_places_declined[] =
    u"not transferred (--found-places would transfer at the places where the ORI data was found)";

// What the engine refused, and what it asks, in the words the user reads.
Message refusal_message(const ori::Refusal& refusal);
Message question_message(const ori::Question& question);

// The output would overwrite one of the inputs.
Message output_is_input_message(const QString& out);

// A failed transfer: where TARGET disagrees and what the search for the ORI data found. With
// a placement found, its summary comes first, as the offer to transfer there.
Message mismatch_message(const ori::TransferResult& result);

// The patched copy was saved (`details`: where the changes went and what TARGET was). With
// no change, its note says that MOD equals ORI and the output is a copy of TARGET.
Message complete_message(std::uint64_t count, const QString& out, const Details& details);
// What "Complete" adds below its text for a plain transfer and for one at the places found.
Details applied_details(const ori::TransferResult& result);
Details found_places_details(const ori::Placement& placement);

// Said after "Complete" for a file of the save's own that it had to leave beside the output
// or the report (`name`, as shown): the replaced file, in a folder locked meanwhile against
// its removal, or the empty private folder it was removed through.
Message left_behind_message(const QString& name, bool folder = false, bool report = false);

// A dry run's answer.
Message dry_run_message(std::uint64_t count, const QString& out);

// MOD equals ORI: the output is a plain copy of TARGET.
Message nothing_to_transfer_message();

// The command line's word for a transfer at the places found, in place of the mismatch.
Message found_places_message(const ori::Placement& placement);

// What became of the run when reading or comparing threw `failure`: nothing was written.
Message read_failure_message(const std::exception_ptr& failure);
// ... and when saving `out` threw it: any earlier output is unchanged.
Message save_failure_message(const std::exception_ptr& failure, const QString& out);

// `text` ending as a sentence does: the system's words ("Permission denied") and the file
// code's reasons end without a full stop, which one is given here.
QString as_sentence(QString text);

// Whether `failure` is a file that could not be read or written (or memory ran out): a
// "File error"; anything else is a fault of the program's own, an "Error".
bool is_file_failure(const std::exception_ptr& failure);

// A message's text as one line of sentences: a line break after a line without closing
// punctuation becomes ". " where a new sentence follows (the next line begins with a capital
// letter, and neither it nor the line before is one of `names`); other line breaks become blanks.
QString one_line(const QString& text, const QStringList& names = {});

// What long work is doing, as the progress dialog and the command line's progress line say
// it; `output_name` names the file being written.
QString stage_text(ori::Stage stage, const QString& output_name);
