// The command line as scripts meet it: the real program run with a table of arguments and
// files, checked by its exit status, its lines on standard error, the files it writes and
// its JSON report.
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest/QTest>

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#ifdef Q_OS_UNIX
#include <csignal>
#ifdef Q_OS_UNIX
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
#endif

namespace {

// The path is built from the folder of the running test, so the build has to put the program in a
// `cli` folder beside the test's own folder. `initTestCase` looks for the file there before
// anything is run.
QString cli_program() {
#ifdef Q_OS_WIN
    const QString name = QStringLiteral("ori-transfer-cli.exe");
#else
    const QString name = QStringLiteral("ori-transfer-cli");
#endif
    return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("../cli/") + name);
}

// A fixed seed gives the same bytes on each run, so a failure can be repeated with the same data.
// `bounded(256)` yields 0 to 255, the full range of a byte. Different seeds make data that are
// unrelated to each other, as ORI (seed 1) and the TARGET of other data (seed 3) need to be.
QByteArray random_bytes(int n, quint32 seed) {
    QRandomGenerator rng(seed);
    QByteArray b(n, '\0');
    for (char& c : b) c = static_cast<char>(rng.bounded(256));
    return b;
}

// What the transfer must give, worked out here byte by byte: TARGET with the MOD byte at
// every address where MOD differs from ORI, moved by `offset`.
QByteArray reference(const QByteArray& mod, const QByteArray& ori, QByteArray target, qsizetype offset) {
    // MOD and ORI must be of one size, and every changed address plus `offset` must lie inside
    // TARGET. With `offset` 65536, as for big.bin, the change at 40000 lands at 105536. `target`
    // is taken by value, so the caller's array keeps its bytes and can serve as the input of later
    // rows.
    for (qsizetype a = 0; a < mod.size(); ++a) {
        if (mod[a] != ori[a]) target[a + offset] = mod[a];
    }
    return target;
}

// Paths under --output-dir are printed with the platform's separators, so the expected lines pass
// through here: `out/copy_patched.mod` stays as it is on Unix and gets a backslash on Windows.
QString native(const QString& path) { return QDir::toNativeSeparators(path); }

// An `exit_code` of -1 stands for a run that gave no status of its own: it did not start, did not
// end in time, or crashed. No test expects -1, so such a run fails at its first comparison of the
// status.
struct Run {
    int exit_code = -1;
    QStringList lines;  // standard error
    QByteArray out;     // standard output
};

class CliTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void table_of_runs();
    void report_is_json_with_hashes();
    void report_path_is_refused_before_any_work();
    void output_dir_refusals_name_their_cause();
    void help_and_version();
#ifdef Q_OS_UNIX
    void output_dir_that_is_a_link_or_takes_no_files();
    void progress_only_on_a_terminal_for_large_files();
    void inputs_that_would_block_are_refused_with_a_report();
    void output_clashes_by_real_folder();
    void signal_during_a_save_leaves_the_old_output();
    void names_that_are_not_utf8_keep_their_bytes();
#endif
    void percent_signs_in_names_stay_as_they_are_data();
    void percent_signs_in_names_stay_as_they_are();

private:
    // `as_nobody`: as the unprivileged user "nobody" (the test runs as root), in `in` or the
    // test's folder.
    Run run(const QStringList& args, bool as_nobody = false, const QString& in = QString()) const;
    void write(const QString& name, const QByteArray& bytes) const;
    [[nodiscard]] QByteArray read(const QString& name) const;
    [[nodiscard]] QStringList files() const;
    [[nodiscard]] QStringList folders() const;
    // Every file and link under the folder: a file's bytes, a link's target.
    [[nodiscard]] std::map<QString, QByteArray> snapshot() const;
    void fresh_inputs() const;

    // The path stays the same for the whole test, though its content is deleted and made again
    // many times. What is left in it goes when this object is destroyed.
    QTemporaryDir dir_;
    // MOD, ORI and `same_` are 65536 bytes long. `big_` has twice that, `half_` half of it and
    // `odd_` one and a half times, so that each leads the program down a different branch for the
    // sizes.
    QByteArray ori_, mod_, same_, other_, big_, half_, odd_;
};

void CliTest::initTestCase() {
    QVERIFY2(QFile::exists(cli_program()), qPrintable(cli_program()));
    QVERIFY(dir_.isValid());
    constexpr int len = 65536;
    ori_ = random_bytes(len, 1);
    mod_ = ori_;
    for (const int at : {40000, 40001, 50000}) mod_[at] = static_cast<char>(~ori_[at]);
    same_ = ori_;
    same_[7] = static_cast<char>(~same_[7]);  // TARGET may differ where MOD does not
    other_ = ori_;
    other_[50000] = static_cast<char>(ori_[50000] ^ 0x11);  // neither ORI nor MOD
    big_ = random_bytes(len, 2) + ori_;                      // the pair at its end
    half_ = ori_.mid(len / 2);                               // the end of the pair
    odd_ = ori_ + ori_.left(len / 2);                        // no whole multiple
}

#ifdef Q_OS_UNIX
// The program as another user can start it: the build may lie in a folder only its owner may
// enter (a fresh clone in a private temporary folder), so a copy goes where every user may.
QString program_for_anyone() {
    static QTemporaryDir place(QDir::tempPath() + QStringLiteral("/cli-program-XXXXXX"));
    static const QString copy = [] {
        const QString to = place.filePath(QFileInfo(cli_program()).fileName());
        if (!place.isValid() || !QFile::copy(cli_program(), to)) return QString();
        const auto everyone = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                              QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                              QFileDevice::ExeOther;
        QFile::setPermissions(place.path(), everyone);
        QFile::setPermissions(to, everyone);
        return to;
    }();
    return copy;
}
#endif

Run CliTest::run(const QStringList& args, bool as_nobody, const QString& in) const {
    QProcess p;
    p.setWorkingDirectory(in.isEmpty() ? dir_.path() : in);
    QString program = cli_program();
#ifdef Q_OS_UNIX
    if (as_nobody) {
        const passwd* nobody = ::getpwnam("nobody");
        if (nobody == nullptr) return {};
        const uid_t uid = nobody->pw_uid;
        const gid_t gid = nobody->pw_gid;
        p.setChildProcessModifier([uid, gid] {
            if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(125);
        });
        program = program_for_anyone();
        if (program.isEmpty()) return {};
    }
#else
    if (as_nobody) return {};
#endif
    p.start(program, args);
    Run r;
    if (!p.waitForFinished(60000)) return r;
    r.exit_code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    const QString err = QString::fromUtf8(p.readAllStandardError()).remove(u'\r');
    r.lines = err.split(u'\n', Qt::SkipEmptyParts);
    r.out = p.readAllStandardOutput();
    return r;
}

// Missing parent folders are made first, so a name such as `sub/same.bin` can be given directly;
// for a bare name the parent is `.`, which exists. A failed check returns from this helper alone
// and marks the test as failed, while the caller goes on to its next statement.
void CliTest::write(const QString& name, const QByteArray& bytes) const {
    QDir(dir_.path()).mkpath(QFileInfo(name).path());
    QFile f(dir_.filePath(name));
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(bytes), bytes.size());
}

