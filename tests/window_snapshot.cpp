// Pictures of the window for the README and for review, on the current display:
//   window-snapshot OUT.png                          the main window
//   window-snapshot OUT.png details                  "Mismatch" for another software version, details shown
//   window-snapshot OUT.png found-places             "Mismatch" whose changes were all found moved in another
//                                                    software version, with Transfer at Found Places, details shown
//   window-snapshot OUT.png complete                 "Complete" for a TARGET twice the pair's size that differed
//                                                    from ORI at other bytes, details shown
//   window-snapshot OUT.png progress MOD ORI TARGET  the progress dialog of a real transfer, then Cancel;
//                                                    prints when it came, how long Cancel took, what was
//                                                    left beside TARGET and the window's longest pause
//   window-snapshot OUT.png writing MOD ORI TARGET   the same, once the output has been written for a second
//   window-snapshot OUT.png long-selected            "TARGET Selected" for a customer's file of a long name
//   window-snapshot OUT.png long-complete            "Complete" for it, in a folder of long names
//   window-snapshot OUT.png long-mod-equals-ori      "Complete" where MOD equals ORI, names with '%'
//   window-snapshot OUT.png long-file-error          the save's "File error" for a name of 240 letters
//                                                    without a break
//   window-snapshot OUT.png long-output-is-input     "Output is an input" for a right-to-left name
#include <QAbstractButton>
#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QLabel>
#include <QPixmap>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest/QTest>

#include <cstdio>
#include <deque>
#include <map>
#include <random>

#include "ori_transfer_app.h"
#include "theme.h"

namespace {

// Real boxes, files chosen from a list, and the pickers' confirmations left out.
class ListedFiles : public QtDialogs {
public:
    explicit ListedFiles(QStringList files) : files_(std::move(files)) {}
    QString choose_file(QWidget*, const QString&, const QString&) override {
        return files_.isEmpty() ? QString() : files_.takeFirst();
    }
    void show_info(QWidget* parent, const QString& title, const QString& text, const Details& details) override {
        if (!title.endsWith(QStringLiteral("Selected"))) QtDialogs::show_info(parent, title, text, details);
    }

private:
    QStringList files_;
};

void choose_all(OriTransferApp& window) {
    for (const char* name : {"Select MOD File", "Select ORI (paired)", "Select TARGET ORI"}) {
        for (auto* b : window.findChildren<QPushButton*>())
            if (b->text() == QString::fromLatin1(name)) b->click();
    }
}

QPushButton* transfer_button(OriTransferApp& window) {
    for (auto* b : window.findChildren<QPushButton*>())
        if (b->text().endsWith(QStringLiteral("Transfer Changes"))) return b;
    return nullptr;
}

QStringList write_trio(const QDir& dir, const QByteArray& mod, const QByteArray& ori, const QByteArray& target) {
    QStringList paths;
    for (const auto& [name, bytes] : {std::pair{"car.mod", mod}, {"car.ori", ori}, {"other.bin", target}}) {
        QFile f(dir.filePath(QString::fromLatin1(name)));
        if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size()) return {};
        paths << f.fileName();
    }
    return paths;
}

// 256 KiB of stock data and its MOD: nine changed ranges, 0x6000 apart from 0x4000 on.
std::pair<QByteArray, QByteArray> stock_and_mod() {
    std::mt19937 rng(5);
    QByteArray ori(256 * 1024, '\0');
    for (auto& c : ori) c = static_cast<char>(rng());
    QByteArray mod = ori;
    for (int k = 0; k < 9; ++k)
        for (int i = 0; i < 1 + k * 3; ++i) mod[0x4000 + k * 0x6000 + i] = static_cast<char>(~ori[0x4000 + k * 0x6000 + i]);
    return {mod, ori};
}

// The same software a little changed: 300 bytes inserted, one changed range where TARGET
// holds other bytes, eight moved.
QStringList version_trio(const QDir& dir) {
    const auto [mod, ori] = stock_and_mod();
    QByteArray target = ori;
    target.insert(0x10000, QByteArray(300, '\x11'));
    target[0x4000 + 8 * 0x6000 + 300] = '\x42';
    target.chop(300);
    return write_trio(dir, mod, ori, target);
}

// Another software version that holds every changed range, moved or not: 300 bytes
// inserted between two changes.
QStringList moved_trio(const QDir& dir) {
    const auto [mod, ori] = stock_and_mod();
    QByteArray target = ori;
    target.insert(0x13000, QByteArray(300, '\x11'));
    target.chop(300);
    return write_trio(dir, mod, ori, target);
}

