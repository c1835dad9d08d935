#include "log_names.h"

#include <QDir>

#include "output_path.h"

namespace fs = std::filesystem;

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

QString shown_output(const fs::path& out) { return QDir::toNativeSeparators(logged_name(out)); }

QString with_logged_names(QString text, const std::vector<fs::path>& paths) {
    for (const fs::path& path : paths) {
        const QString shown = shown_path(path), logged = logged_name(path);
        if (shown != logged) text.replace(shown, logged);
    }
    return text;
}