// A file that cannot be opened reads as empty, the same as a file of no bytes. Callers compare
// with content that is not empty, or also compare the list of files, so a missing output is still
// noticed.
QByteArray CliTest::read(const QString& name) const {
    QFile f(dir_.filePath(name));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Names are relative to the test folder and sorted, since the iterator promises no order. The
// callers compare the whole list at once, which shows a file too many as well as one too few.
QStringList CliTest::files() const {
    QStringList names;
    // Hidden files are listed as well, so a temporary whose name begins with a dot would be seen
    // and fail the comparison.
    QDirIterator it(dir_.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) names << QDir(dir_.path()).relativeFilePath(it.next());
    names.sort();
    return names;
}

// Left unsorted: the result is searched by name or walked through, and its order does not matter
// there.
QStringList CliTest::folders() const {
    QStringList names;
    QDirIterator it(dir_.path(), QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) names << QDir(dir_.path()).relativeFilePath(it.next());
    return names;
}

// Comparing two of these maps with == shows in one step whether a run added, removed or altered
// something. Linked folders are recorded as links and not entered, so a link back to the test
// folder cannot make the walk go round in a circle.
std::map<QString, QByteArray> CliTest::snapshot() const {
    std::map<QString, QByteArray> all;
    // The System filter brings in entries that are neither regular files nor folders, such as
    // named pipes, which would otherwise be missing from the comparison.
    QDirIterator it(dir_.path(), QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        const QString name = QDir(dir_.path()).relativeFilePath(info.filePath());
        // The link test has to come first: `isFile` and `isDir` follow a link, so a link to a file
        // would be recorded as that file and its replacement by a real copy would go unnoticed.
        if (info.isSymLink()) {
            all[name] = "-> " + info.symLinkTarget().toUtf8();
        } else if (info.isFile()) {
            // Content is read for regular files alone. Opening a named pipe that has no writer
            // would block here for good.
            all[name] = read(name);
        } else {
            // Only the kind is kept. A pipe is noted without being opened, and a folder's content
            // shows through its own entries.
            all[name] = info.isDir() ? "(folder)" : "(special)";
        }
    }
    return all;
}

void CliTest::fresh_inputs() const {
    QDir(dir_.path()).removeRecursively();
    QDir().mkpath(dir_.path());
    write("car.ori", ori_);
    write("car.mod", mod_);
    write("same.bin", same_);
}

void CliTest::table_of_runs() {
    const QString summary = QStringLiteral("ori-transfer-cli: %1 TARGET%2: %3 applied, %4 refused or mismatched, %5 "
                                           "with a file error");
    const auto sum = [&](int n, int applied, int refused, int errors) {
        return summary.arg(n).arg(n == 1 ? "" : "s").arg(applied).arg(refused).arg(errors);
    };
    const QString mismatch =
        QStringLiteral("Mismatch: Files do not match 100% or are not ORI. Transfer manually in WinOLS.");
    const QString complete = QStringLiteral("Complete: Applied 3 changes. Saved as: %1");
    const QString clash = QStringLiteral("Output name clash: The output file %1 would be written for more than one "
                                         "TARGET. Nothing was written for these TARGETs. Give them different names, "
                                         "then transfer again.");
    const QString bigger = QStringLiteral("Size notice: MOD/ORI are smaller than TARGET. Changes will be applied to "
                                          "the END of TARGET at offset 0x010000. Continue? -> ");
    const QString out_dir_clash = native(QStringLiteral("out/same_patched.mod"));
    const QString found_places = QStringLiteral(
        "Transfer at Found Places: TARGET did not match MOD/ORI where they lie; the changes go to the places found "
        "instead. TARGET holds the ORI data at the same addresses: all 2 changed ranges were found there, once in "
        "ORI and once in TARGET; every ORI byte verified there.");
    const QString nothing_to_transfer = QStringLiteral(
        "same.bin: Warning: MOD equals ORI: there was nothing to transfer, and the output is a copy of TARGET.");
    const QString twice = QStringLiteral("TARGET given twice: The TARGET %1 is given more than once. Nothing was "
                                         "written for it. Give each TARGET once, then transfer again.");

    // A 4 KiB pair with one change, and a TARGET of ORI's first 3096 bytes: the change lies
    // where TARGET holds ORI's bytes, at the same address.
    const QByteArray small_ori = ori_.left(4096);
    QByteArray small_mod = small_ori;
    small_mod[100] = static_cast<char>(~small_ori[100]);
    const struct Row {
        const char* name;
        QStringList args;
        int exit_code;
        QStringList lines;
        std::map<QString, QByteArray> written;  // output name -> expected bytes
    } rows[] = {
        {"success", {"car.mod", "car.ori", "same.bin"}, 0,
         {"same.bin: " + complete.arg("same_patched.mod"), sum(1, 1, 0, 0)},
         {{"same_patched.mod", reference(mod_, ori_, same_, 0)}}},
        {"one failing in the middle does not stop the others", {"car.mod", "car.ori", "same.bin", "other.bin", "copy.bin"}, 1,
         {"same.bin: " + complete.arg("same_patched.mod"), "other.bin: " + mismatch,
          "copy.bin: " + complete.arg("copy_patched.mod"), sum(3, 2, 1, 0)},
         {{"same_patched.mod", reference(mod_, ori_, same_, 0)}, {"copy_patched.mod", reference(mod_, ori_, same_, 0)}}},
        {"size question refused without --yes", {"car.mod", "car.ori", "big.bin"}, 1,
         {"big.bin: " + bigger + "no (refused; --yes accepts)", sum(1, 0, 1, 0)},
         {}},
        {"size question answered by --yes", {"--yes", "car.mod", "car.ori", "big.bin"}, 0,
         {"big.bin: " + bigger + "yes", "big.bin: " + complete.arg("big_patched.mod"), sum(1, 1, 0, 0)},
         {{"big_patched.mod", reference(mod_, ori_, big_, 65536)}}},
        // odd.bin begins with ORI: the search finds it there, and only --found-places transfers.
        {"unsupported sizes", {"car.mod", "car.ori", "odd.bin"}, 1,
         {"odd.bin: Unsupported sizes: Unsupported size combination: MOD: 65536 bytes. ORI: 65536 bytes. TARGET: "
          "98304 bytes",
          "odd.bin: " + mismatch + " -> not transferred (--found-places would transfer at the places where the ORI data was found)",
          sum(1, 0, 1, 0)},
         {}},
        {"--found-places transfers where the ORI data was found", {"--found-places", "car.mod", "car.ori", "odd.bin", "other.bin"}, 1,
         {"odd.bin: Unsupported sizes: Unsupported size combination: MOD: 65536 bytes. ORI: 65536 bytes. TARGET: "
          "98304 bytes",
          "odd.bin: " + found_places, "odd.bin: " + complete.arg("odd_patched.mod"), "other.bin: " + mismatch,
          sum(2, 1, 1, 0)},
         {{"odd_patched.mod", reference(mod_, ori_, odd_, 0)}}},
        // A TARGET 1000 bytes shorter than ORI that holds ORI's first bytes where ORI has
        // them: the summary says what of ORI is missing, beside the size refusal.
        {"--found-places in a TARGET shorter than ORI", {"--found-places", "car.mod", "car.ori", "short.bin"}, 0,
         {"short.bin: Unsupported sizes: Unsupported size combination: MOD: 65536 bytes. ORI: 65536 bytes. TARGET: "
          "64536 bytes",
          "short.bin: Transfer at Found Places: TARGET did not match MOD/ORI where they lie; the changes go to the "
          "places found instead. TARGET holds the ORI data at the same addresses as far as the two overlap (1000 "
          "bytes of ORI lie outside TARGET, which is 1000 bytes shorter): all 3 changes verified there.",
          "short.bin: " + complete.arg("short_patched.mod"), sum(1, 1, 0, 0)},
         {{"short_patched.mod", reference(mod_, ori_, ori_.left(64536), 0)}}},
        // A transfer at the places found is one outcome: nothing left to say with --quiet.
        {"--found-places with --quiet", {"--quiet", "--found-places", "car.mod", "car.ori", "odd.bin"}, 0,
         {},
         {{"odd_patched.mod", reference(mod_, ori_, odd_, 0)}}},
        {"unsupported change location", {"--yes", "low.mod", "car.ori", "half.bin"}, 1,
         {"half.bin: Size notice: MOD/ORI are larger than TARGET. TARGET is assumed to be the END segment starting at "
          "0x008000. Continue? -> yes",
          QString::fromUtf8("half.bin: Unsupported change location: Change at 0x000100 lies outside the END segment "
                            "(must be \u2265 0x008000). Transfer manually in WinOLS."),
          "half.bin: " + mismatch, sum(1, 0, 1, 0)},
         {}},
        // MOD and ORI serve every TARGET: what is wrong with them is said once, before any TARGET.
        {"MOD and ORI not a pair", {"short.mod", "car.ori", "same.bin", "copy.bin"}, 2,
         {"ori-transfer-cli: Size mismatch: MOD and ORI are not the same size. MOD: 100 bytes. ORI: 65536 bytes. No "
          "TARGET was transferred."},
         {}},
        {"a missing MOD with three TARGETs", {"none.mod", "car.ori", "same.bin", "copy.bin", "other.bin"}, 3,
         {"ori-transfer-cli: File error: Cannot read \"none.mod\": No such file or directory. No TARGET was "
          "transferred."},
         {}},
        {"a missing ORI", {"car.mod", "none.ori", "same.bin"}, 3,
         {"ori-transfer-cli: File error: Cannot read \"none.ori\": No such file or directory. No TARGET was "
          "transferred."},
         {}},
        {"dry run writes nothing", {"--dry-run", "car.mod", "car.ori", "same.bin"}, 0,
         {"same.bin: Dry run: Would apply 3 changes. Nothing was written; the output would be: same_patched.mod",
          "ori-transfer-cli: 1 TARGET: 1 would be applied, 0 refused or mismatched, 0 with a file error"},
         {}},
        {"--output-dir with a name clash", {"--output-dir", "out", "car.mod", "car.ori", "same.bin", "sub/same.bin", "copy.bin"}, 1,
         {"same.bin: " + clash.arg(out_dir_clash), "sub/same.bin: " + clash.arg(out_dir_clash),
          "copy.bin: " + complete.arg(native("out/copy_patched.mod")), sum(3, 1, 2, 0)},
         {{"out/copy_patched.mod", reference(mod_, ori_, same_, 0)}}},
        {"an output that is an input", {"prev_patched.mod", "car.ori", "prev.bin"}, 1,
         {"prev.bin: Output is an input: The output file prev_patched.mod is one of the chosen input files and would be "
          "overwritten. Nothing was written. Rename or move that file, then transfer again.",
          sum(1, 0, 1, 0)},
         {}},
        {"a missing file", {"car.mod", "car.ori", "none.bin", "same.bin"}, 3,
         {"none.bin: File error: Cannot read \"none.bin\": No such file or directory. No file was written.",
          "same.bin: " + complete.arg("same_patched.mod"), sum(2, 1, 0, 1)},
         {{"same_patched.mod", reference(mod_, ori_, same_, 0)}}},
        {"quiet keeps only refusals", {"--quiet", "car.mod", "car.ori", "same.bin", "other.bin"}, 1,
         {"other.bin: " + mismatch},
         {{"same_patched.mod", reference(mod_, ori_, same_, 0)}}},
        {"MOD equal to ORI is applied with a warning", {"car.ori", "car.ori", "same.bin"}, 0,
         {"same.bin: Complete: Applied 0 changes. Saved as: same_patched.mod", nothing_to_transfer, sum(1, 1, 0, 0)},
         {{"same_patched.mod", same_}}},
        {"MOD equal to ORI warns under --quiet too", {"--quiet", "car.ori", "car.ori", "same.bin"}, 0,
         {nothing_to_transfer},
         {{"same_patched.mod", same_}}},
        {"the same TARGET twice", {"car.mod", "car.ori", "same.bin", "./same.bin", "copy.bin"}, 1,
         {"same.bin: " + twice.arg("same.bin"), "./same.bin: " + twice.arg("./same.bin"),
          "copy.bin: " + complete.arg("copy_patched.mod"), sum(3, 1, 2, 0)},
         {{"copy_patched.mod", reference(mod_, ori_, same_, 0)}}},
        {"a name beginning with a dash, after --", {"car.mod", "car.ori", "--", "-dash.bin"}, 0,
         {"-dash.bin: " + complete.arg("-dash_patched.mod"), sum(1, 1, 0, 0)},
         {{"-dash_patched.mod", reference(mod_, ori_, same_, 0)}}},
        {"a name beginning with a dash, without --", {"car.mod", "car.ori", "-dash.bin"}, 2,
         {"ori-transfer-cli: Unknown options: d, a, s, ., b, i, n.",
          "A file whose name begins with a dash goes after --: ori-transfer-cli [OPTION]... -- MOD ORI TARGET...",
          "Try 'ori-transfer-cli --help' for more information."},
         {}},
        // A TARGET that is not there clashes with nothing: it is a file error of its own.
        {"a missing TARGET given twice", {"car.mod", "car.ori", "none.bin", "none.bin"}, 3,
         {"none.bin: File error: Cannot read \"none.bin\": No such file or directory. No file was written.",
          "none.bin: File error: Cannot read \"none.bin\": No such file or directory. No file was written.",
          sum(2, 0, 0, 2)},
         {}},
        {"--output-dir: a missing TARGET does not keep another from its name",
         {"--output-dir", "out", "car.mod", "car.ori", "gone/same.bin", "same.bin"}, 3,
         {"gone/same.bin: File error: Cannot read \"gone/same.bin\": No such file or directory. No file was written.",
          "same.bin: " + complete.arg(native("out/same_patched.mod")), sum(2, 1, 0, 1)},
         {{"out/same_patched.mod", reference(mod_, ori_, same_, 0)}}},
        // The folder for the outputs is made only for a save.
        {"--output-dir is not made when nothing is written", {"--output-dir", "new/sub", "car.mod", "car.ori", "other.bin"},
         1, {"other.bin: " + mismatch, sum(1, 0, 1, 0)}, {}},
        {"a name's blanks are kept in the line", {"no  such.mod", "car.ori", "same.bin"}, 3,
         {"ori-transfer-cli: File error: Cannot read \"no  such.mod\": No such file or directory. No TARGET was "
          "transferred."},
         {}},
        {"a report given twice", {"--report", "-", "--report", "run.json", "car.mod", "car.ori", "same.bin"}, 2,
         {"ori-transfer-cli: --report is given more than once.", "Try 'ori-transfer-cli --help' for more information."},
         {}},
        {"a bad option", {"--frobnicate", "car.mod", "car.ori", "same.bin"}, 2,
         {"ori-transfer-cli: Unknown option 'frobnicate'.", "Try 'ori-transfer-cli --help' for more information."},
         {}},
        {"too few files", {"car.mod", "car.ori"}, 2,
         {"ori-transfer-cli: MOD, ORI and at least one TARGET are needed.",
          "Try 'ori-transfer-cli --help' for more information."},
         {}},
        // As "--found-places in a TARGET shorter than ORI", for a small pair: every range found at its own address is no other
        // software version, and the summary says what of ORI is missing.
        {"--found-places in a small TARGET shorter than ORI", {"--found-places", "small.mod", "small.ori", "small.bin"}, 0,
         {"small.bin: Unsupported sizes: Unsupported size combination: MOD: 4096 bytes. ORI: 4096 bytes. TARGET: "
          "3096 bytes",
          "small.bin: Transfer at Found Places: TARGET did not match MOD/ORI where they lie; the changes go to the "
          "places found instead. TARGET holds the ORI data at the same addresses as far as the two overlap (1000 "
          "bytes of ORI lie outside TARGET, which is 1000 bytes shorter): the one changed range was found there, "
          "once in ORI and once in TARGET; every ORI byte verified there.",
          "small.bin: Complete: Applied 1 changes. Saved as: small_patched.mod", sum(1, 1, 0, 0)},
         {{"small_patched.mod", reference(small_mod, small_ori, small_ori.left(3096), 0)}}},
    };

    for (const Row& row : rows) {
        // Every row starts from the same inputs and no output.
        QDir(dir_.path()).removeRecursively();
        QVERIFY(QDir().mkpath(dir_.path()));
        write("car.ori", ori_);
        write("car.mod", mod_);
        write("short.mod", mod_.left(100));
        QByteArray low = mod_;
        low[256] = static_cast<char>(~ori_[256]);  // before the part a half-size TARGET stands for
        write("low.mod", low);
        write("same.bin", same_);
        write("copy.bin", same_);
        write("sub/same.bin", same_);
        write("other.bin", other_);
        write("big.bin", big_);
        write("half.bin", half_);
        write("odd.bin", odd_);
        write("short.bin", ori_.left(64536));
        write("small.ori", small_ori);
        write("small.mod", small_mod);
        write("small.bin", small_ori.left(3096));
        write("-dash.bin", same_);
        write("prev.bin", same_);
        write("prev_patched.mod", mod_);  // a MOD saved by an earlier run under the output's name
        const QStringList inputs = files();
        const QStringList folders_before = folders();
        std::map<QString, QByteArray> input_bytes;
        for (const QString& input : inputs) input_bytes[input] = read(input);

        const Run r = run(row.args);
        const QByteArray name = row.name;
        QVERIFY2(r.exit_code == row.exit_code,
                 name + ": exit " + QByteArray::number(r.exit_code) + "\n" + r.lines.join(u'\n').toUtf8());
        QVERIFY2(r.lines == row.lines, name + ":\n" + r.lines.join(u'\n').toUtf8() + "\nexpected:\n" +
                                           row.lines.join(u'\n').toUtf8());
        QStringList expected_files = inputs;
        for (const auto& [out, bytes] : row.written) {
            QVERIFY2(read(out) == bytes, name + ": " + out.toUtf8() + " is not the reference");
            expected_files << out;
        }
        expected_files.sort();
        QVERIFY2(files() == expected_files, name + ": files now " + files().join(u' ').toUtf8());
        // No folder is left behind but one an output was written into.
        for (const QString& folder : folders()) {
            const bool holds_output = std::any_of(row.written.begin(), row.written.end(), [&](const auto& w) {
                return w.first.startsWith(folder + u'/');
            });
            QVERIFY2(folders_before.contains(folder) || holds_output, name + ": folder " + folder.toUtf8() + " made");
        }
        for (const QString& input : inputs) QVERIFY2(read(input) == input_bytes[input], name + ": " + input.toUtf8() + " changed");
    }
}

void CliTest::report_is_json_with_hashes() {
    QDir(dir_.path()).removeRecursively();
    QVERIFY(QDir().mkpath(dir_.path()));
    write("car.ori", ori_);
    write("car.mod", mod_);
    write("same.bin", same_);
    write("other.bin", other_);
    const auto sha = [](const QByteArray& b) {
        return QString::fromLatin1(QCryptographicHash::hash(b, QCryptographicHash::Sha256).toHex());
    };
    for (const bool to_stdout : {false, true}) {
        const QString where = to_stdout ? QStringLiteral("-") : QStringLiteral("run.json");
        const Run r = run({"--report", where, "car.mod", "car.ori", "same.bin", "other.bin"});
        QCOMPARE(r.exit_code, 1);
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(to_stdout ? r.out : read("run.json"), &error);
        QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(error.errorString()));
        const QJsonObject report = doc.object();
        QCOMPARE(report["exit_status"].toInt(), 1);
        QCOMPARE(report["mod"]["sha256"].toString(), sha(mod_));
        QCOMPARE(report["ori"]["sha256"].toString(), sha(ori_));
        const QJsonArray targets = report["targets"].toArray();
        QCOMPARE(targets.size(), 2);

        const QJsonObject applied = targets[0].toObject();
        QCOMPARE(applied["outcome"].toString(), QStringLiteral("applied"));
        QCOMPARE(applied["sha256"].toString(), sha(same_));
        QCOMPARE(applied["count"].toInt(), 3);
        QCOMPARE(applied["output"]["path"].toString(), QStringLiteral("same_patched.mod"));
        QCOMPARE(applied["output"]["sha256"].toString(), sha(reference(mod_, ori_, same_, 0)));
        QCOMPARE(applied["output"]["sha256"].toString(), sha(read("same_patched.mod")));
        const QJsonArray written = applied["written"].toArray();
        QCOMPARE(written.size(), 2);  // 40000..40001 and 50000
        QCOMPARE(written[0]["pair_addr"].toInt(), 40000);
        QCOMPARE(written[0]["length"].toInt(), 2);
        QCOMPARE(applied["boxes"][0]["title"].toString(), QStringLiteral("Complete"));
        // What a service sorts by: same.bin differs from ORI at byte 7, which it keeps.
        QCOMPARE(applied["target_other_differences"]["bytes"].toInt(), 1);
        QCOMPARE(applied["target_other_differences"]["ranges"].toInt(), 1);
        QCOMPARE(applied["target_other_differences"]["first"].toArray(), QJsonArray({7}));
        QCOMPARE(applied["target_other_differences"]["compared_bytes"].toInt(), ori_.size());
        QVERIFY(!applied.contains("warning"));

        const QJsonObject failed = targets[1].toObject();
        QCOMPARE(failed["outcome"].toString(), QStringLiteral("mismatch"));
        QVERIFY(!failed.contains("output"));
        QCOMPARE(failed["mismatch"]["agree"].toInt(), 2);
        QCOMPARE(failed["mismatch"]["other"].toInt(), 1);
        QCOMPARE(failed["mismatch"]["ranges"][0]["pair_addr"].toInt(), 50000);
        QCOMPARE(failed["mismatch"]["picture"].toString().size(), 64);
        QCOMPARE(failed["boxes"][0]["title"].toString(), QStringLiteral("Mismatch"));
        QFile::remove(dir_.filePath("same_patched.mod"));
    }

    // A TARGET of other data: each changed range is listed with why it could not be placed.
    write("alien.bin", random_bytes(65536, 3));
    const QJsonObject alien =
        QJsonDocument::fromJson(run({"--report", "-", "car.mod", "car.ori", "alien.bin"}).out).object()["targets"][0]
            .toObject();
    QCOMPARE(alien["outcome"].toString(), QStringLiteral("mismatch"));
    QVERIFY(!alien.contains("target_other_differences"));
    const QJsonArray unplaced = alien["search"]["unplaced"].toArray();
    QCOMPARE(alien["search"]["unplaced_total"].toInt(), 2);
    QCOMPARE(unplaced.size(), 2);
    QCOMPARE(unplaced[0]["pair_addr"].toInt(), 40000);
    QCOMPARE(unplaced[1]["pair_addr"].toInt(), 50000);
    for (const QJsonValue range : unplaced) {
        QCOMPARE(range["why"].toString(), QStringLiteral("not_in_target"));
        QCOMPARE(range["reason"].toString(), QStringLiteral("ORI context not found in TARGET"));
    }
    QVERIFY(alien["search"]["summary"].toString().contains(QStringLiteral("Changed ranges not placed")));

    // Another version whose data moved 32 bytes, holding the ORI byte at each change by chance:
    // the report says why the transfer at the same address was refused.
    QByteArray moved = ori_.left(30000) + random_bytes(32, 4) + ori_.mid(30000);
    moved.truncate(ori_.size());
    for (const int a : {40000, 40001, 50000}) moved[a] = ori_[a];
    write("moved.bin", moved);
    const QJsonObject version =
        QJsonDocument::fromJson(run({"--report", "-", "car.mod", "car.ori", "moved.bin"}).out).object()["targets"][0]
            .toObject();
    QCOMPARE(version["outcome"].toString(), QStringLiteral("mismatch"));
    QVERIFY(!version.contains("mismatch"));
    QCOMPARE(version["moved"]["why"].toString(), QStringLiteral("surroundings_differ"));
    QCOMPARE(version["moved"]["pair_addr"].toInt(), 40000);
    QCOMPARE(version["moved"]["ranges"].toInt(), 2);
    QVERIFY(version["moved"]["agree"].toInt() * 4 < version["moved"]["compared"].toInt() * 3);
    QVERIFY(version["moved"]["summary"].toString().startsWith(QStringLiteral("TARGET looks like another software version")));

    // 32 bytes inserted just before a change and removed 300 bytes on: most of the 1 KiB
    // around it still agrees, but the bytes next to it lie unbroken 32 bytes further on.
    QByteArray nudged = ori_.left(39980) + random_bytes(32, 5) + ori_.mid(39980, 300) + ori_.mid(39980 + 300 + 32);
    for (const int a : {40000, 40001}) nudged[a] = ori_[a];
    QCOMPARE(nudged.size(), ori_.size());
    write("nudged.bin", nudged);
    const QJsonObject nudge =
        QJsonDocument::fromJson(run({"--report", "-", "car.mod", "car.ori", "nudged.bin"}).out).object()["targets"][0]
            .toObject();
    QCOMPARE(nudge["outcome"].toString(), QStringLiteral("mismatch"));
    QCOMPARE(nudge["moved"]["why"].toString(), QStringLiteral("surroundings_shifted"));
    QCOMPARE(nudge["moved"]["pair_addr"].toInt(), 40000);
    QCOMPARE(nudge["moved"]["shift"].toInt(), 32);
    QVERIFY(nudge["moved"]["run_there"].toInt() >= 280);
    QVERIFY(nudge["moved"]["run_here"].toInt() < 64);
    QVERIFY(nudge["moved"]["summary"].toString().contains(QStringLiteral("lie unbroken 0x000020 bytes further on")));

    // MOD equal to ORI: applied as the window applies it, with a warning a service can sort by.
    const QJsonObject untuned =
        QJsonDocument::fromJson(run({"--report", "-", "car.ori", "car.ori", "same.bin"}).out).object()["targets"][0]
            .toObject();
    QCOMPARE(untuned["outcome"].toString(), QStringLiteral("applied"));
    QCOMPARE(untuned["count"].toInt(), 0);
    QCOMPARE(untuned["warning"].toString(), QStringLiteral("mod_equals_ori"));
    QCOMPARE(untuned["output"]["sha256"].toString(), sha(same_));

    // A transfer at the places found names the placement, and its output's hash is the file's.
    // odd.bin holds ORI and then ORI's first half again: two offsets fit that half equally
    // well, so no one offset is proven; each changed range lies in the second half, once.
    write("odd.bin", odd_);
    const Run r = run({"--report", "-", "--found-places", "car.mod", "car.ori", "odd.bin"});
    QCOMPARE(r.exit_code, 0);
    const QJsonObject found = QJsonDocument::fromJson(r.out).object()["targets"][0].toObject();
    QCOMPARE(found["outcome"].toString(), QStringLiteral("applied"));
    QCOMPARE(found["placement"]["kind"].toString(), QStringLiteral("moved_ranges"));
    QCOMPARE(found["placement"]["changed_ranges"].toInt(), 2);
    QCOMPARE(found["placement"]["moves"][0]["shift"].toInt(), 0);
    QCOMPARE(found["placement"]["moves"][0]["ranges"].toInt(), 2);
    QCOMPARE(found["count"].toInt(), 3);
    QCOMPARE(found["boxes"][1]["answer"].toString(), QStringLiteral("Transfer at Found Places"));
    QCOMPARE(found["output"]["sha256"].toString(), sha(reference(mod_, ori_, odd_, 0)));
    QCOMPARE(found["output"]["sha256"].toString(), sha(read("odd_patched.mod")));

    // A hash describes bytes the transfer read: MOD and ORI of a pair refused for their sizes
    // were never read, and neither was a TARGET refused before its transfer.
    write("short.mod", mod_.left(100));
    write("prev.bin", same_);
    write("prev_patched.mod", mod_);
    const QJsonObject refused =
        QJsonDocument::fromJson(run({"--report", "-", "short.mod", "car.ori", "same.bin"}).out).object();
    QVERIFY(refused["mod"]["sha256"].isNull());
    QVERIFY(refused["ori"]["sha256"].isNull());
    QCOMPARE(refused["error"]["title"].toString(), QStringLiteral("Size mismatch"));
    QCOMPARE(refused["exit_status"].toInt(), 2);
    QCOMPARE(refused["targets"][0]["outcome"].toString(), QStringLiteral("not_run"));
    QVERIFY(refused["targets"][0]["sha256"].isNull());
    // A TARGET read through and then refused for its size has the hash of what was read.
    const QJsonObject odd_refused =
        QJsonDocument::fromJson(run({"--report", "-", "car.mod", "car.ori", "odd.bin"}).out).object();
    QCOMPARE(odd_refused["targets"][0]["outcome"].toString(), QStringLiteral("refused"));
    QCOMPARE(odd_refused["targets"][0]["sha256"].toString(), sha(odd_));
    const QJsonObject not_run =
        QJsonDocument::fromJson(run({"--report", "-", "prev_patched.mod", "car.ori", "prev.bin"}).out).object();
    QCOMPARE(not_run["targets"][0]["outcome"].toString(), QStringLiteral("refused"));
    QVERIFY(not_run["targets"][0]["sha256"].isNull());
}