// A TARGET twice the pair's size, the pair at its end, that differs from ORI at 17 bytes in
// three places away from the changes.
QStringList differing_trio(const QDir& dir) {
    const auto [mod, ori] = stock_and_mod();
    QByteArray stock = ori;
    for (const auto& [at, n] : {std::pair{0x1200, 5}, {0x9100, 4}, {0x30000, 8}})
        for (int i = 0; i < n; ++i) stock[at + i] = static_cast<char>(stock[at + i] ^ 0x5A);
    std::mt19937 rng(7);
    QByteArray front(ori.size(), '\0');
    for (auto& c : front) c = static_cast<char>(rng());
    return write_trio(dir, mod, ori, front + stock);
}

// Transfers `files`, answers Yes to any question, and photographs the first box that has
// details with them shown.
int grab_details(const QString& out, const QStringList& files) {
    OriTransferApp window(std::make_unique<ListedFiles>(files));
    window.show();
    if (!QTest::qWaitForWindowExposed(&window)) return 1;
    choose_all(window);
    bool saved = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr || !box->isVisible()) return;
        if (box->detailedText().isEmpty()) {
            if (QAbstractButton* yes = box->button(QMessageBox::Yes)) yes->click();
            return;
        }
        poll.stop();
        for (QAbstractButton* b : box->buttons())
            if (box->buttonRole(b) == QMessageBox::ActionRole) b->click();  // "Show Details..."
        QTest::qWait(300);
        saved = box->grab().save(out);
        box->button(QMessageBox::Ok)->click();
    });
    poll.start(50);
    transfer_button(window)->click();
    return saved ? 0 : 1;
}

// Real boxes, every one confirmed, the files chosen from a list.
class AllBoxes : public QtDialogs {
public:
    explicit AllBoxes(QStringList files) : files_(std::move(files)) {}
    QString choose_file(QWidget*, const QString&, const QString&) override {
        return files_.isEmpty() ? QString() : files_.takeFirst();
    }

private:
    QStringList files_;
};

// The boxes with long names: the folder, the three files' stem and what they hold, and the
// box photographed.
struct LongNames {
    QStringList folders;
    QString stem;
    bool mod_equals_ori = false;
    bool output_is_a_folder = false;  // the save fails: a folder stands at the output's name
    bool output_as_mod = false;       // the output of an earlier run chosen as MOD
    QString title;
    bool transfer = true;
};

int grab_long_names(const QString& out, const LongNames& shot) {
    QTemporaryDir tmp;
    QDir dir(tmp.path());
    for (const QString& folder : shot.folders)
        if (!dir.mkdir(folder) || !dir.cd(folder)) return 1;
    const auto [mod, ori] = stock_and_mod();
    const auto file = [&](const QString& name, const QByteArray& bytes) {
        QFile f(dir.filePath(name));
        return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size() ? f.fileName() : QString();
    };
    const QString output = dir.filePath(shot.stem + QStringLiteral("_patched.mod"));
    QStringList files{shot.output_as_mod ? file(shot.stem + QStringLiteral("_patched.mod"), mod)
                                         : file(shot.stem + QStringLiteral(".mod"), shot.mod_equals_ori ? ori : mod),
                      file(shot.stem + QStringLiteral(".ori"), ori), file(shot.stem + QStringLiteral(".bin"), ori)};
    if (files.contains(QString())) return 1;
    if (shot.output_is_a_folder && !dir.mkdir(QFileInfo(output).fileName())) return 1;

    OriTransferApp window(std::make_unique<AllBoxes>(files), nullptr, nullptr, [](const QString&) {});
    window.show();
    if (!QTest::qWaitForWindowExposed(&window)) return 1;
    bool saved = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr || !box->isVisible()) return;
        if (box->windowTitle() == shot.title && !saved) {
            QTest::qWait(300);
            saved = box->grab().save(out);
        }
        box->button(QMessageBox::Ok)->click();
    });
    poll.start(50);
    choose_all(window);
    if (shot.transfer) transfer_button(window)->click();
    return saved ? 0 : 1;
}

