// ori-transfer-cli: the transfer for scripts, file services and batches of customer files.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QTextStream>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>

#ifdef Q_OS_WIN
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

#include "atomic_save.h"
#include "batch.h"
#include "output_path.h"
#include "terminal_progress.h"

namespace {

namespace fs = std::filesystem;

// The arguments as the parser reads them. On Windows Qt has them exactly, from the wide
// command line. Elsewhere they are bytes, and a name that is not valid UTF-8 (one from an
// old code page) would lose bytes as text: it stands in the list as a token of its own and
// is given back as its bytes. An argument holding the token's marks is made a token too, so
// no argument can pass for another's.
class Arguments {
public:
    Arguments([[maybe_unused]] int argc, [[maybe_unused]] char* argv[]) {
#ifdef Q_OS_WIN
        list_ = QCoreApplication::arguments();
#else
        bool options_ended = false;
        for (int i = 0; i < argc; ++i) {
            const QByteArray bytes(argv[i]);
            const QString text = QString::fromUtf8(bytes);
            const bool exact = text.toUtf8() == bytes;
            if (i == 0 || (exact && !text.contains(u'\uFDD0') && !text.contains(u'\uFDD1'))) {
                options_ended = options_ended || (i > 0 && text == QStringLiteral("--"));
                list_ << text;
                continue;
            }
            const QString token = QStringLiteral("\uFDD0%1\uFDD1").arg(i);
            // "--option=value" before the options end: only the value is a name. An option
            // whose own name is not text is left for the parser to call unknown.
            if (!options_ended && bytes.startsWith("-")) {
                const qsizetype eq = bytes.indexOf('=');
                const QByteArray name = bytes.left(eq);
                if (bytes.startsWith("--") && eq > 0 && QString::fromUtf8(name).toUtf8() == name) {
                    list_ << QString::fromUtf8(name) + u'=' + token;
                    raw_[token] = bytes.mid(eq + 1).toStdString();
                } else {
                    list_ << text;
                }
            } else {
                list_ << token;
                raw_[token] = bytes.toStdString();
            }
        }
#endif
    }
    [[nodiscard]] const QStringList& list() const { return list_; }
    [[nodiscard]] fs::path path(const QString& arg) const {
        if (const auto it = raw_.find(arg); it != raw_.end()) return fs::path(it->second);
        return to_fs_path(arg);
    }

private:
    QStringList list_;
    std::map<QString, std::string> raw_;
};

// Whether an argument the parser took for options names a file: one whose name begins with a dash.
bool dash_file_among(const Arguments& args) {
    for (qsizetype i = 1; i < args.list().size(); ++i) {
        const QString& arg = args.list()[i];
        if (arg == QStringLiteral("--")) break;
        std::error_code ec;
        if (arg.startsWith(u'-') && arg.size() > 1 && fs::exists(args.path(arg), ec)) return true;
    }
    return false;
}

const char* const description =
    "Carries the changes of MOD (a modified image) against ORI (the stock image it was made\n"
    "from) onto each TARGET in turn, exactly as the window does: TARGET must hold the ORI\n"
    "byte at every changed place; the patched copy is saved beside it as\n"
    "<name>_patched.mod. The input files are never changed.\n"
    "\n"
    "Messages go to standard error, one line each, with the window's titles and texts.\n"
    "A file whose name begins with a dash goes after --, as in:\n"
    "  ori-transfer-cli --yes -- -car.mod -car.ori -car.bin\n"
    "\n"
    "Exit status (where several apply, the highest wins):\n"
    "  0  every TARGET was applied\n"
    "  1  at least one TARGET was refused or did not match (others may have been written)\n"
    "  2  usage error, MOD and ORI not a pair (different sizes), or a report path refused:\n"
    "     nothing was done\n"
    "  3  a file could not be read or written (or the program met a fault of its own); a MOD\n"
    "     or ORI that cannot be read ends the run before any TARGET";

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
                                   QStringLiteral("Show only refusals, questions, warnings and errors; no summary."));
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
    const Arguments arguments(argc, argv);
    if (!parser.parse(arguments.list())) {
        return usage_error(parser.errorText() +
                           (dash_file_among(arguments)
                                ? QStringLiteral("\nA file whose name begins with a dash goes after --: "
                                                 "ori-transfer-cli [OPTION]... -- MOD ORI TARGET...")
                                : QString()));
    }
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
    // One place for the outputs and one for the report: a second would be silently ignored.
    for (const QCommandLineOption* once : {&output_dir, &report}) {
        if (parser.values(*once).size() > 1) {
            return usage_error(QStringLiteral("--%1 is given more than once.").arg(once->names().first()));
        }
    }
    if (parser.isSet(output_dir) && parser.value(output_dir).isEmpty()) {
        return usage_error(QStringLiteral("--output-dir needs a folder."));
    }

    BatchOptions options;
    options.mod = arguments.path(args[0]);
    options.ori = arguments.path(args[1]);
    for (const QString& target : args.mid(2)) options.targets.push_back(arguments.path(target));
    options.yes = parser.isSet(yes);
    options.found_places = parser.isSet(found_places);
    if (parser.isSet(output_dir)) options.output_dir = arguments.path(parser.value(output_dir));
    options.dry_run = parser.isSet(dry_run);
    options.quiet = parser.isSet(quiet);
    options.want_report = parser.isSet(report);
    options.progress = standard_error_is_terminal();

    if (options.want_report && parser.value(report).isEmpty()) return usage_error(QStringLiteral("--report needs a file."));
    options.report_to_stdout = parser.value(report) == QStringLiteral("-");
    if (options.want_report && !options.report_to_stdout) options.report_path = arguments.path(parser.value(report));

    const BatchResult result = run_batch(options, err);
    if (options.report_to_stdout && !result.report.isEmpty()) {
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