// The report is a file like the outputs: where it would replace an input or an output, or
// cannot be written at all, the run is refused before it starts and nothing is written, in
// a dry run too.
void CliTest::report_path_is_refused_before_any_work() {
    const QString nothing = QStringLiteral("Nothing was done.");
    const struct Row {
        const char* name;
        QStringList args;
        QString line;
        bool unix_only;
    } rows[] = {
        {"the report is MOD", {"--report", "car.mod", "car.mod", "car.ori", "same.bin"},
         "ori-transfer-cli: --report: Cannot write \"car.mod\": it is one of the input files and would be overwritten.",
         false},
        {"the report is the output of this run", {"--report", "same_patched.mod", "car.mod", "car.ori", "same.bin"},
         "ori-transfer-cli: --report: Cannot write \"same_patched.mod\": it is also the output file same_patched.mod.",
         false},
        {"the report's folder does not exist", {"--report", "missing/r.json", "car.mod", "car.ori", "same.bin"},
         "ori-transfer-cli: --report: Cannot write \"missing/r.json\": its folder \"missing\" cannot be opened (No "
         "such file or directory).",
         false},
        {"a link to TARGET, in a dry run", {"--dry-run", "--report", "other/r.json", "car.mod", "car.ori", "same.bin"},
         "ori-transfer-cli: --report: Cannot write \"other/r.json\": it is one of the input files and would be "
         "overwritten.",
         true},
        {"a link to the output through a linked folder",
         {"--report", "other/same_patched.mod", "car.mod", "car.ori", "same.bin"},
         "ori-transfer-cli: --report: Cannot write \"other/same_patched.mod\": it is also the output file "
         "same_patched.mod.",
         true},
        {"a named pipe", {"--report", "pipe.json", "car.mod", "car.ori", "same.bin"},
         "ori-transfer-cli: --report: Cannot write \"pipe.json\": not a regular file.", true},
    };
    for (const Row& row : rows) {
#ifndef Q_OS_UNIX
        if (row.unix_only) continue;
#endif
        fresh_inputs();
        write("same_patched.mod", "an earlier output");
#ifdef Q_OS_UNIX
        QDir(dir_.path()).mkpath("other");
        QVERIFY(QFile::link("../same.bin", dir_.filePath("other/r.json")));
        QVERIFY(QFile::link("..", dir_.filePath("other/up")));
        QVERIFY(QFile::link("up/same_patched.mod", dir_.filePath("other/same_patched.mod")));
        QVERIFY(QProcess::execute("mkfifo", {dir_.filePath("pipe.json")}) == 0);
#endif
        const auto before = snapshot();
        const Run r = run(row.args);
        const QByteArray name = row.name;
        QVERIFY2(r.exit_code == 2, name + ": exit " + QByteArray::number(r.exit_code) + "\n" + r.lines.join(u'\n').toUtf8());
        QVERIFY2(r.lines == QStringList({row.line, nothing}), name + ":\n" + r.lines.join(u'\n').toUtf8());
        QVERIFY2(snapshot() == before, name + ": a file changed");
    }

#ifdef Q_OS_UNIX
    // An append-only folder (chattr +a) on a loop-mounted ext4, as root: a report there
    // could be written but never take its place, and is refused before any work.
    if (::geteuid() == 0) {
        fresh_inputs();
        const QString image = dir_.filePath("fs.img"), locked = dir_.filePath("locked");
        QDir(dir_.path()).mkpath("locked");
        const bool mounted =
            QProcess::execute("truncate", {"-s", "16M", image}) == 0 &&
            QProcess::execute("sh", {"-c", "mkfs.ext4 -q -F \"$1\" >/dev/null 2>&1", "sh", image}) == 0 &&
            QProcess::execute("mount", {"-o", "loop", image, locked}) == 0;
        if (mounted) {
            QVERIFY(QProcess::execute("chattr", {"+a", locked}) == 0);
            const auto before = snapshot();
            const Run r = run({"--report", "locked/r.json", "car.mod", "car.ori", "same.bin"});
            const bool unchanged = snapshot() == before;
            QProcess::execute("chattr", {"-a", locked});
            QProcess::execute("umount", {"-l", locked});
            QCOMPARE(r.exit_code, 2);
            QCOMPARE(r.lines, QStringList({"ori-transfer-cli: --report: Cannot write \"locked/r.json\": its folder is "
                                           "append-only or immutable (chattr +a, +i), where no file can take "
                                           "another's place.",
                                           nothing}));
            QVERIFY2(unchanged, "a file changed");
            QFile::remove(image);
        } else {
            qInfo("an append-only folder is not tried: no loop-mounted ext4 here");
        }
    }
#endif

#ifdef Q_OS_UNIX
    // An --output-dir in another user's folder below a shared one (writable by all and
    // sticky) is theirs to arrange: refused before any work, naming the folder and its owner.
    if (const passwd* nobody = ::getpwnam("nobody"); ::geteuid() == 0 && nobody != nullptr) {
        fresh_inputs();
        QDir(dir_.path()).mkpath("shared/theirs");
        QVERIFY(::chmod(QFile::encodeName(dir_.filePath("shared")).constData(), 01777) == 0);
        QVERIFY(::chown(QFile::encodeName(dir_.filePath("shared/theirs")).constData(), nobody->pw_uid,
                        nobody->pw_gid) == 0);
        const auto before = snapshot();
        const Run r = run({"--output-dir", "shared/theirs/out", "car.mod", "car.ori", "same.bin"});
        QCOMPARE(r.exit_code, 2);
        QCOMPARE(r.lines, QStringList({QStringLiteral("ori-transfer-cli: --output-dir: Cannot write \"shared/theirs/out\": "
                                                      "the folder \"shared/theirs\" belongs to another user, "
                                                      "nobody (user ") +
                                           QString::number(nobody->pw_uid) +
                                           QStringLiteral("), and lies in the shared folder \"shared\" (writable by "
                                                          "all and sticky) or below it; "
                                                          "whoever made it there chooses where the path leads and "
                                                          "who may read what is saved, so it is not used."),
                                       nothing}));
        QVERIFY2(snapshot() == before, "a file changed or a folder was made");
    }
#endif

    // Over an earlier report of its own it is saved as any output is.
    fresh_inputs();
    write("run.json", "an earlier report");
    const Run r = run({"--report", "run.json", "car.mod", "car.ori", "same.bin"});
    QCOMPARE(r.exit_code, 0);
    QCOMPARE(QJsonDocument::fromJson(read("run.json")).object()["targets"][0]["outcome"].toString(),
             QStringLiteral("applied"));
    QCOMPARE(files(), QStringList({"car.mod", "car.ori", "run.json", "same.bin", "same_patched.mod"}));
}