int grab_progress(const QString& out, const QStringList& files, bool when_writing) {
    OriTransferApp window(std::make_unique<ListedFiles>(files));
    window.show();
    if (!QTest::qWaitForWindowExposed(&window)) return 1;
    choose_all(window);
    const QDir folder = QFileInfo(files[2]).absoluteDir();
    const QStringList before = folder.entryList(QDir::Files | QDir::Hidden);

    QElapsedTimer since, since_cancel, since_tick, writing_since;
    qint64 dialog_after = -1, longest_pause = 0, cancel_took = -1;
    bool saved = false;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        longest_pause = std::max(longest_pause, since_tick.restart());
        // The progress dialog is not modal: it is found among the windows.
        QWidget* modal = nullptr;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName() == QStringLiteral("progressDialog") && w->isVisible()) modal = w;
        if (modal == nullptr) return;
        if (dialog_after < 0) dialog_after = since.elapsed();
        if (when_writing && !writing_since.isValid() &&
            modal->findChild<QLabel*>()->text().startsWith(QStringLiteral("Writing"))) {
            writing_since.start();
        }
        const bool ready = when_writing ? writing_since.isValid() && writing_since.elapsed() >= 1000
                                        : since.elapsed() - dialog_after >= 2000;
        if (!ready || since_cancel.isValid()) return;
        saved = modal->grab().save(out);
        since_cancel.start();
        modal->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Cancel)->click();
    });
    since.start();
    since_tick.start();
    tick.start(10);
    transfer_button(window)->click();
    if (since_cancel.isValid()) cancel_took = since_cancel.elapsed();
    const qint64 total = since.elapsed();
    tick.stop();
    const QStringList after = folder.entryList(QDir::Files | QDir::Hidden);
    std::printf("progress dialog after %lld ms; Cancel took %lld ms; whole run %lld ms; longest pause of the "
                "window %lld ms; files beside TARGET %s\n",
                static_cast<long long>(dialog_after), static_cast<long long>(cancel_took),
                static_cast<long long>(total), static_cast<long long>(longest_pause),
                after == before ? "unchanged" : qPrintable(QStringLiteral("CHANGED: ") + after.join(u' ')));
    return saved && after == before ? 0 : 1;
}

}  // namespace

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments().mid(1);
    const bool progress =
        args.size() == 5 && (args[1] == QStringLiteral("progress") || args[1] == QStringLiteral("writing"));
    const QStringList boxes{QStringLiteral("details"), QStringLiteral("found-places"), QStringLiteral("complete")};
    const QString customer = QStringLiteral(
        "VW_Golf_VII_2.0_TDI_150PS_EDC17C64_03L906018JL_SW_525372_HW_0281019111_customer_Mueller_Hamburg_2024-03-18_"
        "read_via_OBD_stock");
    const QStringList customer_folders{QStringLiteral("customers"), QStringLiteral("Mueller_Hamburg_2024-03-18_Golf_VII_"
                                                                                   "2.0_TDI_EDC17C64_stock_and_tuned")};
    const std::map<QString, LongNames> long_names{
        {QStringLiteral("long-selected"), {customer_folders, customer, false, false, false, QStringLiteral("TARGET Selected"), false}},
        {QStringLiteral("long-complete"), {customer_folders, customer, false, false, false, QStringLiteral("Complete")}},
        {QStringLiteral("long-mod-equals-ori"),
         {customer_folders, QStringLiteral("car%1_%L2_100%_stock_") + QString(60, u'x'), true, false, false,
          QStringLiteral("Complete")}},
        {QStringLiteral("long-file-error"),
         {{}, QStringLiteral("A") + QString(239, u'x'), false, true, false, QStringLiteral("File error")}},
        {QStringLiteral("long-output-is-input"),
         {customer_folders, QString(40, QChar(0x05D0)) + QStringLiteral("_") + QString(40, QChar(0x05E9)), false, false,
          true, QStringLiteral("Output is an input")}},
    };
    if (!(args.size() == 1 || (args.size() == 2 && (boxes.contains(args[1]) || long_names.count(args[1]) != 0)) ||
          progress)) {
        std::fprintf(stderr,
                     "usage: window-snapshot OUT.png [details | found-places | complete | progress|writing MOD ORI TARGET |\n"
                     "                                long-selected | long-complete | long-mod-equals-ori | long-file-error |\n"
                     "                                long-output-is-input]\n");
        return 2;
    }
    apply_dark_theme(app);
    // The files chosen here are no user's: their folder goes to settings of this run alone.
    QTemporaryDir settings;
    QSettings::setDefaultFormat(QSettings::IniFormat);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settings.path());
    if (args.size() == 2 && long_names.count(args[1]) != 0) return grab_long_names(args[0], long_names.at(args[1]));
    if (args.size() == 2) {
        QTemporaryDir tmp;
        const QDir dir(tmp.path());
        const QStringList files = args[1] == boxes[0]   ? version_trio(dir)
                                  : args[1] == boxes[1] ? moved_trio(dir)
                                                        : differing_trio(dir);
        return grab_details(args[0], files);
    }
    if (progress) return grab_progress(args[0], args.mid(2), args[1] == QStringLiteral("writing"));
    OriTransferApp window;
    window.show();
    if (!QTest::qWaitForWindowExposed(&window)) return 1;
    QTest::qWait(300);  // let fonts and the emoji settle
    return window.grab().save(args[0]) ? 0 : 1;
}
