/*
 * Turns the chosen TARGET path into the path and name of the patched copy, and holds the helpers
 * and wording a run needs around it. The naming works on the text alone and never touches the
 * disk; only the same-file check asks the file system.
 */
#include "output_path.h"

#include <QDir>

#include <algorithm>
#include <system_error>

QString patched_output_path(const QString& target_path) {
#ifdef Q_OS_WIN
    // Either separator may come last on Windows; the result is -1 only when neither occurs.
    const qsizetype sep = std::max(target_path.lastIndexOf(u'/'), target_path.lastIndexOf(u'\\'));
#else
    const qsizetype sep = target_path.lastIndexOf(u'/');
#endif
    QString name = sep >= 0 ? target_path.mid(sep + 1) : target_path;

    const qsizetype dot = name.lastIndexOf(u'.');
    // "car.v2.ori" is cut at its last dot to "car.v2", while ".ori" stays whole and becomes
    // ".ori_patched.mod". Without a dot the -1 is raised to 0, which keeps the range valid.
    const bool only_dots_before = std::all_of(name.cbegin(), name.cbegin() + std::max<qsizetype>(dot, 0),
                                              [](QChar c) { return c == u'.'; });
    if (dot >= 0 && !only_dots_before) name.truncate(dot);
    name += QStringLiteral("_patched.mod");

    if (sep < 0) return name;  // no folder: relative to the working directory, as the input was
    return QDir::toNativeSeparators(target_path.left(sep) + u'/' + name);
}

std::filesystem::path to_fs_path(const QString& s) { return std::filesystem::path(s.toStdU16String()); }

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::error_code ec;
    // With the error code passed, a failed lookup gives false instead of throwing.
    return std::filesystem::equivalent(a, b, ec);
}

QString output_is_input_text(const QString& out) {
    return QStringLiteral("The output file\n%1\nis one of the chosen input files and would be overwritten.\n\n"
                          "Nothing was written. Rename or move that file, then transfer again.")
        .arg(out);
}

QString stage_text(ori::Stage stage, const QString& output_name) {
    switch (stage) {
        case ori::Stage::reading_target: return QStringLiteral("Reading TARGET\u2026");
        case ori::Stage::comparing: return QStringLiteral("Comparing\u2026");
        case ori::Stage::searching: return QStringLiteral("Looking for the ORI data in TARGET\u2026");
        case ori::Stage::writing: return QStringLiteral("Writing %1\u2026").arg(output_name);
    }
    return {};
}