// An --output-dir that no save could use is refused as a wrong argument, before any TARGET
// is read; one that cannot be made is named as the cause, not taken for a missing folder.
void CliTest::output_dir_refusals_name_their_cause() {
    const QString nothing = QStringLiteral("Nothing was done.");
    const QString long_name(300, u'd');
    const struct Row {
        const char* name;
        QStringList args;
        QStringList lines;
    } rows[] = {
        {"a file", {"--output-dir", "car.ori", "car.mod", "car.ori", "same.bin", "copy.bin"},
         {"ori-transfer-cli: --output-dir: \"car.ori\" is not a folder.", nothing}},
        {"a folder below a file", {"--output-dir", "car.ori/out", "car.mod", "car.ori", "same.bin"},
         {"ori-transfer-cli: --output-dir: \"car.ori\" is not a folder.", nothing}},
        {"a file, in a dry run", {"--dry-run", "--output-dir", "same.bin", "car.mod", "car.ori", "same.bin"},
         {"ori-transfer-cli: --output-dir: \"same.bin\" is not a folder.", nothing}},
#ifndef Q_OS_WIN
        // Windows does not look at a folder still to be made: there the save says why it fails.
        {"a name longer than any file system allows", {"--output-dir", long_name, "car.mod", "car.ori", "same.bin"},
         {"ori-transfer-cli: --output-dir: its folder \"" + long_name + "\" cannot be opened (File name too long).",
          nothing}},
#endif
    };
    for (const Row& row : rows) {
        fresh_inputs();
        write("copy.bin", same_);
        const auto before = snapshot();
        const Run r = run(row.args);
        const QByteArray name = row.name;
        QVERIFY2(r.exit_code == 2, name + ": exit " + QByteArray::number(r.exit_code) + "\n" + r.lines.join(u'\n').toUtf8());
        QVERIFY2(r.lines == row.lines, name + ":\n" + r.lines.join(u'\n').toUtf8());
        QVERIFY2(snapshot() == before, name + ": a file changed or a folder was made");
    }

#ifdef Q_OS_UNIX
    // Folders this user may not add to, run as an unprivileged user (root may add anywhere):
    // the output's folder, and the folder an --output-dir was to be made in. Each names its
    // folder whole and the real cause, in one sentence that ends with a full stop.
    const passwd* nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || nobody == nullptr) {
        qInfo("folders without write permission are not tried: not root, or no user nobody");
        return;
    }
    QTemporaryDir own(QDir::tempPath() + QStringLiteral("/cli-nobody-XXXXXX"));
    QVERIFY(own.isValid());
    const QDir d(own.path());
    QVERIFY(d.mkpath("ux/ro"));
    QVERIFY(d.mkpath("ux/r\no"));  // a line break in a folder's name
    for (const auto& [file, bytes] :
         {std::pair{"car.mod", mod_}, {"car.ori", ori_}, {"ux/ro/t.bin", same_}, {"ux/r\no/t.bin", same_}}) {
        QFile f(d.filePath(file));
        QVERIFY(f.open(QIODevice::WriteOnly));
        QCOMPARE(f.write(bytes), bytes.size());
    }
    for (const char* path : {"", "ux", "ux/ro", "ux/r\no", "car.mod", "car.ori", "ux/ro/t.bin", "ux/r\no/t.bin"}) {
        QVERIFY(::chown(QFile::encodeName(d.filePath(path)).constData(), nobody->pw_uid, nobody->pw_gid) == 0);
    }
    for (const char* folder : {"ux/ro", "ux/r\no"}) {
        QVERIFY(::chmod(QFile::encodeName(d.filePath(folder)).constData(), 0555) == 0);
    }
    const QString not_saved = QStringLiteral("The patched file was not saved; any earlier file of that name is unchanged.");
    const struct Denied {
        const char* name;
        QStringList args;
        QString line;
    } denied[] = {
        {"TARGET in a read-only folder", {"car.mod", "car.ori", "ux/ro/t.bin"},
         "ux/ro/t.bin: File error: Cannot write \"ux/ro/t_patched.mod\": its folder \"ux/ro\" does not allow new files "
         "(Permission denied), and the output is always written there as a new file first. " + not_saved},
        // The folder's name is whole on the line, its line break written as \x0a.
        {"TARGET in a read-only folder with a line break in its name", {"car.mod", "car.ori", "ux/r\no/t.bin"},
         "ux/r\\x0ao/t.bin: File error: Cannot write \"ux/r\\x0ao/t_patched.mod\": its folder \"ux/r\\x0ao\" does not "
         "allow new files (Permission denied), and the output is always written there as a new file first. " +
             not_saved},
        {"--output-dir in a read-only folder", {"--output-dir", "ux/ro/out", "car.mod", "car.ori", "ux/ro/t.bin"},
         "ux/ro/t.bin: File error: Cannot write \"ux/ro/out/t_patched.mod\": the folder \"ux/ro/out\" cannot be made "
         "(Permission denied). " + not_saved},
    };
    for (const Denied& row : denied) {
        const Run r = run(row.args, true, own.path());
        const QByteArray name = row.name;
        QVERIFY2(r.exit_code == 3, name + ": exit " + QByteArray::number(r.exit_code) + "\n" + r.lines.join(u'\n').toUtf8());
        QVERIFY2(!r.lines.isEmpty() && r.lines.front() == row.line, name + ":\n" + r.lines.join(u'\n').toUtf8());
        QVERIFY2(!r.lines.front().contains(QStringLiteral("replace")), name);
        for (const char* folder : {"ux/ro", "ux/r\no"}) {
            QCOMPARE(QDir(d.filePath(folder)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                     QStringList({"t.bin"}));
        }
    }
    for (const char* folder : {"ux/ro", "ux/r\no"}) {
        QVERIFY(::chmod(QFile::encodeName(d.filePath(folder)).constData(), 0755) == 0);
    }
#endif
}

