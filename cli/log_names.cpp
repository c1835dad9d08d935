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
        // The path itself first, then the folders it lies in, which messages name too ("its
        // folder …"): a line break in a folder's name would otherwise become a blank in the
        // one-line form, splitting the path.
        for (fs::path p = path; !p.empty(); p = p.parent_path()) {
            const QString shown = shown_path(p), logged = logged_name(p);
            if (shown != logged) text.replace(shown, logged);
            if (p == p.parent_path()) break;
        }
    }
    return text;
}
