#include "terminal_progress.h"

#include "messages.h"

#include <QTextStream>

#include <algorithm>
#include <cstdio>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

bool TerminalProgress::progress(ori::Stage stage, std::uint64_t done, std::uint64_t total) {
    if (!enabled_ || total < large_file) return true;
    const bool last = done == total;
    if (since_drawn_.isValid() && since_drawn_.elapsed() < 100 && !last) return true;
    since_drawn_.start();
    const auto percent = static_cast<int>(static_cast<double>(done) / static_cast<double>(total) * 100.0);
    // One call for all three: a chained arg would read a "%1" in a name as a place for the next.
    const QString line = QStringLiteral("%1: %2 %3%").arg(target_, stage_text(stage, output_name_), QString::number(percent));
    // Back to the line's start; spaces cover what a longer line left.
    err_ << '\r' << line << QString(std::max(0, shown_width_ - static_cast<int>(line.size())), u' ');
    err_.flush();
    shown_width_ = static_cast<int>(line.size());
    return true;
}

void TerminalProgress::clear() {
    if (shown_width_ == 0) return;
    err_ << '\r' << QString(shown_width_, u' ') << '\r';
    err_.flush();
    shown_width_ = 0;
    // Lets the next large-file step draw at once.
    since_drawn_.invalidate();
}

bool standard_error_is_terminal() {
#ifdef _WIN32
    return _isatty(_fileno(stderr)) != 0;
#else
    return isatty(fileno(stderr)) != 0;
#endif
}