#ifdef Q_OS_UNIX
void CliTest::output_dir_that_is_a_link_or_takes_no_files() {
    // A link to nothing named as --output-dir: the folder made is the link's target, a name
    // the user never gave (as mkdir -p, it is no folder to make); and a folder that exists but
    // takes no files (/proc) is not said to be missing.
    const struct Odd {
        const char* name;
        QString output_dir;
        QString link_to;  // made as --output-dir, where not empty
    } odd[] = {
        {"a link to nothing", QStringLiteral("dangling"), QStringLiteral("nowhere")},
        {"a folder that takes no files", QStringLiteral("/proc"), QString()},
    };
    QByteArrayList faults;
    for (const Odd& row : odd) {
        fresh_inputs();
        if (!row.link_to.isEmpty())
            QVERIFY(QFile::link(row.link_to, dir_.filePath(row.output_dir)));
        const Run r = run({"--output-dir", row.output_dir, "car.mod", "car.ori", "same.bin"});
        const QByteArray name = row.name;
        const QByteArray said = r.lines.join(u'\n').toUtf8();
        if (!row.link_to.isEmpty() && QFileInfo::exists(dir_.filePath(row.link_to)))
            faults << name + ": the link's target was made\n" + said;
        if (said.contains("No such file or directory")) faults << name + ": said to be missing\n" + said;
        if (!row.link_to.isEmpty()) {
            QFile::remove(dir_.filePath(row.output_dir));
            QDir(dir_.filePath(row.link_to)).removeRecursively();
        }
    }
    QVERIFY2(faults.isEmpty(), faults.join("\n"));
}
#endif

