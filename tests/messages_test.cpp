// The words of the engine's refusals and questions: made only by the front ends, from the
// kind and numbers the engine gives, with the titles and texts the program has always shown.
#include <gtest/gtest.h>

#include "messages.h"

namespace {

using ori::Question;
using ori::Refusal;

// Each row runs one hand-built refusal through refusal_message and compares the whole title and
// text, so a changed line break or digit fails here as surely as a changed word.
TEST(Messages, EveryRefusalInItsWords) {
    // The braces fill Refusal by position, so the arguments must keep the order of its fields.
    // Only the change_outside_end rows pass at and cut; the size rows leave both at 0.
    const auto refusal = [](Refusal::Kind kind, std::uint64_t mod, std::uint64_t ori, std::uint64_t tgt,
                            std::uint64_t at = 0, std::uint64_t cut = 0) {
        return Refusal{kind, mod, ori, tgt, at, cut};
    };
    // The sizes past 4 GiB catch a cut to 32 bits: 6442450944 would print as 2147483648 and
    // 4294967297 as 1. Addresses are padded to at least six hex digits, so 0x3E8 reads 0x0003E8,
    // while the seven digits of 0xABCDEF1 must all stay.
    const struct {
        const char* name;
        Refusal refusal;
        const char* title;
        const char16_t* text;
    } rows[] = {
        {"pair of two sizes", refusal(Refusal::Kind::size_mismatch, 16, 17, 0), "Size mismatch",
         u"MOD and ORI are not the same size.\n\nMOD: 16 bytes\nORI: 17 bytes"},
        {"empty MOD", refusal(Refusal::Kind::size_mismatch, 0, 4194304, 0), "Size mismatch",
         u"MOD and ORI are not the same size.\n\nMOD: 0 bytes\nORI: 4194304 bytes"},
        {"one and a half times", refusal(Refusal::Kind::unsupported_sizes, 16, 16, 24), "Unsupported sizes",
         u"Unsupported size combination:\n\nMOD: 16 bytes\nORI: 16 bytes\nTARGET: 24 bytes"},
        {"past 4 GiB", refusal(Refusal::Kind::unsupported_sizes, 6442450944, 6442450944, 4294967297),
         "Unsupported sizes",
         u"Unsupported size combination:\n\nMOD: 6442450944 bytes\nORI: 6442450944 bytes\nTARGET: 4294967297 bytes"},
        {"lowest change before the cut",
         refusal(Refusal::Kind::change_outside_end, 4194304, 4194304, 2097152, 0x3E8, 0x200000),
         "Unsupported change location",
         u"Change at 0x0003E8 lies outside the END segment\n(must be \u2265 0x200000).\n\n"
         u"Transfer manually in WinOLS."},
        {"addresses of more than six digits",
         refusal(Refusal::Kind::change_outside_end, 0, 0, 0, 0xABCDEF1, 0x10000000),
         "Unsupported change location",
         u"Change at 0xABCDEF1 lies outside the END segment\n(must be \u2265 0x10000000).\n\n"
         u"Transfer manually in WinOLS."},
    };
    for (const auto& row : rows) {
        // Names the row in a failure; the EXPECT checks below let the remaining rows run.
        SCOPED_TRACE(row.name);
        const Message m = refusal_message(row.refusal);
        EXPECT_EQ(m.kind, Message::Kind::error);
        EXPECT_EQ(m.title.toStdString(), row.title);
        EXPECT_EQ(m.text, QString::fromUtf16(row.text));
    }
}

TEST(Messages, EverySizeQuestionInItsWords) {
    const struct {
        const char* name;
        // The number is an offset in TARGET for pair_smaller but in MOD/ORI for pair_larger. With
        // sizes of 2 MiB and 4 MiB it is 0x200000 either way, so only the wording tells the two
        // apart.
        Question question;
        const char16_t* text;
    } rows[] = {
        {"pair at the end of a TARGET twice its size", {Question::Kind::pair_smaller, 0x200000},
         u"MOD/ORI are smaller than TARGET.\n\nChanges will be applied to the END of TARGET\nat offset 0x200000.\n\n"
         u"Continue?"},
        {"offset zero-filled to six digits", {Question::Kind::pair_smaller, 0x10},
         u"MOD/ORI are smaller than TARGET.\n\nChanges will be applied to the END of TARGET\nat offset 0x000010.\n\n"
         u"Continue?"},
        {"TARGET the end of a pair twice its size", {Question::Kind::pair_larger, 0x200000},
         u"MOD/ORI are larger than TARGET.\n\nTARGET is assumed to be the END segment\nstarting at 0x200000.\n\n"
         u"Continue?"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Message m = question_message(row.question);
        // Both kinds of question share this title, so the table has no column for it.
        EXPECT_EQ(m.title, QStringLiteral("Size notice"));
        EXPECT_EQ(m.text, QString::fromUtf16(row.text));
    }
}

}  // namespace
