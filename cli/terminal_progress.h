#pragma once

#include <QElapsedTimer>
#include <QString>

#include <cstdint>

#include "progress.h"

class QTextStream;

// Progress of long work as one line on a terminal, redrawn in place: "car.bin: Comparing… 45%".
// Only work on a large file is shown, at most ten times a second; a line of any other kind
// first wipes it.
class TerminalProgress : public ori::Progress {
public:
    // Files from this size on are worth a progress line.
    static constexpr std::uint64_t large_file = std::uint64_t{64} << 20;

    TerminalProgress(QTextStream& err, bool enabled) : err_(err), enabled_(enabled) {}

    // The TARGET the following work is for, and the output file name for "Writing …".
    void begin(const QString& target, const QString& output_name) {
        target_ = target;
        output_name_ = output_name;
    }
    bool progress(ori::Stage stage, std::uint64_t done, std::uint64_t total) override;
    // Wipes the line, if one is shown.
    void clear();

private:
    QTextStream& err_;
    bool enabled_;
    QString target_;
    QString output_name_;
    QElapsedTimer since_drawn_;
    int shown_width_ = 0;  // characters of the line now on the terminal
};

// Whether standard error is a terminal, where a line redrawn in place makes sense.
bool standard_error_is_terminal();