void CliTest::help_and_version() {
    const Run version = run({"--version"});
    QCOMPARE(version.exit_code, 0);
    // ORI_VERSION has to be defined by the build as a string literal, since it is joined to the
    // text before it when compiled. The build must define it with the value it gives the program,
    // or the two differ here.
    QCOMPARE(QString::fromUtf8(version.out).trimmed(), QStringLiteral("ori-transfer-cli " ORI_VERSION));
    const Run help = run({"--help"});
    QCOMPARE(help.exit_code, 0);
    const QString text = QString::fromUtf8(help.out);
    // Fragments are looked for instead of comparing the whole help, so wording can change freely
    // as long as the options, the argument order and the meaning of the exit statuses are still
    // described.
    for (const char* part : {"MOD ORI TARGET [TARGET...]", "--yes", "--found-places", "--output-dir <dir>", "--dry-run", "--report <file>",
                             "--quiet", "Exit status (where several apply, the highest wins):", "0  every TARGET was applied",
                             "2  usage error", "3  a file could not be read or written",
                             "A file whose name begins with a dash goes after --"}) {
        QVERIFY2(text.contains(QString::fromUtf8(part)), part);
    }
}

#ifdef Q_OS_UNIX
void CliTest::progress_only_on_a_terminal_for_large_files() {
    // 80 MiB, sparse: large enough for the line, no cost on disk. One change far in.
    constexpr qint64 large = qint64{80} << 20;
    // `resize` extends an empty file with zero bytes, so all three files start out alike, and MOD
    // equals ORI until one byte is set below.
    for (const char* name : {"large.mod", "large.ori", "large.bin"}) {
        QFile f(dir_.filePath(QString::fromLatin1(name)));
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.resize(large));
    }
    {
        QFile f(dir_.filePath("large.mod"));
        // ReadWrite keeps the file's content, where WriteOnly by itself would cut it to nothing.
        // The byte goes to 83886080 - 1000 = 83885080, and 0x01 over a zero is the single
        // difference, hence the "Applied 1 changes" expected below.
        QVERIFY(f.open(QIODevice::ReadWrite) && f.seek(large - 1000) && f.write("\x01", 1) == 1);
    }
    write("small.mod", mod_);
    write("small.ori", ori_);
    write("small.bin", ori_);

    struct Row {
        const char* name;
        QStringList args;
        bool terminal;
        bool progress;
    };
    // The progress line needs three things together: a terminal, a large file and no --quiet. Each
    // of the last three rows takes away one of them and expects no line.
    const Row rows[] = {
        {"large file on a terminal", {"large.mod", "large.ori", "large.bin"}, true, true},
        {"large file, standard error a pipe", {"large.mod", "large.ori", "large.bin"}, false, false},
        {"large file on a terminal, --quiet", {"--quiet", "large.mod", "large.ori", "large.bin"}, true, false},
        {"small file on a terminal", {"small.mod", "small.ori", "small.bin"}, true, false},
    };
    for (const Row& row : rows) {
        QFile::remove(dir_.filePath("large_patched.mod"));
        QFile::remove(dir_.filePath("small_patched.mod"));
        QString err;
        if (row.terminal) {
            // Standard error on a pseudo-terminal, as in an interactive shell; `script` passes
            // what the program wrote to its own standard output.
            QProcess p;
            p.setWorkingDirectory(dir_.path());
            QStringList command{cli_program()};
            command += row.args;
            // With -e, `script` passes on the exit status of the command, so the status below is
            // the program's. The command is one shell line joined with blanks and without quoting,
            // so neither the program's path nor an argument may contain a blank or a character
            // special to the shell. The typescript file is thrown away.
            p.start(QStringLiteral("script"), {"-qec", command.join(u' '), "/dev/null"});
            QVERIFY2(p.waitForFinished(60000) && p.exitCode() == 0, row.name);
            err = QString::fromUtf8(p.readAllStandardOutput());
        } else {
            QProcess p;
            p.setWorkingDirectory(dir_.path());
            p.start(cli_program(), row.args);
            QVERIFY2(p.waitForFinished(60000) && p.exitCode() == 0, row.name);
            err = QString::fromUtf8(p.readAllStandardError());
        }
        // All three stages have to appear, and the last one has to reach 100%, so a line that
        // stops being updated halfway does not count as shown.
        const bool shown = err.contains(QStringLiteral("large.bin: Reading TARGET\u2026 ")) &&
                           err.contains(QStringLiteral("large.bin: Comparing\u2026 ")) &&
                           err.contains(QStringLiteral("large.bin: Writing large_patched.mod\u2026 100%"));
        QVERIFY2(shown == row.progress, qPrintable(QString::fromLatin1(row.name) + QStringLiteral(": ") + err));
        // `shown` is false as soon as one of the stages is missing. For the rows without progress
        // that is too weak, so here not even a single piece of a progress line may appear.
        QVERIFY2(!err.contains(QStringLiteral("\u2026 ")) || row.progress, row.name);
        // The line is wiped before the message: what stays on the terminal reads as ever.
        if (row.progress) {
            QString last_line = err.split(QStringLiteral("\n")).first();
            while (last_line.endsWith(u'\r')) last_line.chop(1);  // the terminal's own line end
            // A carriage return sends the cursor back to the start of the line, so what follows
            // the last one is what remains visible. From "99%", return, blanks, return, "Complete"
            // this keeps "Complete". The line's closing carriage returns had to be cut off first,
            // or nothing would be left. Without any, `lastIndexOf` gives -1 and the whole line is
            // kept.
            last_line = last_line.mid(last_line.lastIndexOf(u'\r') + 1).trimmed();
            QCOMPARE(last_line, QStringLiteral("large.bin: Complete: Applied 1 changes. Saved as: large_patched.mod"));
        }
    }
}

// A pipe or a device as an input is refused at once, also when the report hashes the
// inputs: nothing waits on a writer or reads forever, and no hash is claimed for them.
void CliTest::inputs_that_would_block_are_refused_with_a_report() {
    // This also clears away the large files of the slot before, which `snapshot` would otherwise
    // read in full several times.
    fresh_inputs();
    // Nobody ever writes to this pipe, so a program that opened it in the ordinary way would wait
    // until the time limit of `run`.
    QVERIFY(QProcess::execute("mkfifo", {dir_.filePath("pipe.bin")}) == 0);
    const struct {
        const char* name;
        QStringList files;  // MOD, ORI, TARGET
        // Must be spelled exactly as in `files`: the loop finds out by comparing the two whether
        // MOD, ORI or TARGET is the refused file.
        const char* refused;
    } rows[] = {
        {"a pipe as TARGET", {"car.mod", "car.ori", "pipe.bin"}, "pipe.bin"},
        {"the zero device as TARGET", {"car.mod", "car.ori", "/dev/zero"}, "/dev/zero"},
        {"the zero device as MOD", {"/dev/zero", "car.ori", "same.bin"}, "/dev/zero"},
        {"a pipe as ORI", {"car.mod", "pipe.bin", "same.bin"}, "pipe.bin"},
    };
    for (const auto& row : rows) {
        const auto before = snapshot();
        QElapsedTimer took;
        took.start();
        const Run r = run(QStringList{"--report", "-"} + row.files);
        const QByteArray name = row.name;
        QVERIFY2(r.exit_code == 3, name + ": exit " + QByteArray::number(r.exit_code));
        // A refusal at once takes a fraction of this. The limit is wide enough for a busy machine
        // and still well below the 60 seconds after which `run` gives up.
        QVERIFY2(took.elapsed() < 20000, name);
        QVERIFY2(r.lines.first().contains(QStringLiteral("Cannot read \"%1\": not a regular file").arg(row.refused)),
                 name + ": " + r.lines.join(u'\n').toUtf8());
        const QJsonObject report = QJsonDocument::fromJson(r.out).object();
        // A MOD or ORI that cannot be read ends the run before any TARGET.
        const bool pair = row.files[2] != QLatin1String(row.refused);
        // With MOD or ORI refused, TARGET was not attempted and the error belongs to the report as
        // a whole. With TARGET refused, the error belongs to that TARGET alone.
        QVERIFY2(report["targets"][0]["outcome"].toString() ==
                     (pair ? QStringLiteral("not_run") : QStringLiteral("file_error")),
                 name);
        QVERIFY2(!pair || report["error"]["title"].toString() == QStringLiteral("File error"), name);
        // Picks the hash of whichever file was refused. It has to be present as null: a hash of an
        // endless device, or of a pipe without data, would claim a reading that did not happen.
        const QJsonValue hash_of_refused = row.files[0] == QLatin1String(row.refused)   ? report["mod"]["sha256"]
                                           : row.files[1] == QLatin1String(row.refused) ? report["ori"]["sha256"]
                                                                                          : report["targets"][0]["sha256"];
        QVERIFY2(hash_of_refused.isNull(), name);
        QVERIFY2(snapshot() == before, name + ": a file changed");
    }
}

