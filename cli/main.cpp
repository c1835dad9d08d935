// ori-transfer-cli: the transfer for scripts, file services and batches of customer files.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QTextStream>

#include <cerrno>
#include <cstdio>
#include <cstring>

#ifdef Q_OS_WIN
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

#include "atomic_save.h"
#include "batch.h"
#include "terminal_progress.h"

namespace {

const char* const description =
    "Carries the changes of MOD (a modified image) against ORI (the stock image it was made\n"
    "from) onto each TARGET in turn, exactly as the window does: TARGET must hold the ORI\n"
    "byte at every changed place; the patched copy is saved beside it as\n"
    "<name>_patched.mod. The input files are never changed.\n"
    "\n"
    "Messages go to standard error, one line each, with the window's titles and texts.\n"
    "\n"
    "Exit status:\n"
    "  0  every TARGET was applied\n"
    "  1  at least one TARGET was refused or did not match (others may have been written)\n"
    "  2  usage error\n"
    "  3  a file could not be read or written (or the program met a fault of its own)";

}  // namespace

int main(int argc, char* argv[]) {
#ifdef Q_OS_WIN
    SetConsoleOutputCP(CP_UTF8);  // paths and texts are written as UTF-8
#endif
    // Ctrl-C, a stop or a closed terminal during a save leaves no hidden temporary behind.
    ori::remove_temporaries_on_interrupt();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("ori-transfer-cli"));
    QCoreApplication::setApplicationVersion(QStringLiteral(ORI_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromUtf8(description));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption yes(QStringLiteral("yes"),
                                 QStringLiteral("Answer yes to the size questions (pair lined up with the end of a "
                                                "larger TARGET, or TARGET with the end of a larger pair). Without it "
                                                "such a TARGET is refused."));
    const QCommandLineOption found_places(
        QStringLiteral("found-places"),
        QStringLiteral("Where TARGET does not line up with the pair but the ORI data was found in it and every "
                       "change proven there (another read, another software version), transfer there. Without it "
                       "such a TARGET fails like any mismatch."));
    const QCommandLineOption output_dir(QStringLiteral("output-dir"),
                                        QStringLiteral("Write the outputs into <dir> instead of beside each TARGET."),
                                        QStringLiteral("dir"));
    const QCommandLineOption dry_run(QStringLiteral("dry-run"), QStringLiteral("Check and report; write nothing."));
    const QCommandLineOption report(QStringLiteral("report"),
                                    QStringLiteral("Write a JSON report of the whole run to <file> (- for standard "
                                                   "output)."),
                                    QStringLiteral("file"));
    const QCommandLineOption quiet(QStringLiteral("quiet"),
                                   QStringLiteral("Show only refusals, questions and errors; no summary."));
    parser.addOptions({yes, found_places, output_dir, dry_run, report, quiet});
    parser.addPositionalArgument(QStringLiteral("MOD"), QStringLiteral("The modified image."));
    parser.addPositionalArgument(QStringLiteral("ORI"), QStringLiteral("The stock image MOD was made from."));
    parser.addPositionalArgument(QStringLiteral("TARGET"), QStringLiteral("One or more stock images to patch."),
                                 QStringLiteral("TARGET [TARGET...]"));

    QTextStream err(stderr);
    const auto usage_error = [&](const QString& message) {
        err << "ori-transfer-cli: " << message << "\nTry 'ori-transfer-cli --help' for more information.\n";
        err.flush();
        return static_cast<int>(ExitStatus::usage);
    };
    if (!parser.parse(QCoreApplication::arguments())) return usage_error(parser.errorText());
    // Printed here rather than by the parser, which on Windows may show a message box instead.
    const auto print = [](const QString& text) {
        const QByteArray utf8 = text.toUtf8();
        std::fwrite(utf8.constData(), 1, static_cast<std::size_t>(utf8.size()), stdout);
        std::fflush(stdout);
        return 0;
    };
    if (parser.isSet(QStringLiteral("help"))) return print(parser.helpText());
    if (parser.isSet(QStringLiteral("version"))) {
        return print(QCoreApplication::applicationName() + u' ' + QCoreApplication::applicationVersion() + u'\n');
    }

    const QStringList args = parser.positionalArguments();
    if (args.size() < 3) return usage_error(QStringLiteral("MOD, ORI and at least one TARGET are needed."));
    if (parser.isSet(output_dir) && parser.value(output_dir).isEmpty()) {
        return usage_error(QStringLiteral("--output-dir needs a folder."));
    }

    BatchOptions options;
    options.mod = args[0];
    options.ori = args[1];
    options.targets = args.mid(2);
    options.yes = parser.isSet(yes);
    options.found_places = parser.isSet(found_places);
    options.output_dir = parser.value(output_dir);
    options.dry_run = parser.isSet(dry_run);
    options.quiet = parser.isSet(quiet);
    options.want_report = parser.isSet(report);
    options.progress = standard_error_is_terminal();

    options.report_path = parser.value(report);
    if (options.want_report && options.report_path.isEmpty()) return usage_error(QStringLiteral("--report needs a file."));

    const BatchResult result = run_batch(options, err);
    if (options.want_report && options.report_path == QStringLiteral("-") && result.status != ExitStatus::usage) {
        const QByteArray json = QJsonDocument(result.report).toJson(QJsonDocument::Indented);
        // A report that did not reach its reader (a full disk, a closed output) is a file error.
        errno = 0;
        if (std::fwrite(json.constData(), 1, static_cast<std::size_t>(json.size()), stdout) !=
                static_cast<std::size_t>(json.size()) ||
            std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
            const int error = errno != 0 ? errno : EIO;
            err << "ori-transfer-cli: File error: Cannot write the report to standard output: "
                << QString::fromLocal8Bit(std::strerror(error)) << "\n";
            err.flush();
            return static_cast<int>(ExitStatus::file_error);
        }
    }
    return static_cast<int>(result.status);
}