// Two TARGETs clash when their outputs are one file in one real folder, whatever the paths
// say: through a linked folder, or ".." after a link, they clash; names that only look
// alike do not.
void CliTest::output_clashes_by_real_folder() {
    const QString clash = QStringLiteral("%1: Output name clash: The output file %2 would be written for more than one "
                                         "TARGET. Nothing was written for these TARGETs. Give them different names, "
                                         "then transfer again.");
    const QString complete = QStringLiteral("%1: Complete: Applied 3 changes. Saved as: %2");
    // `targets` are paths as typed, while `written` holds the real places relative to the test
    // folder. The last row shows the difference: `deep` links to `sub/inner`, so `deep/..` is
    // `sub`, and the output of `deep/../a.bin` is found at `sub/a_patched.mod`.
    const struct Row {
        const char* name;
        QStringList targets;
        QStringList lines;
        QStringList written;
    } rows[] = {
        {"one folder through a link", {"d/a.bin", "l/a.ori"},
         {clash.arg("d/a.bin", "d/a_patched.mod"), clash.arg("l/a.ori", "l/a_patched.mod")}, {}},
        {"\"..\" after a linked folder, the same real folder", {"deep/../a.bin", "sub/a.ori"},
         {clash.arg("deep/../a.bin", "deep/../a_patched.mod"), clash.arg("sub/a.ori", "sub/a_patched.mod")}, {}},
        {"\"..\" after a linked folder, another folder than the text says", {"deep/../a.bin", "a.ori"},
         {complete.arg("deep/../a.bin", "deep/../a_patched.mod"), complete.arg("a.ori", "a_patched.mod")},
         {"sub/a_patched.mod", "a_patched.mod"}},
    };
    for (const Row& row : rows) {
        fresh_inputs();
        // All of these hold the same bytes, so an output can be compared with one reference
        // wherever it lands. `sub/inner/keep` is there to create the folder that `deep` links to.
        for (const char* name : {"d/a.bin", "d/a.ori", "sub/a.bin", "sub/a.ori", "sub/inner/keep", "a.ori"}) {
            write(QString::fromLatin1(name), same_);
        }
        QVERIFY(QFile::link("d", dir_.filePath("l")));
        // Read as text, `deep/../a.bin` would be `a.bin` in the test folder, which does not exist.
        // The system follows the link first and finds `sub/a.bin`.
        QVERIFY(QFile::link("sub/inner", dir_.filePath("deep")));
        const auto before = snapshot();
        const Run r = run(QStringList{"--quiet", "car.mod", "car.ori"} + row.targets);
        const QByteArray name = row.name;
        const QStringList lines = r.lines.filter(QStringLiteral(": "));
        // In these rows either both TARGETs clash or both are applied, so an empty `written` means
        // status 1 and anything else status 0.
        QVERIFY2(r.exit_code == (row.written.isEmpty() ? 1 : 0), name + ": exit " + QByteArray::number(r.exit_code));
        QVERIFY2(row.written.isEmpty() ? lines == row.lines : true, name + ":\n" + r.lines.join(u'\n').toUtf8());
        auto after = snapshot();
        for (const QString& out : row.written) {
            QVERIFY2(after[out] == reference(mod_, ori_, same_, 0), name + ": " + out.toUtf8());
            // The outputs are taken out once compared; what remains must equal the state before
            // the run, which rules out an output in the folder that the path's text suggests.
            after.erase(out);
        }
        QVERIFY2(after == before, name + ": files now " + files().join(u' ').toUtf8());
    }
}

// Ctrl-C, a stop or a closed terminal while the real program saves a large output: the old
// output is whole or the new one complete, and no temporary is left beside it.
void CliTest::signal_during_a_save_leaves_the_old_output() {
    // 48 MiB make the save long enough for a signal to arrive in the middle of it.
    constexpr int size = 48 << 20;
    QByteArray big_ori = random_bytes(size, 7);
    QByteArray big_mod = big_ori;
    // One inverted byte per MiB gives 48 changes spread over the whole file, so a file written
    // partly with old and partly with new content would match neither of the two allowed states.
    for (int at = 0; at < size; at += 1 << 20) big_mod[at] = static_cast<char>(~big_ori[at]);
    const QByteArray patched = big_mod;  // TARGET is ORI itself
    fresh_inputs();
    write("big.mod", big_mod);
    write("big.ori", big_ori);
    write("big.bin", big_ori);
    const QByteArray old_output = "an earlier output";
    QElapsedTimer clock;
    qint64 full = 0;
    // The longer of two runs is taken, since the first may be slowed by a cold file cache. The
    // earlier output is put back each time so that the measured save replaces a file, as the
    // interrupted ones do.
    for (int i = 0; i < 2; ++i) {  // an undisturbed run, to spread the signals over it
        write("big_patched.mod", old_output);
        clock.start();
        QVERIFY(run({"big.mod", "big.ori", "big.bin"}).exit_code == 0);
        full = std::max(full, clock.elapsed());
    }
    int kept = 0, replaced = 0;
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        for (int step = 1; step <= 6; ++step) {
            write("big_patched.mod", old_output);
            QProcess p;
            p.setWorkingDirectory(dir_.path());
            p.start(cli_program(), {"big.mod", "big.ori", "big.bin"});
            QVERIFY(p.waitForStarted());
            // The signals go out at 0.4 to 1.4 times the measured run in steps of a fifth; for a
            // run of 500 ms that is 200, 300 and so on up to 700 ms. The late ones may find the
            // program finished, which is fine. `qWait` keeps the event loop running, so QProcess
            // learns of an exit in the meantime.
            QTest::qWait(static_cast<int>(full * (2 * step + 2) / 10));
            // Only while it runs: a finished QProcess gives pid 0, which would signal this test.
            if (const qint64 pid = p.processId(); pid > 0 && p.state() == QProcess::Running) {
                ::kill(static_cast<pid_t>(pid), sig);
            }
            // The state has to be asked first, because `waitForFinished` returns false for a
            // process that has already ended.
            QVERIFY(p.state() == QProcess::NotRunning || p.waitForFinished(60000));
            const QByteArray now = read("big_patched.mod");
            // These two contents are the only ones allowed. An empty, cut or missing output equals
            // neither and fails with the signal and the step named.
            QVERIFY2(now == old_output || now == patched, qPrintable(QStringLiteral("signal %1 at step %2").arg(sig).arg(step)));
            (now == old_output ? kept : replaced) += 1;
            // `big_patched.mod` is in the list in both cases, as a kept or a replaced file, so one
            // list serves for all steps and a leftover temporary fails it.
            QCOMPARE(files(), QStringList({"big.bin", "big.mod", "big.ori", "big_patched.mod", "car.mod", "car.ori", "same.bin"}));
            QCOMPARE(read("big.ori"), big_ori);
            QCOMPARE(read("big.bin"), big_ori);
        }
    }
    // Where each signal hits depends on the machine, so the split between kept and replaced is
    // printed for the reader and not tested. The 18 is 3 signals times 6 steps.
    qInfo("18 signals over runs of %lld ms: %d kept the old output, %d held the new one", full,
          kept, replaced);
}
#endif

}  // namespace

#ifdef Q_OS_UNIX
// A name from an old Windows code page copied to Linux: its bytes reach the file system
// unchanged, the log shows it lossily but recognisably and the report has its exact bytes.
// The arguments go through a shell, as a script's would: Qt starts a process only with text.
void CliTest::names_that_are_not_utf8_keep_their_bytes() {
    fresh_inputs();
    // The right result under a plain name, so that `cmp` in the shell can compare it with outputs
    // whose names Qt cannot express.
    write("expected.mod", reference(mod_, ori_, same_, 0));
    const auto shell = [&](const QString& script) {
        QProcess p;
        p.setWorkingDirectory(dir_.path());
        // The argument after the script becomes `$0` in it, so the scripts start the program as
        // `"$0"` and its path needs no quoting of its own. With `exec` the program takes the place
        // of the shell, and the status seen here is the program's.
        p.start(QStringLiteral("sh"), {QStringLiteral("-c"), script, cli_program()});
        Run r;
        if (!p.waitForFinished(60000)) return r;
        r.exit_code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        r.lines = QString::fromUtf8(p.readAllStandardError()).split(u'\n', Qt::SkipEmptyParts);
        r.out = p.readAllStandardOutput();
        return r;
    };
    // Latin-1 "kunde_äöü", as the shell's printf writes it from octal.
    const QString name = QStringLiteral("\"$(printf 'kunde_\\344\\366\\374%1')\"");
    QCOMPARE(shell(QStringLiteral("cp same.bin ") + name.arg(".bin")).exit_code, 0);
    const Run r = shell(QStringLiteral("exec \"$0\" --report - car.mod car.ori ") + name.arg(".bin"));
    QVERIFY2(r.exit_code == 0, qPrintable(r.lines.join(u'\n')));
    // Three stray bytes, three replacement characters: the rest of the name stays readable. The
    // log and the report's `path` must both show it in this form.
    const QString shown = QStringLiteral("kunde_\uFFFD\uFFFD\uFFFD");
    QCOMPARE(r.lines.first(), QStringLiteral("%1.bin: Complete: Applied 3 changes. Saved as: %1_patched.mod").arg(shown));
    const QJsonObject report = QJsonDocument::fromJson(r.out).object();
    const QJsonObject target = report["targets"][0].toObject();
    QCOMPARE(target["path"].toString(), shown + QStringLiteral(".bin"));
    // Read in pairs: 6b756e64655f is `kunde_`, e4f6fc are the three raw bytes and 2e62696e is
    // `.bin`. With this a script can find the file, which the shown path no longer allows.
    QCOMPARE(target["path_bytes"].toString(), QStringLiteral("6b756e64655fe4f6fc2e62696e"));
    QCOMPARE(target["outcome"].toString(), QStringLiteral("applied"));
    QVERIFY(!report["mod"].toObject().contains("path_bytes"));  // only where the name is not text
    // The output carries the name's very bytes, and the transfer's bytes.
    QCOMPARE(shell(QStringLiteral("cmp ") + name.arg("_patched.mod") + QStringLiteral(" expected.mod")).exit_code, 0);
    QVERIFY(!target["output"].toObject()["path_bytes"].toString().isEmpty());
    // Qt cannot name these files to remove them with the folder.
    QCOMPARE(shell(QStringLiteral("rm ") + name.arg(".bin") + u' ' + name.arg("_patched.mod")).exit_code, 0);

    // Arguments that must not be taken for others. `$T` is a name that is not text.
    write(QStringLiteral("\uFDD05\uFDD1"), mod_);  // the marks that stand for such a name while parsing
    write(QStringLiteral("line\nbreak.bin"), same_);
    // Put in front of a script, this sets `T` to an `x` followed by the byte 0xFF and makes the
    // two input files named with it. A shell variable ends with its shell, so each script that
    // uses `$T` needs this text again; making the same copies twice changes nothing.
    const QString t = QStringLiteral("T=\"$(printf 'x\\377')\"; cp same.bin \"$T.bin\"; cp same.bin -- \"--a=$T.bin\" 2>/dev/null; ");
    const struct {
        const char* name;
        QString script;
        int exit_code;
        QString first_line;
        QString written;  // a shell word for the output, compared with the reference
    } rows[] = {
        {"a name holding the marks is its own file",
         t + QStringLiteral("exec \"$0\" --report - \"\uFDD05\uFDD1\" car.ori \"$T.bin\""), 0,
         QStringLiteral("x\uFFFD.bin: Complete: Applied 3 changes. Saved as: x\uFFFD_patched.mod"),
         QStringLiteral("\"$T\"_patched.mod")},
        {"after --, a name like an option with a value",
         t + QStringLiteral("exec \"$0\" car.mod car.ori -- \"--a=$T.bin\""), 0,
         QStringLiteral("--a=x\uFFFD.bin: Complete: Applied 3 changes. Saved as: --a=x\uFFFD_patched.mod"),
         QStringLiteral("\"--a=$T\"_patched.mod")},
        {"an option misspelt with a stray byte", t + QStringLiteral("exec \"$0\" \"--yes$T\" car.mod car.ori same.bin"),
         2, QStringLiteral("ori-transfer-cli: Unknown option 'yesx\uFFFD'."), QString()},
        {"a line break in a name stays in the line", QStringLiteral("exec \"$0\" car.mod car.ori 'line\nbreak.bin'"), 0,
         QStringLiteral("line\\x0abreak.bin: Complete: Applied 3 changes. Saved as: line\\x0abreak_patched.mod"),
         QStringLiteral("'line\nbreak_patched.mod'")},
        {"a line break in a missing name", QStringLiteral("exec \"$0\" car.mod car.ori 'no\nSuch.bin'"), 3,
         QStringLiteral("no\\x0aSuch.bin: File error: Cannot read \"no\\x0aSuch.bin\": No such file or directory. No "
                        "file was written."),
         QString()},
    };
    for (const auto& row : rows) {
        const Run run = shell(row.script);
        QVERIFY2(run.exit_code == row.exit_code, row.name);
        // Just the first line is compared, because some of these runs go on with a summary or a
        // hint that other slots cover.
        QVERIFY2(!run.lines.isEmpty() && run.lines.first() == row.first_line,
                 qPrintable(QString::fromLatin1(row.name) + u'\n' + run.lines.join(u'\n')));
        if (!row.written.isEmpty()) {
            // The `--` keeps `cmp` from reading the output named `--a=...` as an option of its
            // own.
            QVERIFY2(shell(t + QStringLiteral("cmp -- ") + row.written + QStringLiteral(" expected.mod")).exit_code == 0,
                     row.name);
        }
    }
    // The `?` stands for the stray byte, and the patterns after `--` cover the names that begin
    // with dashes. These files have to be removed here for the same reason as the ones above.
    QCOMPARE(shell(QStringLiteral("rm -f x?.bin x?_patched.mod -- --a=x?.bin --a=x?_patched.mod")).exit_code, 0);
}
#endif

// A name may hold what Qt reads as a place for a value ("%1", "%L1") or an escaped percent
// sign ("%%"): in every line the program prints with a name, the progress line too, it is
// text and stays as it is.
void CliTest::percent_signs_in_names_stay_as_they_are_data() {
    QTest::addColumn<QString>("stem");
    QTest::newRow("%1") << "car%1";
    QTest::newRow("%2%3") << "car%2%3";
    QTest::newRow("%%") << "car%%";
    QTest::newRow("%L1") << "car%L1";
}

void CliTest::percent_signs_in_names_stay_as_they_are() {
    QFETCH(QString, stem);
    const QString summary = QStringLiteral("ori-transfer-cli: ");
    fresh_inputs();
    const QString mod = stem + ".mod", ori = stem + ".ori", target = stem + ".bin", out = stem + "_patched.mod";
    const QString missing = stem + "none.bin";
    write(mod, mod_);
    write(ori, ori_);
    write(target, same_);
    const QString twice = QStringLiteral(" is given more than once. Nothing was written for it. Give each TARGET "
                                         "once, then transfer again.");
    const struct Row {
        const char* name;
        QStringList args;
        QStringList lines;
    } rows[] = {
        {"applied", {mod, ori, target},
         {target + ": Complete: Applied 3 changes. Saved as: " + out,
          summary + "1 TARGET: 1 applied, 0 refused or mismatched, 0 with a file error"}},
        // The output of the run before, given as MOD.
        {"an output that is an input", {out, ori, target},
         {target + ": Output is an input: The output file " + out + " is one of the chosen input files and would "
                   "be overwritten. Nothing was written. Rename or move that file, then transfer again.",
          summary + "1 TARGET: 0 applied, 1 refused or mismatched, 0 with a file error"}},
        {"dry run", {"--dry-run", mod, ori, target},
         {target + ": Dry run: Would apply 3 changes. Nothing was written; the output would be: " + out,
          summary + "1 TARGET: 1 would be applied, 0 refused or mismatched, 0 with a file error"}},
        {"the same TARGET twice", {mod, ori, target, "./" + target},
         {target + ": TARGET given twice: The TARGET " + target + twice,
          "./" + target + ": TARGET given twice: The TARGET ./" + target + twice,
          summary + "2 TARGETs: 0 applied, 2 refused or mismatched, 0 with a file error"}},
        {"a missing TARGET", {mod, ori, missing},
         {missing + ": File error: Cannot read \"" + missing + "\": No such file or directory. No file was written.",
          summary + "1 TARGET: 0 applied, 0 refused or mismatched, 1 with a file error"}},
        {"the report on the output", {"--report", out, mod, ori, target},
         {summary + "--report: Cannot write \"" + out + "\": it is also the output file " + out + ".",
          "Nothing was done."}},
    };
    for (const Row& row : rows) {
        const Run r = run(row.args);
        QVERIFY2(r.lines == row.lines, qPrintable(stem + ", " + row.name + ":\n" + r.lines.join(u'\n')));
    }

#ifdef Q_OS_UNIX
    // The progress line, on a terminal (`script` gives one), for files large enough to show
    // it (sparse: no cost on disk).
    const QString big = stem + "-large";
    for (const QString& name : {big + ".mod", big + ".ori", big + ".bin"}) {
        QFile f(dir_.filePath(name));
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.resize(qint64{80} << 20));
    }
    {
        QFile f(dir_.filePath(big + ".mod"));
        QVERIFY(f.open(QIODevice::ReadWrite) && f.seek(1000) && f.write("\x01", 1) == 1);
    }
    QProcess p;
    p.setWorkingDirectory(dir_.path());
    const QStringList command{cli_program(), big + ".mod", big + ".ori", big + ".bin"};
    p.start(QStringLiteral("script"), {"-qec", command.join(u' '), "/dev/null"});
    QVERIFY2(p.waitForFinished(60000) && p.exitCode() == 0, qPrintable(stem));
    const QString err = QString::fromUtf8(p.readAllStandardOutput());
    for (const QString& line : {big + ".bin: Reading TARGET\u2026 ", big + ".bin: Comparing\u2026 ",
                                big + ".bin: Writing " + big + "_patched.mod\u2026 100%",
                                big + ".bin: Complete: Applied 1 changes. Saved as: " + big + "_patched.mod"})
        QVERIFY2(err.contains(line), qPrintable(stem + ": " + line + "\n" + err));
#endif
}

// Supplies a `main` with a QCoreApplication, which `applicationDirPath` in `cli_program` depends
// on, and needs no display. The class is declared in this source file, so the generated code has
// to be included below it.
QTEST_GUILESS_MAIN(CliTest)
#include "cli_test.moc"
