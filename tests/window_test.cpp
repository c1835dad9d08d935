#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QThread>
#include <QSettings>
#include <QMimeData>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QDialogButtonBox>
#include <QProgressBar>
#include <QTextEdit>
#include <QScrollBar>
#include <QUrl>
#include <QClipboard>
#include <QDesktopServices>
#include <QProcess>
#ifdef Q_OS_UNIX
#include <QDBusConnection>
#endif
#include <QRegularExpression>
#include <QAbstractTextDocumentLayout>
#include <QTextBlock>
#include <QTextLayout>
#include <QTextDocument>
#include <QScreen>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QStyleOptionViewItem>
#include <QTreeView>
#include <QtTest/QTest>
#include <qpa/qwindowsysteminterface.h>
#ifdef ORI_TEST_X11
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#endif

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "ori_transfer_app.h"
#include "show_in_folder.h"
#include "output_path.h"
#include "report_text.h"
#include "theme.h"
#include "window_work.h"

namespace fs = std::filesystem;

Q_DECLARE_METATYPE(Details)

namespace {

struct Shown {
    QString kind;  // "info", "error" or "question"
    QString title;
    QString text;
    QString details = {};  // the expandable detailed text, empty for none
    QString offer = {};    // the button offered beside OK, empty for none
    QString note = {};     // said under the text, not behind the details; empty for none
    bool operator==(const Shown&) const = default;
};

// Stands in for the file dialog and the message boxes: picks files and answers
// questions from a script, and records every box.
class ScriptedDialogs : public UserDialogs {
public:
    std::deque<QString> files;  // an empty entry is a cancelled dialog
    std::deque<bool> answers;
    std::deque<bool> offers_taken;  // for boxes that offer a button beside OK; OK when empty
    std::deque<bool> info_offers_taken;  // ... the same for information boxes
    std::vector<Details> tagged;      // the details of each box but a question, with their tags
    std::vector<Shown> shown;
    QStringList filters;
    QStringList folders;  // where each file dialog opened; empty for the working folder
    // Counted when a box opens, because the cursor has been restored by the time the press returns
    // and could no longer be checked then. The same goes for the thread in the counter below.
    int boxes_under_busy_cursor = 0;
    int boxes_off_the_window_thread = 0;

    // Qt returns a null pointer here when no override cursor is set, so this is true only between
    // setting one and restoring it.
    static bool busy() { return QApplication::overrideCursor() != nullptr; }
    // The application object lives in the thread that made it, which is the window's thread too,
    // so comparing against its thread needs no pointer to the window.
    static bool off_window_thread() { return QThread::currentThread() != QCoreApplication::instance()->thread(); }

    QString choose_file(QWidget*, const QString& filter, const QString& folder) override {
        filters << filter;
        folders << folder;
        if (files.empty()) return {};
        QString f = files.front();
        files.pop_front();
        return f;
    }
    void show_info(QWidget*, const QString& title, const QString& text, const Details& details) override {
        boxes_off_the_window_thread += off_window_thread();
        boxes_under_busy_cursor += busy();
        shown.push_back({"info", title, text, details.text});
        tagged.push_back(details);
    }
    void show_error(QWidget*, const QString& title, const QString& text, const Details& details) override {
        boxes_off_the_window_thread += off_window_thread();
        boxes_under_busy_cursor += busy();
        shown.push_back({"error", title, text, details.text});
        tagged.push_back(details);
    }
    bool show_error_offering(QWidget*, const QString& title, const QString& text, const Details& details,
                             const QString& action) override {
        boxes_off_the_window_thread += off_window_thread();
        boxes_under_busy_cursor += busy();
        shown.push_back({"error", title, text, details.text, action});
        tagged.push_back(details);
        if (offers_taken.empty()) return false;
        const bool taken = offers_taken.front();
        offers_taken.pop_front();
        return taken;
    }
    bool show_info_offering(QWidget*, const QString& title, const QString& text, const QString& note,
                            const Details& details, const QString& action) override {
        boxes_off_the_window_thread += off_window_thread();
        boxes_under_busy_cursor += busy();
        shown.push_back({"info", title, text, details.text, action, note});
        tagged.push_back(details);
        if (info_offers_taken.empty()) return false;
        const bool taken = info_offers_taken.front();
        info_offers_taken.pop_front();
        return taken;
    }
    bool ask_yes_no(QWidget*, const QString& title, const QString& text) override {
        boxes_off_the_window_thread += off_window_thread();
        boxes_under_busy_cursor += busy();
        shown.push_back({"question", title, text});
        if (answers.empty()) return false;
        const bool a = answers.front();
        answers.pop_front();
        return a;
    }
};

using Calls = std::vector<std::array<fs::path, 3>>;


// A window with scripted dialogs and an engine that records the paths it is given.
struct Harness {
    ScriptedDialogs* dialogs = nullptr;
    std::shared_ptr<Calls> calls = std::make_shared<Calls>();
    std::shared_ptr<int> engine_runs_without_busy_cursor = std::make_shared<int>(0);
    std::shared_ptr<int> engine_runs_on_window_thread = std::make_shared<int>(0);
    // Work done before the engine, as a slow disk would take: false when it was told to stop.
    std::shared_ptr<std::function<bool(ori::MessageBoxes&)>> slow =
        std::make_shared<std::function<bool(ori::MessageBoxes&)>>();
    std::shared_ptr<QStringList> shown_in_folder = std::make_shared<QStringList>();  // the file manager's files
    std::unique_ptr<OriTransferApp> window;

    explicit Harness(OriTransferApp::SaveFunction save = nullptr) {
        auto d = std::make_unique<ScriptedDialogs>();
        dialogs = d.get();
        window = std::make_unique<OriTransferApp>(
            std::move(d),
            [calls = calls, idle = engine_runs_without_busy_cursor, on_window = engine_runs_on_window_thread,
             slow = slow](const fs::path& m, const fs::path& o, const fs::path& t, ori::MessageBoxes& boxes) {
                calls->push_back({m, o, t});
                *idle += !ScriptedDialogs::busy();
                *on_window += !ScriptedDialogs::off_window_thread();
                if (*slow && !(*slow)(boxes)) {
                    ori::TransferResult stopped;
                    stopped.status = ori::TransferStatus::cancel;
                    return stopped;
                }
                return ori::analyse_and_patch(m, o, t, boxes);
            },
            std::move(save), [shown = shown_in_folder](const QString& file) { *shown << file; });
    }

    // Finds a button by its exact text, so a changed caption makes the lookup return null; callers
    // check that or fail in click().
    QPushButton* button(const QString& text) const {
        for (auto* b : window->findChildren<QPushButton*>())
            if (b->text() == text) return b;
        return nullptr;
    }
    // QVERIFY2 returns from this helper alone: a button that is not found marks the test as
    // failed, but the calling test goes on to its next line. When the button exists, click() runs
    // its slot before returning, boxes included.
    void click(const QString& text) const {
        QPushButton* b = button(text);
        QVERIFY2(b != nullptr, qPrintable(text));
        b->click();
    }
    // The path is queued before the click, because the picker asks for it while the click is still
    // running. An empty path plays a cancelled dialog.
    void choose(const QString& button_text, const QString& path) const {
        dialogs->files.push_back(path);
        click(button_text);
    }
    // Ends by clearing the record, so that the pickers' three confirmations do not stand in front
    // of the boxes of the transfer a test is about.
    void choose_all(const QString& mod, const QString& ori, const QString& target) const {
        choose("Select MOD File", mod);
        choose("Select ORI (paired)", ori);
        choose("Select TARGET ORI", target);
        dialogs->shown.clear();
    }
    void transfer() const { click(QStringLiteral("\U0001F504 Transfer Changes")); }
    // Without the label this returns a text no window shows, so a comparison fails with something
    // readable instead of following a null pointer.
    QString choices() const {
        auto* line = window->findChild<QLabel*>(QStringLiteral("chosenFiles"));
        return line != nullptr ? line->text() : QStringLiteral("(no line)");
    }
};

// A stand-in for a slow disk: `steps` words of progress `step` apart, stopping when told to.
std::function<bool(ori::MessageBoxes&)> slow_work(int steps, std::chrono::milliseconds step) {
    // Says steps + 1 words, from 0 to `steps`, but sleeps only between them: 30 steps of 50 ms
    // give 31 words in about 1.5 s, the last with done equal to total. Being told to stop is
    // noticed at the next word, so within about one step.
    return [steps, step](ori::MessageBoxes& boxes) {
        for (int i = 0; i <= steps; ++i) {
            if (!boxes.progress(ori::Stage::comparing, static_cast<std::uint64_t>(i), static_cast<std::uint64_t>(steps)))
                return false;
            if (i < steps) std::this_thread::sleep_for(step);
        }
        return true;
    };
}

// The real save, made slow: each word of its progress takes `step`.
OriTransferApp::SaveFunction slow_save(std::chrono::milliseconds step) {
    return [step](const fs::path& path, std::span<const std::uint8_t> bytes, ori::Progress& progress,
                  const ori::SaveRules& rules) {
        // Sits between the save and the window's progress. It sleeps first and then passes on the
        // inner answer unchanged, so a Cancel pressed during the sleep reaches the save with that
        // very word. It holds a reference to `progress`, which is enough because save_bytes has
        // finished before the function returns.
        struct Slow : ori::Progress {
            ori::Progress& inner;
            std::chrono::milliseconds each;
            Slow(ori::Progress& p, std::chrono::milliseconds e) : inner(p), each(e) {}
            bool progress(ori::Stage stage, std::uint64_t done, std::uint64_t total) override {
                std::this_thread::sleep_for(each);
                return inner.progress(stage, done, total);
            }
        } slow(progress, step);
        return ori::save_bytes(path, bytes, slow, rules);
    };
}

// The progress dialog while it is shown. It is not modal (the window under it must hear the
// window system's close request), so it is found among the windows.
QWidget* progress_dialog() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == QStringLiteral("progressDialog") && w->isVisible()) return w;
    return nullptr;
}

// What the user must answer now: a modal box, or else the progress dialog.
QWidget* dialog_in_front() {
    QWidget* modal = QApplication::activeModalWidget();
    return modal != nullptr ? modal : progress_dialog();
}

// A drag of `data` onto `target`, and its drop when the drag was taken.
struct DragOutcome {
    bool taken = false;      // the drag was accepted as it entered
    bool lit = false;        // the button lit up while it hovered
    bool dropped = false;    // the drop was accepted
    bool lit_after = false;  // the button still lit after the drop or the leave
};
// Sends the events straight to the widget. sendEvent() delivers before it returns, so whether the
// widget accepted can be read from the same event object on the next line. A `dropTarget` property
// that was never set reads as false, which is why an untouched button counts as not lit.
DragOutcome drag_and_drop(QWidget* target, QMimeData* data) {
    DragOutcome o;
    const QPoint at = target->rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    o.taken = enter.isAccepted();
    o.lit = target->property("dropTarget").toBool();
    // A refused drag gets a leave and no drop, so the `dropped` member stays false and the
    // highlight is checked after the leave instead.
    if (!o.taken) {
        QDragLeaveEvent leave;
        QApplication::sendEvent(target, &leave);
        o.lit_after = target->property("dropTarget").toBool();
        return o;
    }
    QDropEvent drop(QPointF(at), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
    o.dropped = drop.isAccepted();
    o.lit_after = target->property("dropTarget").toBool();
    QCoreApplication::processEvents();  // the choice is taken once the drop is over
    return o;
}

// Byte i is i * 13 + seed * 7 + 1, cut to 8 bits: 1, 14, 27 and so on for seed 0. As 13 is odd,
// 256 bytes in a row are all different and then the row repeats. Another seed shifts each byte by
// the same amount, so pattern(64, 5) differs from pattern(64) by 35 at all 64 places, which one
// expected text below counts.
QByteArray pattern(int n, int seed = 0) {
    QByteArray b(n, '\0');
    for (int i = 0; i < n; ++i) b[i] = static_cast<char>(i * 13 + seed * 7 + 1);
    return b;
}

// Works on its own copy, so the array passed in keeps its bytes and can serve as ORI beside the
// edited MOD. Positions must lie inside the array, and an edit counts as a change only if its
// value differs from the byte already there.
QByteArray with(QByteArray b, std::initializer_list<std::pair<int, char>> edits) {
    for (const auto& [at, value] : edits) b[at] = value;
    return b;
}

// Replaces a file of that name, which tests use to change an input between two presses. A failure
// here ends the whole program through qFatal, since results from inputs that were not written
// would mean nothing. The path returned has forward slashes; native() turns it into what the
// window shows.
QString write(const QDir& dir, const QString& name, const QByteArray& bytes) {
    QFile f(dir.filePath(name));
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size()) qFatal("cannot write test file");
    return f.fileName();
}

// Paths as the window shows them: with the system's own separators.
QString native(const QString& path) { return QDir::toNativeSeparators(path); }

// A file that cannot be opened reads as empty, so comparing it with expected bytes fails like any
// other difference.
QByteArray read(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Used whole where the box has no details, and for its title and text where a test expects details
// or an offer as well.
const Shown mismatch{"error", "Mismatch", "Files do not match 100% or are not ORI.\nTransfer manually in WinOLS."};

const QString target_equalled = "TARGET equalled ORI apart from the changed places.\n";

// "Complete", whose details list where the changes went, one range a line, then what TARGET was.
Shown complete(int count, const QString& out, const QStringList& ranges, const QString& target_was = target_equalled) {
    const QString details = (ranges.isEmpty() ? "MOD equals ORI: there was nothing to transfer, and the output is a copy of TARGET.\n"
                                              : "Written (MOD/ORI address \u2192 TARGET address, length):\n" +
                                                    ranges.join('\n') + '\n') +
                            '\n' + target_was;
    return {"info", "Complete", "Applied " + QString::number(count) + " changes.\n\nSaved as:\n" + out, details,
            "Show in Folder",
            ranges.isEmpty() ? "MOD equals ORI: there was nothing to transfer, and the output is a copy of TARGET."
                             : QString()};
}

// Handles the real modal dialogs that appear while a button's slot runs, one step each,
// in order. A step that never comes is reported, and the stray dialog closed, so no test hangs.
class ModalScript : public QObject {
public:
    using Step = std::function<void(QWidget*)>;

    // With `progress_dialog_too`, the progress dialog (not modal) counts as a step as well.
    explicit ModalScript(std::vector<Step> steps, bool progress_dialog_too = false)
        : steps_(steps.begin(), steps.end()), progress_dialog_too_(progress_dialog_too) {
        connect(&timer_, &QTimer::timeout, this, &ModalScript::poll);
        timer_.start(20);
        deadline_.start();
    }
    [[nodiscard]] bool finished() const { return steps_.empty() && !timed_out_; }

private:
    void poll() {
        QWidget* modal = progress_dialog_too_ ? dialog_in_front() : QApplication::activeModalWidget();
        if (modal == nullptr || handled_.contains(modal)) {
            if (deadline_.elapsed() > 20000 && modal != nullptr) {
                timed_out_ = true;
                modal->close();
            }
            return;
        }
        handled_.append(modal);
        if (steps_.empty()) {
            timed_out_ = true;  // a box nobody expected
            modal->close();
            return;
        }
        Step step = std::move(steps_.front());
        steps_.pop_front();
        deadline_.restart();
        step(modal);
    }

    std::deque<Step> steps_;
    QList<QPointer<QWidget>> handled_;
    QTimer timer_;
    QElapsedTimer deadline_;
    bool progress_dialog_too_ = false;
    bool timed_out_ = false;
};

// Reads the names from the model behind Qt's own file dialog. That model fills in while the event
// loop turns, so one call may see too few rows and callers repeat it until the list fits. The sort
// is by character code, which puts SPARE.ORI before car.ori in the expected lists.
QStringList listed_names(QFileDialog* dialog, const QString& folder) {
    auto* model = dialog->findChild<QFileSystemModel*>();
    if (model == nullptr) return {};
    QStringList names;
    const QModelIndex parent = model->index(folder);
    for (int r = 0; r < model->rowCount(parent); ++r) names << model->index(r, 0, parent).data().toString();
    names.sort();
    return names;
}

}  // namespace

class WindowTest : public QObject {
    Q_OBJECT

private slots:
    void fonts_are_the_set_asked_for();
    void output_path_rule_data();
    void output_path_rule();
    void layout_matches_the_design();
    void transfer_needs_all_three_files_data();
    void transfer_needs_all_three_files();
    void pickers_offer_one_filter_and_confirm_the_name_alone();
    void button_tooltips_show_paths_as_text_data();
    void button_tooltips_show_paths_as_text();
    void cancelled_dialog_keeps_the_earlier_choice();
    void transfer_outcomes_show_their_boxes_and_write_the_file();
    void second_press_transfers_again_and_overwrites();
    void output_that_is_an_input_is_refused_data();
    void output_that_is_an_input_is_refused();
    void read_failure_is_reported_and_window_stays_usable();
    void write_failure_is_reported_and_nothing_complete();
    void real_dialogs_drive_a_whole_transfer();
    void every_save_failure_gets_its_box_data();
    void every_save_failure_gets_its_box();
    void found_places_are_offered_beside_ok_data();
    void found_places_are_offered_beside_ok();
    void real_box_transfers_at_found_places();
    void long_work_keeps_the_window_answering_data();
    void long_work_keeps_the_window_answering();
    void cancel_leaves_nothing_and_keeps_the_choices_data();
    void cancel_leaves_nothing_and_keeps_the_choices();
    void closing_during_a_transfer_stops_it_first_data();
    void closing_during_a_transfer_stops_it_first();
    void dropped_file_is_chosen_as_if_picked();
    void drops_that_are_not_one_local_file_are_refused_data();
    void drops_that_are_not_one_local_file_are_refused();
    void dialogs_open_in_the_folder_of_their_kind_across_runs();
    void enter_presses_the_focused_button_data();
    void enter_presses_the_focused_button();
    void held_enter_neither_cancels_nor_loses_focus();
    void names_line_fits_the_window_data();
    void names_line_fits_the_window();
    void percent_signs_in_names_stay_as_they_are_data();
    void percent_signs_in_names_stay_as_they_are();
    void details_read_like_a_page_data();
    void details_read_like_a_page();
    void boxes_show_long_names_whole_data();
    void boxes_show_long_names_whole();
    void complete_offers_the_folder_and_says_mod_equals_ori_data();
    void complete_offers_the_folder_and_says_mod_equals_ori();
    void window_system_close_request_stops_the_work_data();
    void window_system_close_request_stops_the_work();
    void progress_dialog_names_a_long_output_whole_data();
    void progress_dialog_names_a_long_output_whole();
    void one_bar_for_the_whole_run_data();
    void one_bar_for_the_whole_run();
    void time_left_reads_plainly_data();
    void time_left_reads_plainly();
#ifdef Q_OS_UNIX
    // Qt's own file dialog: on Windows the program uses Explorer's.
    void file_size_limit_ends_in_a_box_not_the_program();
    void icon_that_is_not_a_regular_file_is_ignored_data();
    void icon_that_is_not_a_regular_file_is_ignored();
    void file_dialog_shows_names_sizes_and_dates_whole();
    void show_in_folder_asks_the_file_manager_or_opens_the_folder_data();
    void show_in_folder_asks_the_file_manager_or_opens_the_folder();
#endif
};

// Run under a font set of its own (see window_tests.cmake), the tests see that set alone: a
// pass there says something about those fonts, not about the machine's.
void WindowTest::fonts_are_the_set_asked_for() {
    const QString set = qEnvironmentVariable("ORI_TEST_FONT_SET");
    if (set.isEmpty()) QSKIP("under the machine's own fonts");
    const QStringList families = QFontDatabase::families();
    QVERIFY(!families.isEmpty());
    // Qt lists fontconfig's generic names beside the fonts.
    const QStringList generic{QStringLiteral("Monospace"), QStringLiteral("Sans Serif"), QStringLiteral("Serif")};
    for (const QString& family : families)
        QVERIFY2(family.startsWith(set) || generic.contains(family), qPrintable(family));
    const QString fixed = QFontInfo(QFontDatabase::systemFont(QFontDatabase::FixedFont)).family();
    QVERIFY2(fixed.startsWith(set), qPrintable(fixed));
}

// The rows pin down the rule: the last dot of the file name and what follows go, then
// "_patched.mod" is added in the same folder. A dot with nothing but dots before it does not count
// as the start of an extension, so "..x" stays whole, and dots in folder names are left alone.
void WindowTest::output_path_rule_data() {
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("expected");
    QTest::newRow("extension replaced") << "/data/cars/car.ori" << "/data/cars/car_patched.mod";
    QTest::newRow("no extension") << "/data/cars/car" << "/data/cars/car_patched.mod";
    QTest::newRow("only the last extension") << "/data/car.stock.bin" << "/data/car.stock_patched.mod";
    QTest::newRow("leading dot is no extension") << "/data/.hidden" << "/data/.hidden_patched.mod";
    QTest::newRow("leading dots are no extension") << "/data/..x" << "/data/..x_patched.mod";
    QTest::newRow("trailing dot") << "/data/car." << "/data/car_patched.mod";
    QTest::newRow("dot in a folder name") << "/data/v1.2/car" << "/data/v1.2/car_patched.mod";
    QTest::newRow("name alone stays relative") << "car.ori" << "car_patched.mod";
    QTest::newRow("file in the root folder") << "/car.bin" << "/car_patched.mod";
#ifdef Q_OS_WIN
    // Kept to Windows, where a backslash separates folders; elsewhere it is an ordinary character
    // of a file name and these rows would expect the wrong thing.
    QTest::newRow("backslash folder") << "C:\\maps\\car.ori" << "C:\\maps\\car_patched.mod";
    QTest::newRow("mixed separators") << "C:/maps\\car.ori" << "C:\\maps\\car_patched.mod";
#endif
}

void WindowTest::output_path_rule() {
    QFETCH(QString, target);
    QFETCH(QString, expected);
    // The table is written with forward slashes throughout, so the expected path is converted here
    // to the form the function returns on the system at hand.
    QCOMPARE(patched_output_path(target), QDir::toNativeSeparators(expected));
}

void WindowTest::layout_matches_the_design() {
    Harness h;
    OriTransferApp& w = *h.window;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));

    QCOMPARE(w.windowTitle(), QStringLiteral("www.quorvel.com \u2014 TRAMVEX ORI Change Transfer"));
    QCOMPARE(w.size(), QSize(600, 600));
    // Qt's largest widget size, the value a widget has when no maximum was set, so the window may
    // be enlarged; the resize at the end makes use of that.
    QCOMPARE(w.maximumSize(), QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));

    // Looked up without a name, so this takes whichever label Qt finds first. The text compared
    // next shows that it is the title and not the line of chosen names.
    auto* title = w.findChild<QLabel*>();
    QVERIFY(title != nullptr);
    QCOMPARE(title->text(), QStringLiteral("TRAMVEX ORI Transfer Tool"));
    QCOMPARE(title->font().family(), QStringLiteral("Segoe UI"));
    QCOMPARE(title->font().pixelSize(), 28);
    QVERIFY(title->font().bold());

    auto* frame = w.findChild<QFrame*>(QStringLiteral("selectionFrame"));
    QVERIFY(frame != nullptr);
    QWidget* central = w.centralWidget();
    // Positions are mapped into the central widget, because the pick buttons sit inside the frame
    // while the title and the transfer button do not; their own y() values would be on different
    // scales.
    const auto top = [&](QWidget* x) { return x->mapTo(central, QPoint(0, 0)).y(); };
    const auto bottom = [&](QWidget* x) { return top(x) + x->height(); };
    // Returns twice the centre, x * 2 + width. For the frame, 300 wide at x = 150 in a window 600
    // wide, that is 300 + 300 = 600, the full width; for the transfer button, 280 wide at x = 160,
    // it is 320 + 280 = 600 again.
    const auto centre_x = [&](QWidget* x) { return x->mapTo(central, QPoint(0, 0)).x() * 2 + x->width(); };

    const QString names[] = {"Select MOD File", "Select ORI (paired)", "Select TARGET ORI"};
    std::vector<QPushButton*> picks;
    for (const QString& n : names) {
        QPushButton* b = h.button(n);
        QVERIFY2(b != nullptr, qPrintable(n));
        QCOMPARE(b->parentWidget(), frame);
        QCOMPARE(b->size(), QSize(300, 55));
        // Equal minimum and maximum mean a fixed size, so the button does not stretch when the
        // window does.
        QCOMPARE(b->minimumSize(), b->maximumSize());
        picks.push_back(b);
    }
    QPushButton* go = h.button(QStringLiteral("\U0001F504 Transfer Changes"));
    QVERIFY(go != nullptr);
    QVERIFY(go->parentWidget() != frame);
    QCOMPARE(go->size(), QSize(280, 60));
    QCOMPARE(go->font().pixelSize(), 20);
    QVERIFY(go->font().bold());
    QCOMPARE(go->font().family(), QStringLiteral("Segoe UI"));

    // Top to bottom, with the paddings of neighbours added together.
    QCOMPARE(top(title), 30);
    QCOMPARE(top(frame) - bottom(title), 45);
    // From the top of the frame down this adds up to 12 + 55 + 24 + 55 + 24 + 55 + 12 = 237
    // pixels. The buttons are as wide as the frame, so there is no padding at the sides.
    QCOMPARE(top(picks[0]) - top(frame), 12);
    QCOMPARE(top(picks[1]) - bottom(picks[0]), 24);
    QCOMPARE(top(picks[2]) - bottom(picks[1]), 24);
    QCOMPARE(bottom(frame) - bottom(picks[2]), 12);
    QCOMPARE(top(go) - bottom(frame), 45);
    QCOMPARE(frame->width(), 300);

    // Each centred across the width (doubled coordinates avoid rounding).
    for (QWidget* x : std::initializer_list<QWidget*>{title, frame, go}) QCOMPARE(centre_x(x), central->width());
    w.resize(900, 700);
    // The layout moves its widgets as events arrive after the resize, so the comparison is
    // repeated until it holds or times out.
    QTRY_COMPARE(centre_x(go), central->width());
}

void WindowTest::transfer_needs_all_three_files_data() {
    QTest::addColumn<QStringList>("chosen");
    QTest::newRow("none") << QStringList{};
    QTest::newRow("mod only") << QStringList{"Select MOD File"};
    QTest::newRow("ori and target") << QStringList{"Select ORI (paired)", "Select TARGET ORI"};
    QTest::newRow("mod and target") << QStringList{"Select MOD File", "Select TARGET ORI"};
}

// The chosen path names no file the test has made, so the one expected box also shows that an
// incomplete choice is noticed before anything is read: a read error would come as a different
// box, and the engine is not called.
void WindowTest::transfer_needs_all_three_files() {
    QFETCH(QStringList, chosen);
    Harness h;
    for (const QString& b : chosen) h.choose(b, "/tmp/some/file.bin");
    h.dialogs->shown.clear();
    h.transfer();
    QCOMPARE(h.dialogs->shown, (std::vector<Shown>{{"error", "Error", "Select all three files."}}));
    QVERIFY(h.calls->empty());
}

void WindowTest::button_tooltips_show_paths_as_text_data() {
    QTest::addColumn<QString>("path");
    QTest::newRow("a plain name") << "/home/tuner/maps/car v2.mod";
    QTest::newRow("<b> in a name") << "/home/tuner/maps/car<b>v2</b>.mod";
    QTest::newRow("<p> in a folder") << "/home/tuner/<p>/car.mod";
    QTest::newRow("& and %1") << "/home/tuner/A&B %1/car.mod";
    QTest::newRow("an entity") << "/home/tuner/<i>&amp;</i>.mod";
}

// The full path on a picker's button, as its tooltip shows it: the tooltip reads text that
// looks like markup as markup, and a name is only text.
void WindowTest::button_tooltips_show_paths_as_text() {
    QFETCH(QString, path);
    Harness h;
    h.choose("Select MOD File", path);
    const QString tip = h.button("Select MOD File")->toolTip();
    QString shown = tip;
    if (Qt::mightBeRichText(tip)) {
        QTextDocument doc;
        doc.setHtml(tip);
        shown = doc.toPlainText();
    }
    QCOMPARE(shown, native(path));
}

// The paths are made up and no file is written for them. Choosing takes and confirms a path
// without looking whether the file can be read; that is left to the transfer. The confirmations
// hold the bare name, while the folder can be seen in the tooltips.
void WindowTest::pickers_offer_one_filter_and_confirm_the_name_alone() {
    Harness h;
    h.choose("Select MOD File", "/home/tuner/maps/car v2.mod");
    h.choose("Select ORI (paired)", "/home/tuner/maps/car.ori");
    h.choose("Select TARGET ORI", "/home/tuner/other/car");
    QCOMPARE(h.dialogs->filters, (QStringList{"MOD files (*.mod)", "ORI files (*.ori)", "All files (*)"}));
    QCOMPARE(h.dialogs->shown, (std::vector<Shown>{{"info", "MOD Selected", "car v2.mod"},
                                                   {"info", "ORI Selected", "car.ori"},
                                                   {"info", "TARGET Selected", "car"}}));
    // The names in a line under the transfer button, each full path on its button.
    QCOMPARE(h.choices(), QStringLiteral("MOD: car v2.mod \u00B7 ORI: car.ori \u00B7 TARGET: car"));
    QCOMPARE(h.button("Select MOD File")->toolTip(), native("/home/tuner/maps/car v2.mod"));
    QCOMPARE(h.button("Select TARGET ORI")->toolTip(), native("/home/tuner/other/car"));
}

void WindowTest::cancelled_dialog_keeps_the_earlier_choice() {
    QTemporaryDir tmp;
    const QDir dir(tmp.path());
    const QString mod = write(dir, "car.mod", pattern(64));
    Harness h;
    h.choose("Select MOD File", mod);
    h.dialogs->shown.clear();
    // A cancelled dialog must bring no confirmation, and the path chosen before must survive it.
    // The second half shows that: the first path of the engine's one call is still the earlier
    // MOD.
    h.choose("Select MOD File", QString());  // cancelled
    QVERIFY(h.dialogs->shown.empty());
    h.choose("Select ORI (paired)", write(dir, "car.ori", pattern(64)));
    h.choose("Select TARGET ORI", write(dir, "other.ori", pattern(64)));
    h.transfer();
    QCOMPARE(h.calls->size(), std::size_t{1});
    QCOMPARE(h.calls->front()[0], fs::path(mod.toStdU16String()));
}

void WindowTest::transfer_outcomes_show_their_boxes_and_write_the_file() {
    const QByteArray ori = pattern(64);
    const QByteArray mod = with(ori, {{3, 'X'}, {60, 'Y'}});
    const QByteArray big_ori = pattern(128, 2);
    const QByteArray big_mod = with(big_ori, {{70, 'Z'}});
    const QString smaller = "MOD/ORI are smaller than TARGET.\n\nChanges will be applied to the END of TARGET\n"
                            "at offset 0x000040.\n\nContinue?";
    const QString larger = "MOD/ORI are larger than TARGET.\n\nTARGET is assumed to be the END segment\n"
                           "starting at 0x000040.\n\nContinue?";
    const struct Row {
        const char* name;
        QByteArray mod, ori, target;
        std::deque<bool> answers;
        std::vector<Shown> before_complete;  // boxes expected before "Complete", or all of them if no output
        bool written;
        int count;
        QByteArray output;
        QStringList written_ranges = {};
        QString target_was = target_equalled;
    } rows[] = {
        {"same size", mod, ori, with(ori, {{10, 'q'}}), {}, {}, true, 2, with(ori, {{10, 'q'}, {3, 'X'}, {60, 'Y'}}),
         {"0x000003 \u2192 0x000003, 1 byte", "0x00003C \u2192 0x00003C, 1 byte"},
         "TARGET differed from ORI at 1 other byte in 1 range (first at 0x00000A); those bytes were kept as TARGET "
         "had them.\n"},
        {"mod equal to ori copies target", ori, ori, pattern(64, 5), {}, {}, true, 0, pattern(64, 5), {},
         "TARGET differed from ORI at 64 other bytes in 1 range (first at 0x000000); those bytes were kept as TARGET "
         "had them.\n"},
        {"pair at the end of a target twice its size", mod, ori, pattern(64, 9) + ori, {true},
         {{"question", "Size notice", smaller}}, true, 2, pattern(64, 9) + mod,
         {"0x000003 \u2192 0x000043, 1 byte", "0x00003C \u2192 0x00007C, 1 byte"},
         "TARGET equalled ORI apart from the changed places. Compared where ORI lies in TARGET: 0x000040 to "
         "0x00007F.\n"},
        {"target as the end of a pair twice its size", big_mod, big_ori, big_ori.right(64), {true},
         {{"question", "Size notice", larger}}, true, 1, big_mod.right(64), {"0x000046 \u2192 0x000006, 1 byte"},
         "Where ORI lies in TARGET, TARGET equalled ORI apart from the changed places; 64 bytes of ORI lie outside "
         "TARGET and were not compared.\n"},
        {"declined question", mod, ori, pattern(64, 9) + ori, {false}, {{"question", "Size notice", smaller}}, false, 0,
         {}},
        {"pair of two sizes", mod, pattern(65), ori, {},
         {{"error", "Size mismatch", "MOD and ORI are not the same size.\n\nMOD: 64 bytes\nORI: 65 bytes"}, mismatch},
         false, 0, {}},
        {"unsupported sizes", mod, ori, pattern(96, 3), {},
         {{"error", "Unsupported sizes", "Unsupported size combination:\n\nMOD: 64 bytes\nORI: 64 bytes\nTARGET: 96 bytes"},
          {"error", mismatch.title, mismatch.text,
           "Changed ranges not placed in TARGET (MOD/ORI address, length, why):\n"
           "0x000003, 1 byte, too near the start or end of ORI for a context\n"
           "0x00003C, 1 byte, too near the start or end of ORI for a context\n"}},
         false, 0, {}},
        // ORI is the start of TARGET: the same box offers the transfer there; OK declines it.
        {"unsupported sizes, ORI found in TARGET", mod, ori, ori + pattern(32, 3), {},
         {{"error", "Unsupported sizes", "Unsupported size combination:\n\nMOD: 64 bytes\nORI: 64 bytes\nTARGET: 96 bytes"},
          {"error", mismatch.title, mismatch.text,
           "TARGET holds the ORI data at the same addresses: all 2 changes verified there.\n",
           "Transfer at Found Places"}},
         false, 0, {}},
        {"target without the ori byte", mod, ori, with(ori, {{60, 'n'}}), {},
         {{"error", mismatch.title, mismatch.text,
           "Of 2 changed positions, TARGET holds the ORI byte at 1, already the MOD byte at 0, another byte at 1.\n"
           "\nAcross MOD/ORI, start to end:\n"
           "...+........................................................X...\n"
           "X another byte   M already MOD   + holds the ORI byte   . no change\n"
           "\nMOD/ORI address \u2192 TARGET address, length, what TARGET holds:\n"
           "0x00003C \u2192 0x00003C, 1 byte, other bytes\n"
           "\nChanged ranges not placed in TARGET (MOD/ORI address, length, why):\n"
           "0x000003, 1 byte, too near the start or end of ORI for a context\n"
           "0x00003C, 1 byte, too near the start or end of ORI for a context\n"}},
         false, 0, {}},
    };
    for (const Row& row : rows) {
        QTemporaryDir tmp;
        const QDir dir(tmp.path());
        Harness h;
        h.choose_all(write(dir, "car.mod", row.mod), write(dir, "car.ori", row.ori),
                     write(dir, "other.bin", row.target));
        h.dialogs->answers = row.answers;
        h.transfer();

        const QString out = native(dir.filePath("other_patched.mod"));
        std::vector<Shown> expected = row.before_complete;
        if (row.written) expected.push_back(complete(row.count, out, row.written_ranges, row.target_was));
        if (h.dialogs->shown != expected) {
            for (const Shown& b : h.dialogs->shown) qWarning() << b.kind << b.title << b.text << b.details << b.offer;
        }
        QVERIFY2(h.dialogs->shown == expected, row.name);
        QVERIFY2(QFile::exists(out) == row.written, row.name);
        if (row.written) QVERIFY2(read(out) == row.output, row.name);
        QVERIFY2(read(dir.filePath("other.bin")) == row.target, row.name);
        // Busy while working, the ordinary cursor for every box and afterwards.
        QVERIFY2(*h.engine_runs_without_busy_cursor == 0, row.name);
        QVERIFY2(h.dialogs->boxes_under_busy_cursor == 0, row.name);
        // The engine works off the window's thread; its boxes and the window's are shown on it.
        QVERIFY2(*h.engine_runs_on_window_thread == 0, row.name);
        QVERIFY2(h.dialogs->boxes_off_the_window_thread == 0, row.name);
        QVERIFY2(QApplication::overrideCursor() == nullptr, row.name);
    }
}

void WindowTest::second_press_transfers_again_and_overwrites() {
    QTemporaryDir tmp;
    const QDir dir(tmp.path());
    const QByteArray ori = pattern(64);
    Harness h;
    const QString mod = write(dir, "car.mod", with(ori, {{1, 'a'}}));
    h.choose_all(mod, write(dir, "car.ori", ori), write(dir, "car.bin", ori));
    h.transfer();
    const QString out = native(dir.filePath("car_patched.mod"));
    QCOMPARE(read(out), with(ori, {{1, 'a'}}));

    // Same name, new content. The second output can only be right if the files are read again on
    // each press. Its two edits touch, so the box counts 2 changes while the details list a single
    // range of 2 bytes.
    write(dir, "car.mod", with(ori, {{1, 'b'}, {2, 'c'}}));
    h.transfer();
    QCOMPARE(read(out), with(ori, {{1, 'b'}, {2, 'c'}}));
    QCOMPARE(h.dialogs->shown, (std::vector<Shown>{complete(1, out, {"0x000001 \u2192 0x000001, 1 byte"}),
                                                   complete(2, out, {"0x000001 \u2192 0x000001, 2 bytes"})}));
    QCOMPARE(h.calls->size(), std::size_t{2});
    // The names were chosen once, and both runs were given the same three paths.
    QCOMPARE((*h.calls)[0], (*h.calls)[1]);
}

// The row texts steer the test. It compares some of them whole and looks at the beginning or the
// end of others, so a reworded row could silently set nothing up.
void WindowTest::output_that_is_an_input_is_refused_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("mod from an earlier run") << "mod named like the output";
#ifndef Q_OS_WIN  // symbolic links need special rights on Windows
    QTest::newRow("output name links to ori") << "symlink to ori";
#endif
    QTest::newRow("output name is a hard link to target") << "hard link to target";
    // Made after the window's own check, while the work runs: the save's last check refuses.
#ifndef Q_OS_WIN
    QTest::newRow("output name linked to mod during the run") << "symlink to mod, during the run";
#endif
    QTest::newRow("output name a hard link to target during the run") << "hard link to target, during the run";
}

void WindowTest::output_that_is_an_input_is_refused() {
    QFETCH(QString, how);
    QTemporaryDir tmp;
    const QDir dir(tmp.path());
    QVERIFY(dir.mkdir("work"));
    const QByteArray ori = pattern(64);
    const QByteArray mod = with(ori, {{5, 'm'}});
    // TARGET is car.ori in the top folder, so this is where the output would go. MOD and ORI are
    // in "work", which leaves the name free until a row puts one of the inputs or a link there.
    const QString out = native(dir.filePath("car_patched.mod"));

    QString mod_path = write(dir, "work/tuned.mod", mod);
    const QString ori_path = write(dir, "work/stock.ori", ori);
    const QString target_path = write(dir, "car.ori", ori);
    if (how == "mod named like the output") mod_path = write(dir, "car_patched.mod", mod);
    const auto fs_path = [](const QString& p) { return fs::path(p.toStdU16String()); };
    if (how == "symlink to ori") fs::create_symlink(fs_path(ori_path), fs_path(out));
    if (how == "hard link to target") fs::create_hard_link(fs_path(target_path), fs_path(out));

    Harness h;
    const bool during_run = how.endsWith(QStringLiteral("during the run"));
    if (during_run) {
        *h.slow = [&](ori::MessageBoxes&) {
            if (how.startsWith(QStringLiteral("symlink"))) fs::create_symlink(fs_path(mod_path), fs_path(out));
            if (how.startsWith(QStringLiteral("hard link"))) fs::create_hard_link(fs_path(target_path), fs_path(out));
            return true;
        };
    }
    h.choose_all(mod_path, ori_path, target_path);
    h.transfer();
    QCOMPARE(h.dialogs->shown.size(), std::size_t{1});
    QCOMPARE(h.dialogs->shown[0].title, QStringLiteral("Output is an input"));
    QVERIFY(h.dialogs->shown[0].text.contains(out));
    // Tells the two refusals apart, as the box has the same title in both: a link that was there
    // from the start is noticed before the engine is called, one made during the run only after
    // it.
    QCOMPARE(h.calls->size(), std::size_t{during_run ? 1u : 0u});
    // Writing through a link would change the input behind it, so the bytes of all three inputs
    // are compared and not merely the box.
    QCOMPARE(read(mod_path), mod);
    QCOMPARE(read(ori_path), ori);
    QCOMPARE(read(target_path), ori);
}

void WindowTest::read_failure_is_reported_and_window_stays_usable() {
    QTemporaryDir tmp;
    const QDir dir(tmp.path());
    const QByteArray ori = pattern(64);
    Harness h;
    const QString target = write(dir, "car.ori", ori);
    h.choose_all(write(dir, "car.mod", with(ori, {{0, 'x'}})), write(dir, "stock.ori", ori), target);
    // Removed after it was chosen, so the choice itself went well and the failure comes up during
    // the transfer. Exactly one box is expected: no mismatch or completion may follow a file that
    // could not be read.
    QVERIFY(QFile::remove(target));

    h.transfer();
    QCOMPARE(h.dialogs->shown.size(), std::size_t{1});
    QCOMPARE(h.dialogs->shown[0].title, QStringLiteral("File error"));
    QVERIFY(h.dialogs->shown[0].text.contains(target));
    QVERIFY(h.dialogs->shown[0].text.contains("No such file"));
    QVERIFY(!QFile::exists(dir.filePath("car_patched.mod")));
    QCOMPARE(h.dialogs->boxes_under_busy_cursor, 0);

    // The same three choices still stand: restore the file and press again.
    write(dir, "car.ori", ori);
    h.dialogs->shown.clear();
    h.transfer();
    QCOMPARE(h.dialogs->shown, (std::vector<Shown>{complete(1, native(dir.filePath("car_patched.mod")),
                                                            {"0x000000 \u2192 0x000000, 1 byte"})}));
    QCOMPARE(h.calls->size(), std::size_t{2});
    QCOMPARE((*h.calls)[0], (*h.calls)[1]);
}

void WindowTest::write_failure_is_reported_and_nothing_complete() {
    QTemporaryDir tmp;
    const QDir dir(tmp.path());
    const QByteArray ori = pattern(64);
    Harness h;
    h.choose_all(write(dir, "car.mod", with(ori, {{0, 'x'}})), write(dir, "stock.ori", ori),
                 write(dir, "car.ori", ori));
    const QString out = native(dir.filePath("car_patched.mod"));
    // A folder cannot be replaced by a file of the same name, so the save fails at this output
    // while the analysis before it succeeds.
    QVERIFY(dir.mkdir("car_patched.mod"));  // the output name is taken by a folder

    h.transfer();
    QCOMPARE(h.dialogs->shown.size(), std::size_t{1});
    QCOMPARE(h.dialogs->shown[0].title, QStringLiteral("File error"));
    QVERIFY(h.dialogs->shown[0].text.startsWith("Cannot write \"" + out + "\""));
    // Counts files, hidden ones included, and no folders: the three inputs. A leftover temporary
    // would make it four, even under a name starting with a dot.
    QCOMPARE(dir.entryList(QDir::Files | QDir::Hidden).size(), 3);  // no temporary left behind
    QCOMPARE(h.dialogs->boxes_under_busy_cursor, 0);

    // With the name free again the same window must save without new choices, which shows that the
    // failure left no state behind that blocks a second press.
    QVERIFY(dir.rmdir("car_patched.mod"));
    h.dialogs->shown.clear();
    h.transfer();
    QCOMPARE(h.dialogs->shown, (std::vector<Shown>{complete(1, out, {"0x000000 \u2192 0x000000, 1 byte"})}));
    QCOMPARE(read(out), with(ori, {{0, 'x'}}));
}

// No scripted dialogs here: Qt's file dialog and message boxes run for real, each answered by a
// ModalScript step. The MOD change is at 63 (0x3F) and TARGET is twice the pair's size, so the
// expected place is 64 + 63 = 127 (0x7F).
void WindowTest::real_dialogs_drive_a_whole_transfer() {
    QTemporaryDir tmp;
    const QDir dir(tmp.path());
    const QByteArray ori = pattern(64);
    const QByteArray mod = with(ori, {{63, 'e'}});
    const QString mod_path = write(dir, "car.mod", mod);
    write(dir, "SPARE.ORI", ori);
    const QString ori_path = write(dir, "car.ori", ori);
    const QString target_path = write(dir, "car", pattern(64, 4) + ori);  // no extension, twice the size

    OriTransferApp w;  // Qt's real file dialog and message boxes
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));

    // Makes a step for one file dialog. The inner function copies what it needs, because it runs
    // later from the script's timer, when the arguments of this call are gone.
    const auto pick_file = [&](const QString& filter, const QString& path, const QStringList& listed) {
        return [=](QWidget* modal) {
            auto* dialog = qobject_cast<QFileDialog*>(modal);
            QVERIFY(dialog != nullptr);
            QCOMPARE(dialog->nameFilters(), QStringList{filter});
            dialog->setDirectory(dir.path());
            // Waits until the dialog has read the folder. The list must equal the expected names
            // exactly, so it shows both that matching files are there and that the filter hides
            // the others.
            QTRY_COMPARE(listed_names(dialog, dir.path()), listed);
            // Typed into the name field, as a user would (selectFile() leaves a focused field alone).
            auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            QVERIFY(name != nullptr);
            name->setText(QFileInfo(path).fileName());
            QCOMPARE(dialog->selectedFiles(), QStringList{path});
            // accept() is protected in QFileDialog, so it is called by name through the
            // meta-object. Queued, it runs after the step has returned and not in the middle of
            // it.
            QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
        };
    };
    // Makes a step that compares a message box in full and then presses the given standard button,
    // which ends the box and lets the transfer go on.
    const auto box = [](const QString& title, const QString& text, QMessageBox::StandardButton press,
                        const QString& details = QString()) {
        return [=](QWidget* modal) {
            auto* b = qobject_cast<QMessageBox*>(modal);
            QVERIFY(b != nullptr);
            QCOMPARE(b->windowTitle(), title);
            QCOMPARE(b->text(), text);
            QCOMPARE(b->detailedText(), details);
            QCOMPARE(b->textFormat(), Qt::PlainText);  // a file name is never taken for markup
            b->button(press)->click();
        };
    };
    const auto click = [&](const QString& text) {
        for (auto* b : w.findChildren<QPushButton*>())
            if (b->text() == text) b->click();
    };

    {
        // The script has to exist before the click, as the click does not return until the dialogs
        // it opens are closed. Two steps are needed per picker: the file dialog, then the
        // confirmation of its name.
        ModalScript script({pick_file("MOD files (*.mod)", mod_path, {"car.mod"}),
                            box("MOD Selected", "car.mod", QMessageBox::Ok)});
        click("Select MOD File");
        QVERIFY(script.finished());
    }
    {
        // Upper-case names match too.
        ModalScript script({pick_file("ORI files (*.ori)", ori_path, {"SPARE.ORI", "car.ori"}),
                            box("ORI Selected", "car.ori", QMessageBox::Ok)});
        click("Select ORI (paired)");
        QVERIFY(script.finished());
    }
    {
        // "All files" lists names without a dot.
        ModalScript script({pick_file("All files (*)", target_path, {"SPARE.ORI", "car", "car.mod", "car.ori"}),
                            box("TARGET Selected", "car", QMessageBox::Ok)});
        click("Select TARGET ORI");
        QVERIFY(script.finished());
    }
    const QString out = native(dir.filePath("car_patched.mod"));
    {
        ModalScript script({box("Size notice",
                                "MOD/ORI are smaller than TARGET.\n\nChanges will be applied to the END of TARGET\n"
                                "at offset 0x000040.\n\nContinue?",
                                QMessageBox::Yes),
                            box("Complete", "Applied 1 changes.\n\nSaved as:\n" + out, QMessageBox::Ok,
                                "Written (MOD/ORI address \u2192 TARGET address, length):\n"
                                "0x00003F \u2192 0x00007F, 1 byte\n"
                                "\nTARGET equalled ORI apart from the changed places. Compared where ORI lies in "
                                "TARGET: 0x000040 to 0x00007F.\n")});
        click(QStringLiteral("\U0001F504 Transfer Changes"));
        QVERIFY(script.finished());
    }
    // The first half of TARGET comes through untouched and the second half, where ORI was, is now
    // MOD.
    QCOMPARE(read(out), pattern(64, 4) + mod);
}

void WindowTest::every_save_failure_gets_its_box_data() {
    QTest::addColumn<int>("failure");
    QTest::addColumn<QString>("says");
    // "%1" holds the place of the output path. It lies in a temporary folder that does not exist
    // yet when the table is filled, so the test puts the path in.
    QTest::newRow("file error") << 0 << "Cannot write \"" + QString("%1") + "\": disk on fire";
    QTest::newRow("out of memory") << 1 << "not enough memory";
    QTest::newRow("no random source") << 2 << "random_device could not be read";
    QTest::newRow("not even a std::exception") << 3 << "an unexpected error occurred";
}

// The injected save throws something different in each row: the program's own file error, two
// standard exceptions and a plain int, which no handler for std::exception would catch. All of
// them must end in one "File error" box that names the output, with the cursor restored.
void WindowTest::every_save_failure_gets_its_box() {
    QFETCH(int, failure);
    QFETCH(QString, says);
    QTemporaryDir tmp;
    const QDir dir(tmp.path());
    const QByteArray ori = pattern(64);
    const QString out = native(dir.filePath("car_patched.mod"));
    // Counts down the failures to come. The first save sees 1, which is above 0, and throws; the
    // next sees 0 and goes on to the real save. It is shared because the lambda cannot change a
    // plain captured copy.
    auto failures = std::make_shared<int>(1);
    Harness h([failure, failures](const fs::path& path, std::span<const std::uint8_t> bytes, ori::Progress& p,
                                  const ori::SaveRules& rules) {
        if ((*failures)-- > 0) {
            switch (failure) {
                case 0: throw ori::FileError(ori::FileError::Operation::write, path, "disk on fire");
                case 1: throw std::bad_alloc();
                case 2: throw std::system_error(std::make_error_code(std::errc::io_error), "random_device could not be read");
                default: throw 42;
            }
        }
        return ori::save_bytes(path, bytes, p, rules);
    });
    h.choose_all(write(dir, "car.mod", with(ori, {{0, 'x'}})), write(dir, "stock.ori", ori),
                 write(dir, "car.ori", ori));
    h.transfer();
    QCOMPARE(h.dialogs->shown.size(), std::size_t{1});
    QCOMPARE(h.dialogs->shown[0].title, QStringLiteral("File error"));
    // replace() changes the string it is called on, so it works on a copy of the table's text.
    QVERIFY2(h.dialogs->shown[0].text.contains(QString(says).replace("%1", out)), qPrintable(h.dialogs->shown[0].text));
    QVERIFY(h.dialogs->shown[0].text.contains(out));
    QVERIFY(!QFile::exists(out));
    QCOMPARE(QApplication::overrideCursor(), nullptr);

    // The window is still there with its choices: the next press saves.
    h.dialogs->shown.clear();
    h.transfer();
    QCOMPARE(h.dialogs->shown, (std::vector<Shown>{complete(1, out, {"0x000000 \u2192 0x000000, 1 byte"})}));
}

#ifdef Q_OS_UNIX
void WindowTest::file_size_limit_ends_in_a_box_not_the_program() {
    // The test process keeps SIGXFSZ's default action, as the program does: going past
    // the limit would end this very process.
    QTemporaryDir tmp;
    const QDir dir(tmp.path());
    // 1 MiB, about ten times the limit of 100 KiB set below. The inputs are written before the
    // limit applies, so the output is the first file to run into it.
    const QByteArray ori = pattern(1 << 20);
    Harness h;
    h.choose_all(write(dir, "car.mod", with(ori, {{5, 'x'}})), write(dir, "stock.ori", ori),
                 write(dir, "car.ori", ori));
    rlimit saved{};
    QCOMPARE(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Only the soft limit is lowered. The hard one stays as it was, so the process may raise the
    // soft limit again without special rights.
    rlimit limited = saved;
    limited.rlim_cur = 100 * 1024;
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &limited), 0);
    h.transfer();
    // The limit holds for the whole process, so it is lifted before the first check on the result:
    // a check that failed earlier would return and leave the later tests unable to write larger
    // files.
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &saved), 0);

    QCOMPARE(h.dialogs->shown.size(), std::size_t{1});
    QCOMPARE(h.dialogs->shown[0].title, QStringLiteral("File error"));
    QVERIFY2(h.dialogs->shown[0].text.contains("file-size limit"), qPrintable(h.dialogs->shown[0].text));
    QCOMPARE(dir.entryList(QDir::Files | QDir::Hidden).size(), 3);  // no output, no temporary

    h.dialogs->shown.clear();
    h.transfer();
    QCOMPARE(h.dialogs->shown.size(), std::size_t{1});
    QCOMPARE(h.dialogs->shown[0].title, QStringLiteral("Complete"));
}

void WindowTest::icon_that_is_not_a_regular_file_is_ignored_data() {
    QTest::addColumn<QString>("kind");
    QTest::newRow("named pipe") << "pipe";
    QTest::newRow("folder") << "folder";
    QTest::newRow("not an image") << "text";
}

// Puts something unusable under the icon's name in a temporary folder and makes that the working
// folder before the window is built. Opening a pipe to read blocks until somebody opens it to
// write, so a window that simply opened whatever has that name would hang at start.
void WindowTest::icon_that_is_not_a_regular_file_is_ignored() {
    QFETCH(QString, kind);
    QTemporaryDir tmp;
    const QByteArray icon = QDir(tmp.path()).filePath("quorvel_icon.ico").toLocal8Bit();
    if (kind == "pipe") QCOMPARE(mkfifo(icon.constData(), 0600), 0);
    if (kind == "folder") QVERIFY(QDir(tmp.path()).mkdir("quorvel_icon.ico"));
    if (kind == "text") write(QDir(tmp.path()), "quorvel_icon.ico", "not an icon");
    const QString before = QDir::currentPath();
    QVERIFY(QDir::setCurrent(tmp.path()));

    // Should start-up block on the pipe, a writer comes after a while to free it,
    // and the test fails instead of hanging.
    std::atomic<bool> started{false};
    std::atomic<bool> had_to_free{false};
    std::thread watchdog([&] {
        // Waits up to 100 times 50 ms, about 5 seconds, and stops early once the window is built.
        // It runs for the other two kinds as well, where it has nothing to free.
        for (int i = 0; i < 100 && !started; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (started) return;
        had_to_free = true;
        // Without O_NONBLOCK this open would itself wait for a reader. With it, the call fails at
        // once when nobody has the pipe open for reading; when somebody waits there, opening and
        // closing lets that reader go on and find the end of the data.
        const int fd = ::open(icon.constData(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
    });
    {
        OriTransferApp w;
        started = true;
        // Joined before the first check that could return from the function, because destroying a
        // thread that has not been joined ends the program.
        watchdog.join();
        // Set back before the checks that follow, so that a failure does not leave the later tests
        // in a folder about to be deleted.
        QVERIFY(QDir::setCurrent(before));
        QVERIFY(!had_to_free);
        QCOMPARE(w.windowTitle(), QStringLiteral("www.quorvel.com \u2014 TRAMVEX ORI Change Transfer"));
    }
}
#endif

namespace {

// Repeatable noise from a xorshift generator: the same seed gives the same bytes on each run. The
// state must not start at zero, where it would stay, and the seeds used here do not lead there.
// Unlike pattern(), it does not repeat after 256 bytes, so a stretch of ORI is not found at a
// second place by accident.
QByteArray noise(int n, quint32 seed) {
    QByteArray b(n, '\0');
    quint32 x = seed * 2654435761u + 1;
    for (char& c : b) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = static_cast<char>(x >> 24);
    }
    return b;
}

// Another read of the stock image: TARGET holds ORI 0x100 bytes further on, between other bytes.
struct FoundPlaces {
    // The members are built from one another in the order written, so `ori` has to stay first. Its
    // 0x2000 bytes are the 8192 of the expected size text, and TARGET has 0x100 + 0x2000 + 0x80 =
    // 0x2180, or 8576.
    QByteArray ori = noise(0x2000, 1);
    QByteArray mod = with(ori, {{0x800, 'M'}, {0x1000, 'N'}});
    QByteArray target = noise(0x100, 2) + ori + noise(0x80, 3);
    // The two edits of `mod` moved by the 0x100 bytes in front: 0x800 becomes 0x900 and 0x1000
    // becomes 0x1100. ORI therefore ends in TARGET at 0x100 + 0x2000 - 1 = 0x20FF, the last
    // address in the details.
    QByteArray output = with(target, {{0x900, 'M'}, {0x1100, 'N'}});
    QString details =
        "Written at the places found (MOD/ORI address \u2192 TARGET address, length, how far it moved):\n"
        "0x000800 \u2192 0x000900, 1 byte, moved 0x000100 bytes further on\n"
        "0x001000 \u2192 0x001100, 1 byte, moved 0x000100 bytes further on\n"
        "\nTARGET equalled ORI apart from the changed places. Compared where ORI lies in TARGET: 0x000100 to "
        "0x0020FF.\n";
    QString summary = "TARGET holds the ORI data 0x000100 bytes further on: all 2 changes verified there.\n";
    QString sizes = "Unsupported size combination:\n\nMOD: 8192 bytes\nORI: 8192 bytes\nTARGET: 8576 bytes";
};

}  // namespace

void WindowTest::found_places_are_offered_beside_ok_data() {
    QTest::addColumn<bool>("taken");
    QTest::newRow("OK writes nothing") << false;
    QTest::newRow("Transfer at Found Places saves the file") << true;
}

void WindowTest::found_places_are_offered_beside_ok() {
    QFETCH(bool, taken);
    const FoundPlaces f;
    QTemporaryDir tmp;
    const QDir dir(tmp.path());
    Harness h;
    h.choose_all(write(dir, "car.mod", f.mod), write(dir, "car.ori", f.ori), write(dir, "other.bin", f.target));
    h.dialogs->offers_taken = {taken};
    h.transfer();
    const QString out = native(dir.filePath("other_patched.mod"));
    std::vector<Shown> expected{{"error", "Unsupported sizes", f.sizes},
                                {"error", mismatch.title, mismatch.text, f.summary, "Transfer at Found Places"}};
    if (taken) expected.push_back({"info", "Complete", "Applied 2 changes.\n\nSaved as:\n" + out, f.details, "Show in Folder"});
    QCOMPARE(h.dialogs->shown, expected);
    QCOMPARE(QFile::exists(out), taken);
    if (taken) QCOMPARE(read(out), f.output);
    QCOMPARE(read(dir.filePath("other.bin")), f.target);
    QCOMPARE(h.dialogs->boxes_under_busy_cursor, 0);

    // Without the ORI data in TARGET the box is the plain one, with no button beside OK.
    h.choose("Select TARGET ORI", write(dir, "stranger.bin", noise(0x2180, 9)));
    h.dialogs->shown.clear();
    h.transfer();
    QCOMPARE(h.dialogs->shown.size(), std::size_t{2});
    QCOMPARE(h.dialogs->shown[1].title, QStringLiteral("Mismatch"));
    QCOMPARE(h.dialogs->shown[1].offer, QString());
    QVERIFY(!QFile::exists(dir.filePath("stranger_patched.mod")));
}

// Qt's real box: OK is the default, and the extra button transfers.
void WindowTest::real_box_transfers_at_found_places() {
    const FoundPlaces f;
    QTemporaryDir tmp;
    const QDir dir(tmp.path());
    auto d = std::make_unique<ScriptedDialogs>();
    ScriptedDialogs* files = d.get();
    // Files chosen by script, every box real.
    class RealBoxes : public QtDialogs {
    public:
        explicit RealBoxes(ScriptedDialogs* chooser) : chooser_(chooser) {}
        QString choose_file(QWidget* parent, const QString& filter, const QString& folder) override {
            return chooser_->choose_file(parent, filter, folder);
        }
        void show_info(QWidget* parent, const QString& title, const QString& text, const Details& details) override {
            if (title.endsWith(QStringLiteral("Selected"))) return;  // the pickers' confirmations
            QtDialogs::show_info(parent, title, text, details);
        }

    private:
        ScriptedDialogs* chooser_;
    };
    OriTransferApp w(std::make_unique<RealBoxes>(files));
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    files->files = {write(dir, "car.mod", f.mod), write(dir, "car.ori", f.ori), write(dir, "other.bin", f.target)};
    const auto click = [&](const QString& text) {
        for (auto* b : w.findChildren<QPushButton*>())
            if (b->text() == text) b->click();
    };
    click("Select MOD File");
    click("Select ORI (paired)");
    click("Select TARGET ORI");
    const QString out = native(dir.filePath("other_patched.mod"));
    ModalScript script({[&](QWidget* modal) {
                            auto* b = qobject_cast<QMessageBox*>(modal);
                            QVERIFY(b != nullptr);
                            QCOMPARE(b->windowTitle(), QStringLiteral("Unsupported sizes"));
                            b->button(QMessageBox::Ok)->click();
                        },
                        [&](QWidget* modal) {
                            auto* b = qobject_cast<QMessageBox*>(modal);
                            QVERIFY(b != nullptr);
                            QCOMPARE(b->windowTitle(), QStringLiteral("Mismatch"));
                            QCOMPARE(b->text(), mismatch.text);
                            QCOMPARE(b->detailedText(), f.summary);
                            QCOMPARE(b->defaultButton(), b->button(QMessageBox::Ok));
                            QAbstractButton* offered = nullptr;
                            for (QAbstractButton* x : b->buttons())
                                if (x->text() == QStringLiteral("Transfer at Found Places")) offered = x;
                            QVERIFY(offered != nullptr);
                            offered->click();
                        },
                        [&](QWidget* modal) {
                            auto* b = qobject_cast<QMessageBox*>(modal);
                            QVERIFY(b != nullptr);
                            QCOMPARE(b->windowTitle(), QStringLiteral("Complete"));
                            QCOMPARE(b->text(), "Applied 2 changes.\n\nSaved as:\n" + out);
                            QCOMPARE(b->detailedText(), f.details);
                            b->button(QMessageBox::Ok)->click();
                        }});
    click(QStringLiteral("\U0001F504 Transfer Changes"));
    QVERIFY(script.finished());
    QCOMPARE(read(out), f.output);
}


void WindowTest::long_work_keeps_the_window_answering_data() {
    QTest::addColumn<int>("steps");
    QTest::addColumn<bool>("dialog");
    // 10 steps of 20 ms: done well before the half second, so no dialog; 30 of 50 ms: the dialog.
    QTest::newRow("short") << 10 << false;
    QTest::newRow("long") << 30 << true;
}

// Slows the work and watches the window from a timer meanwhile. transfer() blocks the test, so the
// timer can tick only if the window's event loop keeps turning during the run, and counting its
// ticks measures just that.
void WindowTest::long_work_keeps_the_window_answering() {
    QFETCH(int, steps);
    QFETCH(bool, dialog);
    QTemporaryDir tmp;
    const QDir dir(tmp.path());
    const QByteArray ori = pattern(64);
    Harness h;
    *h.slow = slow_work(steps, std::chrono::milliseconds(dialog ? 50 : 20));
    h.choose_all(write(dir, "car.mod", with(ori, {{5, 'x'}})), write(dir, "stock.ori", ori),
                 write(dir, "car.ori", ori));

    // While the work runs: the event loop turns, the buttons rest, and the dialog shows
    // (or not) with what is being done.
    int ticks = 0, enabled_while_running = 0;
    // Stays at -1 when the dialog was never seen, which is what the short row expects.
    qint64 dialog_after_ms = -1;
    QString label;
    int bar_value = -1;
    QElapsedTimer since;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        ++ticks;
        // Sums over ticks and buttons, so a single button found enabled once during the run is
        // enough to fail the check for zero afterwards.
        for (const char* b : {"Select MOD File", "Select ORI (paired)", "Select TARGET ORI"})
            enabled_while_running += h.button(QString::fromLatin1(b))->isEnabled();
        if (QWidget* d = progress_dialog()) {
            if (dialog_after_ms < 0) dialog_after_ms = since.elapsed();
            // The transfer's own label: the save that follows shows the dialog at once too.
            const QString now = d->findChild<QLabel*>()->text();
            // How far the bar came while it said so: the save after it may show the last label a
            // moment longer, with its bar reset.
            if (label.isEmpty() || now == label) {
                label = now;
                bar_value = std::max(bar_value, d->findChild<QProgressBar*>()->value());
            }
        }
    });
    watch.start(10);
    since.start();
    h.transfer();
    const qint64 took = since.elapsed();
    watch.stop();

    // The timer is due each 10 ms, and a third of the ideal number is enough: a run of 1500 ms
    // must show at least 50 ticks. That leaves room for a slow machine while a blocked window,
    // with next to none, still fails.
    QVERIFY2(ticks >= took / 10 / 3, qPrintable(QStringLiteral("%1 ticks in %2 ms").arg(ticks).arg(took)));
    QCOMPARE(enabled_while_running, 0);
    QVERIFY(h.button("Select MOD File")->isEnabled());
    QVERIFY(h.button(QStringLiteral("\U0001F504 Transfer Changes"))->isEnabled());
    if (dialog) {
        // The dialog is due after half a second; 450 leaves some room for timers that round.
        // `since` starts before the press, so the delay measured is not shorter than the real one.
        QVERIFY2(dialog_after_ms >= 450, qPrintable(QString::number(dialog_after_ms)));
        QCOMPARE(label, QStringLiteral("Comparing\u2026"));
        QVERIFY2(bar_value > 0, qPrintable(QString::number(bar_value)));
    } else {
        QCOMPARE(dialog_after_ms, qint64{-1});
    }
    QVERIFY(progress_dialog() == nullptr);
    // The transfer went on to its end as ever.
    QCOMPARE(h.dialogs->shown.size(), std::size_t{1});
    QCOMPARE(h.dialogs->shown[0].title, QStringLiteral("Complete"));
}

void WindowTest::cancel_leaves_nothing_and_keeps_the_choices_data() {
    QTest::addColumn<bool>("while_saving");
    QTest::addColumn<bool>("earlier_output");
    QTest::newRow("while comparing") << false << false;
    QTest::newRow("while writing") << true << false;
    QTest::newRow("while writing over an earlier output") << true << true;
}

void WindowTest::cancel_leaves_nothing_and_keeps_the_choices() {
    QFETCH(bool, while_saving);
    QFETCH(bool, earlier_output);
    QTemporaryDir tmp;
    const QDir dir(tmp.path());
    // 12 MiB: the save speaks after each 4 MiB, slowed to 250 ms a word.
    const QByteArray ori = pattern(12 << 20);
    const QByteArray mod = with(ori, {{5, 'x'}, {(12 << 20) - 2, 'y'}});
    Harness h(while_saving ? slow_save(std::chrono::milliseconds(250)) : nullptr);
    if (!while_saving) *h.slow = slow_work(100, std::chrono::milliseconds(50));
    h.choose_all(write(dir, "car.mod", mod), write(dir, "stock.ori", ori), write(dir, "car.ori", ori));
    const QByteArray earlier = "an earlier output";
    if (earlier_output) write(dir, "car_patched.mod", earlier);
    const QStringList before = dir.entryList(QDir::Files | QDir::Hidden, QDir::Name);

    QElapsedTimer since_cancel;
    QString label_when_cancelled;
    {
        ModalScript script({[&](QWidget* d) {
            auto* buttons = d->findChild<QDialogButtonBox*>();
            label_when_cancelled = d->findChild<QLabel*>()->text();
            since_cancel.start();
            buttons->button(QDialogButtonBox::Cancel)->click();
        }}, true);
        h.transfer();
        QVERIFY(script.finished());
    }
    QVERIFY2(since_cancel.elapsed() < 1000, qPrintable(QString::number(since_cancel.elapsed())));
    QCOMPARE(label_when_cancelled,
             while_saving ? QStringLiteral("Writing car_patched.mod\u2026") : QStringLiteral("Comparing\u2026"));

    // No box, no output, no temporary; an earlier output as it was.
    QCOMPARE(h.dialogs->shown, std::vector<Shown>{});
    QCOMPARE(dir.entryList(QDir::Files | QDir::Hidden, QDir::Name), before);
    if (earlier_output) QCOMPARE(read(dir.filePath("car_patched.mod")), earlier);

    // Ready at once, with the three choices kept: the next press transfers (its progress
    // dialog left alone).
    *h.slow = nullptr;
    h.transfer();
    QCOMPARE(h.dialogs->shown.size(), std::size_t{1});
    QCOMPARE(h.dialogs->shown[0].title, QStringLiteral("Complete"));
    QCOMPARE(read(dir.filePath("car_patched.mod")), mod);
}

void WindowTest::closing_during_a_transfer_stops_it_first_data() {
    QTest::addColumn<bool>("quit");
    QTest::newRow("window closed") << false;
    QTest::newRow("program told to quit") << true;  // as when the session ends
}

void WindowTest::closing_during_a_transfer_stops_it_first() {
    QFETCH(bool, quit);
    QTemporaryDir tmp;
    const QDir dir(tmp.path());
    const QByteArray ori = pattern(64);
    Harness h;
    *h.slow = slow_work(100, std::chrono::milliseconds(50));
    h.window->show();
    h.choose_all(write(dir, "car.mod", with(ori, {{5, 'x'}})), write(dir, "stock.ori", ori),
                 write(dir, "car.ori", ori));
    bool visible_after_close = false;
    // After 200 ms the run is under way and the half second before the progress dialog has not
    // passed, so the close or quit meets a working window with no dialog in front.
    QTimer::singleShot(200, h.window.get(), [&] {
        if (quit) {
            QCoreApplication::exit(0);
            return;
        }
        h.window->close();
        // close() was called while the work ran, so the window must still be on the screen here;
        // it goes once the work has stopped, which the last line of the test waits for.
        visible_after_close = h.window->isVisible();  // waits for the work
    });
    QElapsedTimer since;
    since.start();
    h.transfer();
    // The slowed work would need about 5 seconds to its end, so returning in under 1.5 shows that
    // it was told to stop.
    QVERIFY2(since.elapsed() < 1500, qPrintable(QString::number(since.elapsed())));
    QCOMPARE(h.dialogs->shown, std::vector<Shown>{});
    QVERIFY(!QFile::exists(dir.filePath("car_patched.mod")));
    if (quit) {
        // A quit holds for every later event loop until the main loop runs again: run it
        // once, so the tests after this one have working loops.
        QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
        QCoreApplication::exec();
        return;
    }
    QVERIFY(visible_after_close);
    QTRY_VERIFY(!h.window->isVisible());  // then closes
}

void WindowTest::dropped_file_is_chosen_as_if_picked() {
    QTemporaryDir tmp;
    const QDir dir(tmp.path());
    const QByteArray ori = pattern(64);
    const QString mod = write(dir, "car v2.mod", with(ori, {{5, 'x'}}));
    const QString stock = write(dir, "stock.ori", ori);
    const QString target = write(dir, "car", ori);
    Harness h;
    // A dash stands for a file not chosen yet, so the line is complete from the start and each
    // drop fills in its own part.
    QCOMPARE(h.choices(), QStringLiteral("MOD: \u2014 \u00B7 ORI: \u2014 \u00B7 TARGET: \u2014"));
    const std::array<std::pair<const char*, QString>, 3> drops{
        {{"Select MOD File", mod}, {"Select ORI (paired)", stock}, {"Select TARGET ORI", target}}};
    for (const auto& [button, file] : drops) {
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(file)});
        const DragOutcome o = drag_and_drop(h.button(QString::fromLatin1(button)), &data);
        // The button lights up while the file hovers and must be dark again after the drop, or it
        // would go on looking like a target.
        QVERIFY2(o.taken && o.lit && o.dropped && !o.lit_after, button);
        QCOMPARE(h.button(QString::fromLatin1(button))->toolTip(), native(file));
    }
    QCOMPARE(h.dialogs->shown, (std::vector<Shown>{{"info", "MOD Selected", "car v2.mod"},
                                                   {"info", "ORI Selected", "stock.ori"},
                                                   {"info", "TARGET Selected", "car"}}));
    QCOMPARE(h.choices(), QStringLiteral("MOD: car v2.mod \u00B7 ORI: stock.ori \u00B7 TARGET: car"));
    QVERIFY(h.dialogs->filters.isEmpty());  // no file dialog was opened

    // The dropped files are the ones transferred.
    h.dialogs->shown.clear();
    h.transfer();
    QCOMPARE(h.calls->size(), std::size_t{1});
    QCOMPARE(h.calls->front()[0], to_fs_path(mod));
    QCOMPARE(h.calls->front()[2], to_fs_path(target));
    QCOMPARE(h.dialogs->shown.size(), std::size_t{1});
    QCOMPARE(h.dialogs->shown[0].title, QStringLiteral("Complete"));
}

void WindowTest::drops_that_are_not_one_local_file_are_refused_data() {
    QTest::addColumn<int>("kind");
    QTest::newRow("two files") << 0;
    QTest::newRow("a folder") << 1;
    QTest::newRow("a web address") << 2;
    QTest::newRow("text") << 3;
    QTest::newRow("a file that is gone") << 4;
}

// Sends one unsuitable load to each of the three buttons. Refusal has to happen as the drag
// enters, with no highlight, and nothing may be chosen, confirmed or changed in the line of names.
void WindowTest::drops_that_are_not_one_local_file_are_refused() {
    QFETCH(int, kind);
    QTemporaryDir tmp;
    const QDir dir(tmp.path());
    const QString a = write(dir, "a.mod", pattern(8)), b = write(dir, "b.mod", pattern(8));
    QMimeData data;
    switch (kind) {
        case 0: data.setUrls({QUrl::fromLocalFile(a), QUrl::fromLocalFile(b)}); break;
        case 1: data.setUrls({QUrl::fromLocalFile(tmp.path())}); break;
        case 2: data.setUrls({QUrl(QStringLiteral("https://example.com/car.mod"))}); break;
        // The text is the path of a file that does exist, so what is turned away is the form of
        // the data and not a bad path.
        case 3: data.setText(a); break;
        default: data.setUrls({QUrl::fromLocalFile(dir.filePath("gone.mod"))}); break;
    }
    Harness h;
    for (const char* button : {"Select MOD File", "Select ORI (paired)", "Select TARGET ORI"}) {
        const DragOutcome o = drag_and_drop(h.button(QString::fromLatin1(button)), &data);
        QVERIFY2(!o.taken && !o.lit && !o.lit_after, button);
        // Even a drop that arrives unannounced is turned away.
        QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(h.button(QString::fromLatin1(button)), &drop);
        // A button takes a dropped file only after the drop event is over. Without letting those
        // events run, the checks after the loop could pass before a wrong choice had shown itself.
        QCoreApplication::processEvents();
        QVERIFY2(!drop.isAccepted(), button);
    }
    QCOMPARE(h.dialogs->shown, std::vector<Shown>{});
    QCOMPARE(h.choices(), QStringLiteral("MOD: \u2014 \u00B7 ORI: \u2014 \u00B7 TARGET: \u2014"));
}

void WindowTest::dialogs_open_in_the_folder_of_their_kind_across_runs() {
    QTemporaryDir tmp;
    const QDir dir(tmp.path());
    for (const char* folder : {"maps", "customer", "other", "old"}) QVERIFY(dir.mkpath(QString::fromLatin1(folder)));
    const auto in = [&](const char* folder, const char* name) {
        return write(QDir(dir.filePath(QString::fromLatin1(folder))), QString::fromLatin1(name), pattern(8));
    };
    const QString mod = in("maps", "car.mod"), ori = in("maps", "car.ori"), target = in("customer", "car.bin"),
                  other = in("other", "car.bin");
    const QString maps = dir.filePath("maps"), customer = dir.filePath("customer"), other_folder = dir.filePath("other");
    const QString mod_button = "Select MOD File", ori_button = "Select ORI (paired)", target_button = "Select TARGET ORI";
    const struct Step {
        int run;              // a new start of the program when it changes
        QString button;
        QString file;         // an empty one cancels the dialog
        bool drop = false;    // dropped on the button: no dialog opens
        QString opened_in = {};  // where the dialog opened; empty for the working folder
    } steps[] = {
        // The first dialog of each kind opens in the working folder.
        {1, mod_button, mod, false, {}},
        // TARGETs live elsewhere: the pair's folder is not TARGET's.
        {1, target_button, target, false, {}},
        // MOD and ORI live together.
        {1, ori_button, ori, false, maps},
        {1, mod_button, {}, false, maps},
        // Choosing TARGET elsewhere, even by a drop, leaves the pair's folder alone.
        {1, target_button, other, true},
        {1, target_button, {}, false, other_folder},
        {1, mod_button, mod, false, maps},
        // The next start opens each kind where it was left.
        {2, ori_button, {}, false, maps},
        {2, target_button, {}, false, other_folder},
    };
    QSettings(QSettings::IniFormat, QSettings::UserScope, "Quorvel", "TRAMVEX ORI Change Transfer").clear();
    std::unique_ptr<Harness> h;
    int run = 0;
    for (const Step& step : steps) {
        const QString what = QString::number(step.run) + ": " + step.button + " " + QFileInfo(step.file).filePath();
        if (step.run != run) {
            h.reset();
            h = std::make_unique<Harness>();
            run = step.run;
        }
        if (step.drop) {
            QMimeData data;
            data.setUrls({QUrl::fromLocalFile(step.file)});
            QVERIFY2(drag_and_drop(h->button(step.button), &data).dropped, qPrintable(what));
            continue;
        }
        const qsizetype opened = h->dialogs->folders.size();
        h->choose(step.button, step.file);
        QCOMPARE(h->dialogs->folders.size(), opened + 1);
        QVERIFY2(h->dialogs->folders.last() == step.opened_in,
                 qPrintable(what + " opened in " + h->dialogs->folders.last()));
    }
    h.reset();
    // In the user's settings, under the maker's name.
    const QString file =
        QSettings(QSettings::IniFormat, QSettings::UserScope, "Quorvel", "TRAMVEX ORI Change Transfer").fileName();
    QVERIFY2(file.contains(QStringLiteral("Quorvel")) && QFile::exists(file), qPrintable(file));
    {
        // A folder that has gone since: the working folder again, for that kind alone.
        QVERIFY(QDir(other_folder).removeRecursively());
        Harness third;
        third.choose(target_button, QString());
        third.choose(mod_button, QString());
        QCOMPARE(third.dialogs->folders, (QStringList{QString(), maps}));
    }
    {
        // Settings of an earlier version, with one folder for all: both kinds start there.
        QSettings old(QSettings::IniFormat, QSettings::UserScope, "Quorvel", "TRAMVEX ORI Change Transfer");
        old.clear();
        old.setValue("last_folder", dir.filePath("old"));
        old.sync();
        Harness fourth;
        fourth.choose(mod_button, QString());
        fourth.choose(target_button, QString());
        QCOMPARE(fourth.dialogs->folders, (QStringList{dir.filePath("old"), dir.filePath("old")}));
    }
}

void WindowTest::enter_presses_the_focused_button_data() {
    QTest::addColumn<QString>("button");
    QTest::addColumn<int>("key");
    QTest::addColumn<QString>("filter");  // the picker's file dialog; empty for the transfer
    const std::pair<const char*, const char*> buttons[] = {{"Select MOD File", "MOD files (*.mod)"},
                                                           {"Select ORI (paired)", "ORI files (*.ori)"},
                                                           {"Select TARGET ORI", "All files (*)"},
                                                           {"\U0001F504 Transfer Changes", ""}};
    // Four buttons with two keys each make eight rows. Return and the keypad's Enter are different
    // key codes in Qt, so each needs a row of its own.
    for (const auto& [button, filter] : buttons) {
        for (const auto& [key, name] : {std::pair{Qt::Key_Return, "Return"}, {Qt::Key_Enter, "keypad Enter"}}) {
            QTest::addRow("%s, %s", button, name) << QString::fromUtf8(button) << static_cast<int>(key)
                                                  << QString::fromLatin1(filter);
        }
    }
}

void WindowTest::enter_presses_the_focused_button() {
    QFETCH(QString, button);
    QFETCH(int, key);
    QFETCH(QString, filter);
    Harness h;
    OriTransferApp& w = *h.window;
    w.show();
    // Keyboard focus goes to a widget of the active window, so setFocus() below would not show in
    // focusWidget() before this holds.
    QVERIFY(QTest::qWaitForWindowActive(&w));
    QPushButton* b = h.button(button);
    QVERIFY(b != nullptr);
    b->setFocus();
    QTRY_COMPARE(QApplication::focusWidget(), b);
    QTest::keyClick(QApplication::focusWidget(), static_cast<Qt::Key>(key));
    // An empty filter marks the transfer button. Nothing was chosen, so its press shows in the
    // error box; a picker's press shows in the filter its dialog asked for, and with no file
    // scripted that dialog counts as cancelled.
    if (filter.isEmpty()) {
        QCOMPARE(h.dialogs->shown, (std::vector<Shown>{{"error", "Error", "Select all three files."}}));
        QVERIFY(h.dialogs->filters.isEmpty());
    } else {
        QCOMPARE(h.dialogs->filters, QStringList{filter});
        QVERIFY(h.dialogs->shown.empty());  // the dialog was cancelled: nothing chosen
    }
}

// Enter held on the transfer button: its repeats reach the progress dialog, whose Cancel
// has the focus, and then the boxes. The transfer goes on to its end, and afterwards the
// keyboard is where it was, so a fresh press runs it again.
void WindowTest::held_enter_neither_cancels_nor_loses_focus() {
    QTemporaryDir tmp;
    const QDir dir(tmp.path());
    const QByteArray ori = pattern(64);
    Harness h;
    *h.slow = slow_work(30, std::chrono::milliseconds(50));
    h.choose_all(write(dir, "car.mod", with(ori, {{5, 'x'}})), write(dir, "stock.ori", ori),
                 write(dir, "car.ori", ori));
    OriTransferApp& w = *h.window;
    w.show();
    QVERIFY(QTest::qWaitForWindowActive(&w));
    QPushButton* go = h.button(QStringLiteral("\U0001F504 Transfer Changes"));
    go->setFocus();
    QTRY_COMPARE(QApplication::focusWidget(), go);

    int repeats_in_dialog = 0;
    QTimer repeat;
    QObject::connect(&repeat, &QTimer::timeout, [&] {
        QWidget* target = QApplication::focusWidget();
        if (target == nullptr) return;
        // Counts the repeats that landed inside the progress dialog. Without that count the test
        // could pass although no repeat ever came near Cancel.
        repeats_in_dialog += progress_dialog() != nullptr && progress_dialog()->isAncestorOf(target);
        // The last argument marks the event as an auto-repeat, as the system does for a key kept
        // down. That is what lets the receiver tell it from a fresh press.
        QKeyEvent held(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"), true);
        QCoreApplication::sendEvent(target, &held);
    });
    repeat.start(30);
    // Does not return before the transfer is over, because the button's slot runs inside the key
    // press; the repeats come from the timer meanwhile.
    QTest::keyClick(go, Qt::Key_Return);
    repeat.stop();

    QVERIFY2(repeats_in_dialog > 0, "the repeats never reached the progress dialog");
    QCOMPARE(h.dialogs->shown.size(), std::size_t{1});
    QCOMPARE(h.dialogs->shown[0].title, QStringLiteral("Complete"));
    QVERIFY(QFileInfo::exists(dir.filePath("car_patched.mod")));
    // The window is active again once its boxes close (offscreen, it is made so here).
    w.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&w));
    QTRY_COMPARE(QApplication::focusWidget(), go);
    *h.slow = nullptr;
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    // Two calls: the first press and the fresh one. A repeat that had started another run would
    // have raised the count.
    QCOMPARE(h.calls->size(), std::size_t{2});
}

void WindowTest::names_line_fits_the_window_data() {
    QTest::addColumn<QStringList>("paths");  // MOD, ORI, TARGET
    QTest::addColumn<QStringList>("shown");  // parts of the line shown as they are
    QTest::addColumn<bool>("cut");           // some name cut in the middle
    const QString folder = QDir::tempPath() + "/maps/";
    // 8 + 188 + 4 = 200 characters before the extension. Both ends are distinct, so the test can
    // tell that the cut was made in the middle and that the extension survived.
    const QString long_name = "VW_Golf_" + QString(188, 'x') + "_ORI";
    QTest::newRow("three 200-character names")
        << QStringList{folder + long_name + ".mod", folder + long_name + ".ori", folder + long_name + ".bin"}
        << QStringList{"MOD: VW_Golf_", "_ORI.mod \u00B7 ORI: VW_Golf_", "_ORI.ori \u00B7 TARGET: VW_Golf_", "_ORI.bin"}
        << true;
    QTest::newRow("one long name, two short")
        << QStringList{folder + long_name + ".mod", folder + "car.ori", folder + "car<b>.bin"}
        << QStringList{"MOD: VW_Golf_", "_ORI.mod \u00B7 ORI: car.ori \u00B7 TARGET: car<b>.bin"} << true;
    // A line break would make two lines; a right-to-left override would turn the labels round.
    QTest::newRow("a line break and a direction mark in names")
        << QStringList{folder + "car\nv2.mod", folder + "\u202Edom.rac", folder + "car"}
        << QStringList{"MOD: car\u240Av2.mod \u00B7 ORI: \u2068\u202Edom.rac\u2069 \u00B7 TARGET: car"} << false;
    QTest::newRow("short names") << QStringList{folder + "car v2.mod", folder + "car.ori", folder + "car"}
                                 << QStringList{"MOD: car v2.mod \u00B7 ORI: car.ori \u00B7 TARGET: car"} << false;
}

// However long the names, the line under the transfer button keeps to one line within the
// window, cut in the middle where it must, with the full paths in its tooltip.
void WindowTest::names_line_fits_the_window() {
    QFETCH(QStringList, paths);
    QFETCH(QStringList, shown);
    QFETCH(bool, cut);
    Harness h;
    OriTransferApp& w = *h.window;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    h.choose_all(paths[0], paths[1], paths[2]);
    QCoreApplication::processEvents();
    auto* line = w.findChild<QLabel*>(QStringLiteral("chosenFiles"));
    QVERIFY(line != nullptr);

    // One line means no line break in the text, a label lower than two lines, a text no wider than
    // the label's inside and a right edge within the window. The width is measured with the
    // label's own font, since a label that is too narrow would simply clip the text.
    const auto fits = [&] {
        const QFontMetrics m(line->font());
        return !line->text().contains('\n') && line->height() < 2 * m.lineSpacing() &&
               m.horizontalAdvance(line->text()) <= line->contentsRect().width() &&
               line->geometry().right() < w.centralWidget()->width();
    };
    QCOMPARE(w.size(), QSize(600, 600));
    QVERIFY2(fits(), qPrintable(line->text()));
    // An ellipsis must be there exactly when the row expects a cut, so short names shortened for
    // no reason fail as well.
    QCOMPARE(line->text().contains(u'\u2026'), cut);
    for (const QString& part : shown) QVERIFY2(line->text().contains(part), qPrintable(line->text()));
    // The tooltip is read as HTML and turned back into plain text. A name such as "car<b>.bin"
    // comes out whole only if its angle brackets were escaped; taken as markup, the "<b>" would
    // vanish.
    QTextDocument tip;
    tip.setHtml(line->toolTip());
    // The full paths, as the line shows names: control characters as pictures, directions set apart.
    QCOMPARE(tip.toPlainText().remove(u'\u2068').remove(u'\u2069').replace(u'\u240A', u'\n'), "MOD: " + native(paths[0]) + "\nORI: " + native(paths[1]) + "\nTARGET: " +
                                    native(paths[2]));

    // Wider, more of a cut name shows; back again, as before; one line throughout.
    const QString at_600 = line->text();
    w.resize(1000, 600);
    QTRY_COMPARE(line->width(), w.centralWidget()->width());
    QVERIFY2(fits(), qPrintable(line->text()));
    // In a wider window a cut name must show more characters, while a line that was whole at 600
    // must stay exactly as long; `cut` is the expected answer in both cases.
    QCOMPARE(line->text().size() > at_600.size(), cut);
    w.resize(600, 600);
    QTRY_COMPARE(line->text(), at_600);
}

void WindowTest::percent_signs_in_names_stay_as_they_are_data() {
    QTest::addColumn<QString>("stem");
    QTest::newRow("%1") << "car%1";
    QTest::newRow("%2%3") << "car%2%3";
    QTest::newRow("%%") << "car%%";
    QTest::newRow("%L1") << "car%L1";
}

// A name may hold what Qt reads as a place for a value ("%1", "%L1") or an escaped percent
// sign ("%%"): wherever the window shows a name or a path, it is text and stays as it is.
void WindowTest::percent_signs_in_names_stay_as_they_are() {
    QFETCH(QString, stem);
    QTemporaryDir tmp;
    const QDir dir(tmp.path());
    const QByteArray ori = pattern(64);
    const QByteArray mod = with(ori, {{5, 'm'}});
    const QString paths[] = {write(dir, stem + ".mod", mod), write(dir, stem + ".ori", ori),
                             write(dir, stem + ".bin", ori)};
    const QString out = native(dir.filePath(stem + "_patched.mod"));
    // A save that fails with a message of its own, after the first that saves.
    auto saves = std::make_shared<int>(0);
    Harness h([saves](const fs::path& path, std::span<const std::uint8_t> bytes, ori::Progress& progress,
                      const ori::SaveRules& rules) {
        if ((*saves)++ > 0) throw std::runtime_error("the disk said no");
        return ori::save_bytes(path, bytes, progress, rules);
    });
    OriTransferApp& w = *h.window;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    h.choose("Select MOD File", paths[0]);
    h.choose("Select ORI (paired)", paths[1]);
    h.choose("Select TARGET ORI", paths[2]);
    QCoreApplication::processEvents();
    QCOMPARE(h.choices(), "MOD: " + stem + ".mod \u00B7 ORI: " + stem + ".ori \u00B7 TARGET: " + stem + ".bin");
    QTextDocument tip;
    tip.setHtml(w.findChild<QLabel*>(QStringLiteral("chosenFiles"))->toolTip());
    QCOMPARE(tip.toPlainText(),
             "MOD: " + native(paths[0]) + "\nORI: " + native(paths[1]) + "\nTARGET: " + native(paths[2]));
    h.transfer();
    h.transfer();
    // The output of the first run given as MOD.
    h.choose("Select MOD File", dir.filePath(stem + "_patched.mod"));
    h.transfer();

    const QString not_saved = QStringLiteral("The patched file was not saved; any earlier file of that name is unchanged.");
    const std::vector<Shown> expected{
        {"info", "MOD Selected", stem + ".mod"},
        {"info", "ORI Selected", stem + ".ori"},
        {"info", "TARGET Selected", stem + ".bin"},
        complete(1, out, {"0x000005 \u2192 0x000005, 1 byte"}),
        {"error", "File error", "Cannot write \"" + out + "\": the disk said no.\n\n" + not_saved},
        {"info", "MOD Selected", stem + "_patched.mod"},
        {"error", "Output is an input",
         "The output file\n" + out + "\nis one of the chosen input files and would be overwritten.\n\n"
         "Nothing was written. Rename or move that file, then transfer again."},
    };
    if (h.dialogs->shown != expected) {
        for (const Shown& b : h.dialogs->shown) qWarning() << b.kind << b.title << b.text << b.details << b.offer;
    }
    QVERIFY(h.dialogs->shown == expected);
}

namespace {

// Fills in a range by hand for the text tests. Both addresses are set to `at`, and the shift is
// stored beside them without being added.
ori::ChangeRange range(std::uint64_t at, std::uint64_t length, ori::ChangeRange::Kind kind,
                       std::optional<std::int64_t> shift) {
    ori::ChangeRange r;
    r.pair_addr = at;
    r.tgt_addr = at;
    r.length = length;
    r.kind = kind;
    r.shift = shift;
    return r;
}

// "Mismatch" for another software version whose changes were all found: the summary, then
// 100 of 140 ranges that hold other bytes, under a picture that starts with X and ends in '.'.
Details mismatch_with_found_places() {
    ori::Placement found;
    found.kind = ori::Placement::Kind::moved_ranges;
    found.changed_ranges = 140;
    found.count = 560;
    found.moves = {{0x100, 120}, {-0x40, 12}, {0x2300, 8}};
    found.anchored = {ori::AnchoredSpan{6, 0x4000, 0x4400, {0x4000, 0x43F0}, 0x100}};
    ori::MismatchReport report;
    report.agree = 20;
    report.other = 540;
    for (std::uint64_t i = 0; i < ori::kept_ranges; ++i)
        report.ranges.push_back(range(0x10000 + i * 0x40, 4, ori::ChangeRange::Kind::other, 0x100));
    report.total_ranges = 140;
    for (std::size_t i = 0; i < ori::picture_cells - 1; ++i)
        report.cells[i] = i % 5 == 0 ? ori::Cell::other : i % 7 == 0 ? ori::Cell::agrees : ori::Cell::no_change;
    ori::DetailPage page = ori::placement_summary_page(found);
    page.blank();
    page.append(ori::mismatch_page(report));
    return Details(page);
}

// "Complete" after the places found at one offset, where TARGET differed from ORI elsewhere.
Details complete_with_other_differences() {
    ori::Placement found;
    found.offset = 0x100;
    found.count = 9;
    for (std::uint64_t i = 0; i < 3; ++i)
        found.written.push_back(range(0x800 + i * 0x1000, 3, ori::ChangeRange::Kind::written, 0x100));
    found.written_total = 3;
    found.target_vs_ori = {0x1F000, 0x100, 0x20000, 17, 3, {0x001234, 0x005678, 0x009ABC}};
    return Details(ori::placement_page(found));
}

// "Complete" after moved ranges, some placed by the data around them: sentences between rows.
Details complete_after_moved_ranges() {
    ori::Placement found;
    found.kind = ori::Placement::Kind::moved_ranges;
    found.count = 12;
    found.written = {range(0x800, 4, ori::ChangeRange::Kind::written, 0x100),
                     range(0x4100, 8, ori::ChangeRange::Kind::written, -0x40)};
    found.written_total = 2;
    found.anchored = {ori::AnchoredSpan{8, 0x4000, 0x4400, {0x4000, 0x43F0}, -0x40},
                      ori::AnchoredSpan{3, 0x9000, 0x9200, {0x9000, 0x91F0}, 0x2300}};
    ori::DetailPage page = ori::written_page(found.written, 2);
    page.append(ori::placement_page(found));
    return Details(page);
}

// "Mismatch" where the search placed nothing: the ranges not placed, each with a reason that
// can be longer than any pane.
Details unplaced_with_long_reasons() {
    using Why = ori::UnplacedRange::Why;
    using Around = ori::UnplacedRange::Around;
    ori::MismatchReport report;
    report.other = 5;
    ori::PlacementSearch search;
    search.unplaced = {{0x100000, 16, Why::too_common, Around::not_looked_at},
                       {0x101000, 16, Why::stays_in_place, std::nullopt},
                       {0x102000, 4, Why::twice_in_ori, Around::uneven},
                       {0x103000, 2, Why::padding, Around::differs},
                       {0x104000, 1, Why::not_in_target, std::nullopt}};
    search.unplaced_total = 5;
    ori::DetailPage page = ori::mismatch_page(report);
    page.blank();
    page.append(ori::unplaced_page(search));
    return Details(page);
}

// A line the test knows for a table row: a range, the picture, its legend, "… and 3 more".
bool known_row(const QString& line) {
    // Exactly 64 characters drawn from the four signs of the picture, so a sentence that merely
    // contains them does not match. The prefixes here repeat the wording of the details; a new
    // kind of row has to be added, or it is checked as a sentence.
    static const QRegularExpression picture(QStringLiteral("^[.+MX]{64}$"));
    return line.startsWith(QStringLiteral("0x")) || picture.match(line).hasMatch() ||
           line.startsWith(QStringLiteral("X another byte")) || line.startsWith(QStringLiteral("\u2026 and"));
}

// Lines made here for the pane's limits, tagged as the program tags such lines: a list's
// opening sentence, then its rows, a blank line a sentence.
Details tagged_by_form(const QStringList& lines) {
    std::vector<bool> rows;
    for (const QString& line : lines) rows.push_back(known_row(line));
    return {lines.join(u'\n'), rows};
}

// How wide a row is on one line as the pane lays it out: its font's fractional advances, any
// fallback font, and the document's margins on both sides. Integer metrics of the text alone
// can say a row fits where the layout cannot hold it, or the other way round.
qreal one_line_width(const QTextBlock& block) {
    QTextLayout layout(block.text(), block.begin().fragment().charFormat().font());
    layout.beginLayout();
    QTextLine line = layout.createLine();
    line.setLineWidth(1e6);
    layout.endLayout();
    return line.naturalTextWidth() + 2 * block.document()->documentMargin();
}

}  // namespace

void WindowTest::details_read_like_a_page_data() {
    QTest::addColumn<QString>("title");
    QTest::addColumn<Details>("details");  // tagged as their makers tag them
    QTest::addColumn<QString>("offer");  // the button beside OK, empty for none

    QTest::newRow("mismatch with found places") << "Mismatch" << mismatch_with_found_places()
                                                << "Transfer at Found Places";
    QTest::newRow("complete, TARGET differing elsewhere") << "Complete" << complete_with_other_differences()
                                                          << QString();
    QTest::newRow("complete, ranges placed by the data around them")
        << "Complete" << complete_after_moved_ranges() << QString();

    // The longest rows the details hold: a range that moved, and the 64-cell picture.
    QStringList lines{QStringLiteral("Written (MOD/ORI address \u2192 TARGET address, length):")};
    for (int i = 0; i < 100; ++i)
        lines << QStringLiteral("0x%1 \u2192 0x%2, 1 byte, moved 0x001000 bytes further on")
                     .arg(QString::number(0x100000 + i * 64, 16).toUpper(), QString::number(0x101000 + i * 64, 16).toUpper());
    lines << QString(64, QChar('.')) << QString();
    QTest::newRow("a hundred ranges and the picture") << "Complete" << tagged_by_form(lines) << QString();

    QTest::newRow("ranges not placed, with their long reasons") << "Mismatch" << unplaced_with_long_reasons()
                                                                << QString();
    // Rows a character apart in length, from 80 % of the screen's width to past 90 %, the
    // widest a box may be: those that fit the pane stay whole, with no room kept for a scroll
    // bar the details do not need.
    const qreal room = QGuiApplication::primaryScreen()->availableGeometry().width();
    const qreal advance = QFontMetricsF(QFontDatabase::systemFont(QFontDatabase::FixedFont)).horizontalAdvance(u'-');
    QStringList edge{QStringLiteral("Rows around the pane's edge:")};
    for (auto n = static_cast<int>(0.8 * room / advance); n <= static_cast<int>(0.9 * room / advance) + 1; ++n)
        edge << QStringLiteral("0x") + QString(n - 2, QChar(u'-'));
    QTest::newRow("rows around the pane's edge") << "Complete" << tagged_by_form(edge) << QString();
    // Lines whose form says the opposite of their tags: a sentence that begins with an address
    // and a list's opening line ending in ':' are sentences; a row that reads like a sentence
    // is a row. Each is laid out as tagged.
    QTest::newRow("tags, not forms")
        << "Mismatch"
        << Details{QStringLiteral("0x000100 is where the first change lies, said as a sentence that goes on long "
                                  "enough to need more than one line in any box this screen could hold, twice over "
                                  "at least, so it must wrap.\n"
                                  "The ranges not placed, listed below:\n"
                                  "This row reads like a sentence.\n"
                                  "And this sentence, after a line ending in a colon, wraps as sentences do when "
                                  "it is longer than the pane, which it is, by far, on any screen this test meets.\n"),
                   {false, false, true, false}}
        << QString();
    QTest::newRow("markup stays text")
        << "Mismatch"
        << Details{"TARGET <b>car</b>.ori &amp; <i>its</i> copy differ where nobody would look, and this sentence goes on "
           "long enough to need more than one line in any box this screen could hold, twice over at least.\n"}
        << QString();
}

// Qt's real box, its details shown: sentences wrap inside the pane, rows keep to one line in
// a fixed-width font, and the box grows to hold them within 90 % of the screen.
void WindowTest::details_read_like_a_page() {
    QFETCH(QString, title);
    QFETCH(Details, details);
    QFETCH(QString, offer);

    QStringList cut, wrapped_rows, proportional_rows, unbroken_sentences;
    QString copied, detailed;
    QSize box_size, room;
    int lines_shown = 0, line_spacing = 0;
    bool offered = false, sideways = true, inside = false, all_shown = false, on_screen = false, idle_bar = true;
    ModalScript script({[&](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        QVERIFY(box != nullptr);
        for (QAbstractButton* b : box->buttons()) {
            offered = offered || (!offer.isEmpty() && b->text() == offer);
            if (box->buttonRole(b) == QMessageBox::ActionRole && b->text().startsWith(QStringLiteral("Show")))
                b->click();  // "Show Details..."
        }
        auto* shown = box->findChild<QTextEdit*>();
        QTRY_VERIFY(shown != nullptr && shown->isVisible());
        QCoreApplication::processEvents();
        detailed = box->detailedText();
        sideways = shown->horizontalScrollBar()->maximum() > 0;
        all_shown = shown->verticalScrollBar()->maximum() == 0;
        idle_bar = all_shown && shown->verticalScrollBar()->isVisible();
        box_size = box->frameGeometry().size();
        room = box->screen()->availableGeometry().size();
        inside = box->rect().contains(QRect(shown->mapTo(box, QPoint(0, 0)), shown->size()));
        line_spacing = QFontMetrics(shown->font()).lineSpacing();
        lines_shown = shown->viewport()->height() / line_spacing;

        // Each block as laid out in the pane: a sentence's lines end within the visible width.
        const int visible = shown->viewport()->width();
        QAbstractTextDocumentLayout* layout = shown->document()->documentLayout();
        for (QTextBlock block = shown->document()->begin(); block.isValid(); block = block.next()) {
            const QRectF at = layout->blockBoundingRect(block);
            const QTextLayout* lines_of = block.layout();
            // A row as its maker tagged it: the pane goes by the tags, never by a line's form.
            if (details.is_row(block.blockNumber())) {
                const QFontMetrics m(block.begin().fragment().charFormat().font());
                if (m.horizontalAdvance(QChar('i')) != m.horizontalAdvance(QChar('W'))) proportional_rows << block.text();
                // One line, unless it is wider than the pane can be: then it wraps, each
                // further line indented under its first and none cut.
                if (lines_of->lineCount() == 1) continue;
                if (one_line_width(block) <= visible) wrapped_rows << block.text();
                for (int i = 0; i < lines_of->lineCount(); ++i) {
                    const QTextLine line = lines_of->lineAt(i);
                    if (i > 0 && line.x() <= lines_of->lineAt(0).x()) wrapped_rows << block.text();
                    if (at.x() + line.x() + line.naturalTextWidth() > visible) cut << block.text();
                }
                continue;
            }
            // A sentence may break wherever it must; only a row is kept whole.
            if (block.blockFormat().nonBreakableLines()) unbroken_sentences << block.text();
            for (int i = 0; i < lines_of->lineCount(); ++i) {
                const QTextLine line = lines_of->lineAt(i);
                if (at.x() + line.x() + line.naturalTextWidth() > visible) cut << block.text();
            }
        }
        // Moved back onto the screen where growing took it past an edge.
        on_screen = QTest::qWaitFor([&] { return box->screen()->availableGeometry().contains(box->frameGeometry()); });
        // Selectable, and copied as the lines it came as.
        QVERIFY(shown->textInteractionFlags() & Qt::TextSelectableByMouse);
        shown->selectAll();
        shown->copy();
        copied = QGuiApplication::clipboard()->text();
        box->button(QMessageBox::Ok)->click();
    }});
    QtDialogs dialogs;
    QWidget parent;
    if (offer.isEmpty()) {
        dialogs.show_info(&parent, title, QStringLiteral("Applied 9 changes."), details);
    } else {
        QVERIFY(!dialogs.show_error_offering(&parent, title, QStringLiteral("Mismatch."), details, offer));
    }
    QVERIFY(script.finished());
    QCOMPARE(offered, !offer.isEmpty());
    QCOMPARE(detailed, details.text);
    QCOMPARE(copied, details.text);
    QCOMPARE(cut, QStringList());
    QCOMPARE(wrapped_rows, QStringList());
    QCOMPARE(proportional_rows, QStringList());
    QCOMPARE(unbroken_sentences, QStringList());
    QVERIFY(!sideways);
    QVERIFY(!idle_bar);  // a scroll bar with nothing to scroll only narrows the rows' room
    QVERIFY(inside);
    QVERIFY(on_screen);
    QVERIFY2(box_size.width() <= room.width() * 9 / 10 && box_size.height() <= room.height() * 9 / 10,
             qPrintable(QStringLiteral("box %1x%2 on %3x%4")
                            .arg(box_size.width()).arg(box_size.height()).arg(room.width()).arg(room.height())));
    // Grown to show it all, or to nearly the height it may take, scrolling beyond.
    QVERIFY2(all_shown || box_size.height() > room.height() * 9 / 10 - 3 * line_spacing,
             qPrintable(QStringLiteral("%1 lines shown in a box %2 high").arg(lines_shown).arg(box_size.height())));
}

namespace {

// Real boxes; files chosen by script.
class RealBoxes : public QtDialogs {
public:
    std::deque<QString> files;
    QString choose_file(QWidget*, const QString&, const QString&) override {
        if (files.empty()) return {};
        QString f = files.front();
        files.pop_front();
        return f;
    }
};

// Whether `box` shows `text` whole on the screen: its label holds all of it (with at most
// places to break added, which copying leaves out), the text laid out as the label lays it
// out fits the label's width and height, and the box lies within the screen. `why` says
// what does not hold.
bool shown_whole(QMessageBox* box, const QString& text, QString& why) {
    auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
    if (label == nullptr) return why = "no label", false;
    const QString shown = label->text();
    if (QString(shown).remove(u'\u200B') != text) return why = "label says " + shown, false;
    const QRect room = label->contentsRect();
    const QRect needed = QFontMetrics(label->font()).boundingRect(QRect(0, 0, room.width(), 1 << 20),
                                                                  Qt::TextWordWrap | Qt::TextExpandTabs, shown);
    if (needed.width() > room.width() || needed.height() > room.height())
        return why = QStringLiteral("needs %1x%2 in %3x%4")
                         .arg(needed.width()).arg(needed.height()).arg(room.width()).arg(room.height()),
               false;
    if (!box->rect().contains(label->geometry())) return why = "label outside the box", false;
    const QRect screen = box->screen()->availableGeometry();
    if (!screen.contains(box->frameGeometry()))
        return why = QStringLiteral("box %1x%2 at %5,%6 on a screen %3x%4")
                         .arg(box->frameGeometry().width()).arg(box->frameGeometry().height())
                         .arg(screen.width()).arg(screen.height())
                         .arg(box->frameGeometry().x()).arg(box->frameGeometry().y()),
               false;
    // Copied from the box while it is open (on Windows Ctrl+C copies the whole box, and a
    // style may let the text be selected), the text is the name itself.
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->setText(QStringLiteral("probe"));
    if (clipboard->text() == QStringLiteral("probe")) {
        clipboard->setText(box->windowTitle() + "\n" + shown + "\n");
        QCoreApplication::processEvents();
        if (clipboard->text() != box->windowTitle() + "\n" + text + "\n") return why = "copied " + clipboard->text(), false;
    }
    return true;
}

// A step of ModalScript: the box titled `title` shows `text` whole; OK closes it.
ModalScript::Step expect_whole(const QString& title, const QString& text, QStringList& faults) {
    return [=, &faults](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        if (box == nullptr) {
            faults << title + ": not a message box";
            modal->close();
            return;
        }
        QString why;
        if (box->windowTitle() != title) faults << title + ": the box is " + box->windowTitle();
        else if (!shown_whole(box, text, why)) faults << title + ": " + why;
        box->button(QMessageBox::Ok)->click();
    };
}

// Words of progress from a stand-in for the engine: `steps` words for each stage, `step`
// apart, with the totals the engine gives (`bytes` MOD's and TARGET's size).
std::function<bool(ori::MessageBoxes&)> staged_work(std::vector<ori::Stage> stages, int steps,
                                                    std::chrono::milliseconds step, std::uint64_t bytes) {
    return [=](ori::MessageBoxes& boxes) {
        for (const ori::Stage stage : stages) {
            const std::uint64_t total = stage == ori::Stage::searching ? 4 * bytes : bytes;
            for (int i = 0; i <= steps; ++i) {
                if (!boxes.progress(stage, total * static_cast<std::uint64_t>(i) / static_cast<std::uint64_t>(steps),
                                    total))
                    return false;
                std::this_thread::sleep_for(step);
            }
        }
        return true;
    };
}

}  // namespace

void WindowTest::boxes_show_long_names_whole_data() {
    QTest::addColumn<QStringList>("folders");  // below the test's folder
    QTest::addColumn<QString>("stem");         // of the three files' names
    // A name may be 255 bytes: with ".mod" and "_patched.mod" the stem stays below 240.
    QTest::newRow("the customer's file") << QStringList{}
        << "VW_Golf_VII_2.0_TDI_150PS_EDC17C64_03L906018JL_SW_525372_HW_0281019111_customer_Mueller_Hamburg_"
           "2024-03-18_read_via_OBD_stock";
    QTest::newRow("240 characters without a break") << QStringList{} << "A" + QString(239, 'x');
    QTest::newRow("right to left, 110 letters") << QStringList{}
        << QString(55, QChar(0x05D0)) + QString(55, QChar(0x05E9));
    QTest::newRow("Arabic, joined letters") << QStringList{} << QString(100, QChar(0x0628));
    QTest::newRow("percent signs") << QStringList{} << "car%1%L2%%" + QString(200, 'y');
    // Paths of more than 300 characters, every folder a word without a break.
    QTest::newRow("300-character folders") << QStringList{QString(120, 'f'), QString(120, 'g'), QString(80, QChar(0x05D3))}
                                           << "car";
    QTest::newRow("long folders and a long name") << QStringList{QString(150, 'h'), "%1%2" + QString(150, 'i')}
                                                  << QString(200, 'n');
    // What else a customer's name may hold: markup-like text and ampersands, a tab and a line
    // break, letters with combining marks, emoji, and right-to-left text mixed with digits.
#ifndef Q_OS_WIN
    // Windows allows no <, >, tab or line break in a file's name.
    QTest::newRow("<b>, & and a tab") << QStringList{}
        << "car<b>&amp;<i>&" + QString(80, 'q') + "\t" + QString(80, 'r');
    QTest::newRow("a line break") << QStringList{} << QString(90, 's') + "\n" + QString(90, 't');
#endif
    QTest::newRow("combining marks") << QStringList{} << QString(60, 'e') + QString(40, u'\u0301') + QString(60, 'o');
    QTest::newRow("emoji") << QStringList{} << QString("\U0001F697").repeated(50) + "_stock";
    QTest::newRow("right to left with digits") << QStringList{}
        << (QString(20, QChar(0x05D0)) + "_2024-03-18_" + QString(20, QChar(0x05E9)) + "_525372_").repeated(2);
}

// Every box that names a file shows the name whole: the pickers' confirmations, "Complete",
// a file error that names the output, "Output is an input", and a file error that names
// TARGET. However long the name and without a place to break, it is wrapped within the box,
// and the box within the screen.
void WindowTest::boxes_show_long_names_whole() {
    QFETCH(QStringList, folders);
    QFETCH(QString, stem);
    QTemporaryDir tmp;
    QDir dir(tmp.path());
    for (const QString& folder : folders) {
        QVERIFY(dir.mkdir(folder));
        QVERIFY(dir.cd(folder));
    }
    const QByteArray ori = pattern(64);
    const QString mod = write(dir, stem + ".mod", with(ori, {{5, 'm'}})), stock = write(dir, stem + ".ori", ori),
                  target = write(dir, stem + ".bin", ori);
    const QString out = native(dir.filePath(stem + "_patched.mod"));
    QVERIFY2(out.size() >= 100, qPrintable(QString::number(out.size())));

    auto boxes = std::make_unique<RealBoxes>();
    RealBoxes& files = *boxes;
    auto saves = std::make_shared<int>(0);
    OriTransferApp w(std::move(boxes), nullptr,
                     [saves](const fs::path& path, std::span<const std::uint8_t> bytes, ori::Progress& progress,
                             const ori::SaveRules& rules) {
                         if ((*saves)++ > 0) throw std::runtime_error("the disk said no");
                         return ori::save_bytes(path, bytes, progress, rules);
                     },
                     [](const QString&) {});
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    const auto click = [&](const QString& text) {
        for (auto* b : w.findChildren<QPushButton*>())
            if (b->text() == text) b->click();
    };
    QStringList faults;
    const auto step = [&](const QString& button, const std::vector<ModalScript::Step>& expected) {
        ModalScript script(expected);
        click(button);
        if (!script.finished()) faults << button + ": not every box came";
    };
    const QString transfer = QStringLiteral("\U0001F504 Transfer Changes");
    files.files = {mod, stock, target};
    step("Select MOD File", {expect_whole("MOD Selected", stem + ".mod", faults)});
    step("Select ORI (paired)", {expect_whole("ORI Selected", stem + ".ori", faults)});
    step("Select TARGET ORI", {expect_whole("TARGET Selected", stem + ".bin", faults)});
    step(transfer, {expect_whole("Complete", "Applied 1 changes.\n\nSaved as:\n" + out, faults)});
    step(transfer,
         {expect_whole("File error",
                       "Cannot write \"" + out + "\": the disk said no.\n\n"
                       "The patched file was not saved; any earlier file of that name is unchanged.",
                       faults)});
    files.files = {dir.filePath(stem + "_patched.mod"), mod};
    step("Select MOD File", {expect_whole("MOD Selected", stem + "_patched.mod", faults)});
    step(transfer, {expect_whole("Output is an input",
                                 "The output file\n" + out +
                                     "\nis one of the chosen input files and would be overwritten.\n\n"
                                     "Nothing was written. Rename or move that file, then transfer again.",
                                 faults)});
    step("Select MOD File", {expect_whole("MOD Selected", stem + ".mod", faults)});
    // TARGET gone: the engine's file error names it.
    QVERIFY(QFile::remove(target));
    QString read_error;
    {
        ModalScript script({[&](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            QVERIFY(box != nullptr);
            read_error = box->text().remove(u'\u200B');
            QString why;
            if (box->windowTitle() != "File error") faults << "reading: the box is " + box->windowTitle();
            else if (!shown_whole(box, read_error, why)) faults << "reading: " + why;
            box->button(QMessageBox::Ok)->click();
        }});
        click(transfer);
        if (!script.finished()) faults << "reading: no box";
    }
    // The name as the program was given it, whichever separators it shows.
    QVERIFY2(QDir::fromNativeSeparators(read_error).contains(QDir::fromNativeSeparators(target)),
             qPrintable(read_error));
#ifdef Q_OS_WIN
    // Under Wine's fonts, Hebrew and Arabic come from a fallback font whose lines are taller
    // than the box's label makes room for (2 to 6 px); Windows' own fonts hold these scripts.
    // Not yet shown whole there: known, and said so here until it is.
    const auto right_to_left = [](const QString& text) {
        return std::any_of(text.begin(), text.end(), [](QChar c) {
            return c.direction() == QChar::DirR || c.direction() == QChar::DirAL;
        });
    };
    if (right_to_left(stem) || right_to_left(folders.join(QString())))
        QEXPECT_FAIL("", "right-to-left scripts in a fallback font under Wine", Continue);
#endif
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join('\n')));
}

void WindowTest::complete_offers_the_folder_and_says_mod_equals_ori_data() {
    QTest::addColumn<bool>("mod_equals_ori");
    QTest::addColumn<QString>("press");  // the button pressed in "Complete"
    QTest::addColumn<bool>("shown");     // the output shown in the file manager
    QTest::newRow("Show in Folder") << false << "Show in Folder" << true;
    QTest::newRow("OK") << false << "OK" << false;
    QTest::newRow("Escape") << false << "Escape" << false;
    QTest::newRow("MOD equal to ORI, Show in Folder") << true << "Show in Folder" << true;
    QTest::newRow("MOD equal to ORI, OK") << true << "OK" << false;
}

// "Complete" keeps its text and OK, and offers beside OK to show the output in the file
// manager; with MOD equal to ORI it says so in the box itself, not only in its details.
void WindowTest::complete_offers_the_folder_and_says_mod_equals_ori() {
    QFETCH(bool, mod_equals_ori);
    QFETCH(QString, press);
    QFETCH(bool, shown);
    QTemporaryDir tmp;
    const QDir dir(tmp.path());
    const QByteArray ori = pattern(64);
    const QString name = "car%1 " + QString(40, QChar(0x05D0));
    auto boxes = std::make_unique<RealBoxes>();
    boxes->files = {write(dir, name + ".mod", mod_equals_ori ? ori : with(ori, {{5, 'm'}})),
                    write(dir, name + ".ori", ori), write(dir, name + ".bin", ori)};
    QStringList opened;
    OriTransferApp w(std::move(boxes), nullptr, nullptr, [&opened](const QString& file) { opened << file; });
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    const auto click = [&](const QString& text) {
        for (auto* b : w.findChildren<QPushButton*>())
            if (b->text() == text) b->click();
    };
    const auto ok = [](QWidget* modal) { qobject_cast<QMessageBox*>(modal)->button(QMessageBox::Ok)->click(); };
    {
        ModalScript script({ok, ok, ok});
        click("Select MOD File");
        click("Select ORI (paired)");
        click("Select TARGET ORI");
        QVERIFY(script.finished());
    }
    const QString out = native(dir.filePath(name + "_patched.mod"));
    const QString equal = "MOD equals ORI: there was nothing to transfer, and the output is a copy of TARGET.";
    QString text, note;
    bool note_visible = false, beside_ok = false;
    ModalScript script({[&](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        QVERIFY(box != nullptr);
        QCOMPARE(box->windowTitle(), QStringLiteral("Complete"));
        text = box->text().remove(u'\u200B');  // places to break a long name, never copied
        note = box->informativeText();
        for (auto* label : box->findChildren<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
            note_visible = note_visible || (label->isVisible() && label->text() == equal);
        QAbstractButton* offered = nullptr;
        for (QAbstractButton* b : box->buttons())
            if (b->text() == QStringLiteral("Show in Folder")) offered = b;
        QVERIFY(offered != nullptr);
        // In the same row of buttons as OK, OK the default.
        beside_ok = offered->parentWidget() == box->button(QMessageBox::Ok)->parentWidget() &&
                    box->defaultButton() == box->button(QMessageBox::Ok);
        if (press == "Escape") QTest::keyClick(box, Qt::Key_Escape);
        else if (press == "OK") box->button(QMessageBox::Ok)->click();
        else offered->click();
    }});
    click(QStringLiteral("\U0001F504 Transfer Changes"));
    QVERIFY(script.finished());
    QCOMPARE(text, QString("Applied " + QString(mod_equals_ori ? "0" : "1") + " changes.\n\nSaved as:\n" + out));
    QCOMPARE(note, mod_equals_ori ? equal : QString());
    QCOMPARE(note_visible, mod_equals_ori);
    QVERIFY(beside_ok);
    QCOMPARE(opened, shown ? QStringList{out} : QStringList{});
    QVERIFY(QFile::exists(out));
}

// The window system's request that `window` close, as the title bar's × makes it: on X11 the
// WM_DELETE_WINDOW message sent to the window through the X server; elsewhere (offscreen) the
// call the platform makes when it hears such a request. False when it could not be sent.
bool ask_to_close(QWindow* window) {
#ifdef ORI_TEST_X11
    if (QGuiApplication::platformName() == QStringLiteral("xcb")) {
        xcb_connection_t* x = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(x) != 0) {
            xcb_disconnect(x);
            return false;
        }
        const auto atom = [x](const char* name) {
            xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
                x, xcb_intern_atom(x, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
            const xcb_atom_t a = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
            std::free(reply);
            return a;
        };
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = static_cast<xcb_window_t>(window->winId());
        message.type = atom("WM_PROTOCOLS");
        message.data.data32[0] = atom("WM_DELETE_WINDOW");
        message.data.data32[1] = XCB_CURRENT_TIME;
        // Checked: the answer means the server has passed the message on before this
        // connection goes.
        xcb_generic_error_t* error = xcb_request_check(
            x, xcb_send_event_checked(x, 0, message.window, XCB_EVENT_MASK_NO_EVENT,
                                      reinterpret_cast<const char*>(&message)));
        const bool sent = error == nullptr && message.type != XCB_ATOM_NONE;
        std::free(error);
        xcb_disconnect(x);
        return sent;
    }
#endif
    // Handled at once: not accepted, since the window stays until the work has stopped.
    return !QWindowSystemInterface::handleCloseEvent<QWindowSystemInterface::SynchronousDelivery>(window);
}

void WindowTest::window_system_close_request_stops_the_work_data() {
    QTest::addColumn<bool>("while_saving");
    QTest::addColumn<int>("after_ms");  // the close request after the press
    QTest::newRow("while comparing, before the progress dialog") << false << 200;
    QTest::newRow("while comparing, the progress dialog up") << false << 900;
    QTest::newRow("while writing, the progress dialog up") << true << 900;
}

// The window system's close request (the title bar's ×) during work stops it as Cancel does,
// with nothing written and no temporary left, and then closes the window: the program ends.
// Run offscreen and again on a virtual X display, where the X server carries the request.
void WindowTest::window_system_close_request_stops_the_work() {
    QFETCH(bool, while_saving);
    QFETCH(int, after_ms);
    QTemporaryDir tmp;
    const QDir dir(tmp.path());
    // 12 MiB: the save speaks after each 4 MiB, slowed to 600 ms a word.
    const QByteArray ori = pattern(12 << 20);
    Harness h(while_saving ? slow_save(std::chrono::milliseconds(600)) : nullptr);
    if (!while_saving) *h.slow = slow_work(100, std::chrono::milliseconds(50));
    h.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(h.window.get()));
    h.choose_all(write(dir, "car.mod", with(ori, {{5, 'x'}})), write(dir, "stock.ori", ori),
                 write(dir, "car.ori", ori));
    const QStringList before = dir.entryList(QDir::Files | QDir::Hidden, QDir::Name);
    bool dialog_up = false, sent = false;
    QString label;
    QTimer::singleShot(after_ms, h.window.get(), [&] {
        dialog_up = progress_dialog() != nullptr;
        if (dialog_up) label = progress_dialog()->findChild<QLabel*>()->text();
        sent = ask_to_close(h.window->windowHandle());
    });
    QElapsedTimer since;
    since.start();
    h.transfer();
    const qint64 took = since.elapsed();
    QVERIFY(sent);
    QVERIFY2(took < after_ms + 1000, qPrintable(QString::number(took)));
    QCOMPARE(dialog_up, after_ms >= 500);
    if (dialog_up) QCOMPARE(label, while_saving ? QStringLiteral("Writing car_patched.mod\u2026") : QStringLiteral("Comparing\u2026"));
    QVERIFY(h.window->isVisible());  // until the work has stopped
    QCOMPARE(h.dialogs->shown, std::vector<Shown>{});
    QCOMPARE(dir.entryList(QDir::Files | QDir::Hidden, QDir::Name), before);
    // Then the window closes, and with no window of the program left, the program ends.
    QTRY_VERIFY(!h.window->isVisible());
    QVERIFY(QGuiApplication::quitOnLastWindowClosed());
    for (QWidget* w : QApplication::topLevelWidgets()) QVERIFY2(!w->isVisible(), qPrintable(w->objectName()));
}

void WindowTest::progress_dialog_names_a_long_output_whole_data() {
    QTest::addColumn<QString>("stem");
    QTest::newRow("the customer's file")
        << "VW_Golf_VII_2.0_TDI_150PS_EDC17C64_03L906018JL_SW_525372_HW_0281019111_customer_Mueller_Hamburg_"
           "2024-03-18_read_via_OBD_stock";
    QTest::newRow("240 characters without a break") << "A" + QString(239, 'x');
    QTest::newRow("right to left, 110 letters") << QString(55, QChar(0x05D0)) + QString(55, QChar(0x05E9));
}

// "Writing <output>…" names the output in the progress dialog: the name is there whole,
// within the label's width, and the dialog within the screen.
void WindowTest::progress_dialog_names_a_long_output_whole() {
    QFETCH(QString, stem);
    QTemporaryDir tmp;
    const QDir dir(tmp.path());
    const QByteArray ori = pattern(12 << 20);
    Harness h(slow_save(std::chrono::milliseconds(600)));
    h.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(h.window.get()));
    h.choose_all(write(dir, stem + ".mod", with(ori, {{5, 'x'}})), write(dir, stem + ".ori", ori),
                 write(dir, stem + ".bin", ori));
    QString label, why = QStringLiteral("no progress dialog");
    QTimer::singleShot(900, h.window.get(), [&] {
        QWidget* d = progress_dialog();
        if (d == nullptr) return;
        auto* shown = d->findChild<QLabel*>();
        label = shown->text();
        const QRect room = shown->contentsRect();
        const QRect needed = QFontMetrics(shown->font()).boundingRect(QRect(0, 0, room.width(), 1 << 20),
                                                                      Qt::TextWordWrap, label);
        const QRect screen = d->screen()->availableGeometry();
        why.clear();
        if (needed.width() > room.width() || needed.height() > room.height())
            why = QStringLiteral("needs %1x%2 in %3x%4").arg(needed.width()).arg(needed.height()).arg(room.width()).arg(room.height());
        else if (!screen.contains(d->frameGeometry()))
            why = QStringLiteral("dialog %1x%2 at %3,%4 on a screen %5x%6")
                      .arg(d->frameGeometry().width()).arg(d->frameGeometry().height())
                      .arg(d->frameGeometry().x()).arg(d->frameGeometry().y())
                      .arg(screen.width()).arg(screen.height());
        d->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Cancel)->click();
    });
    h.transfer();
    QCOMPARE(QString(label).remove(u'\u200B'), "Writing " + stem + "_patched.mod\u2026");
    QVERIFY2(why.isEmpty(), qPrintable(why));
}

void WindowTest::one_bar_for_the_whole_run_data() {
    QTest::addColumn<bool>("search");
    QTest::addColumn<int>("step_ms");  // each of 10 words of a stage of the transfer
    QTest::addColumn<int>("save_step_ms");  // each of the save's three words
    QTest::addColumn<bool>("time_left");  // shown at some point
    QTest::newRow("read, compare and write in a second and a half") << false << 55 << 120 << false;
    QTest::newRow("with a search, four seconds") << true << 90 << 400 << true;
}

// The progress dialog has one bar for the transfer and its save: it never goes back, its
// label names the stage, it shows the percentage, and the time left once the run has gone on
// for two seconds.
void WindowTest::one_bar_for_the_whole_run() {
    QFETCH(bool, search);
    QFETCH(int, step_ms);
    QFETCH(int, save_step_ms);
    QFETCH(bool, time_left);
    QTemporaryDir tmp;
    const QDir dir(tmp.path());
    const QByteArray ori = pattern(12 << 20);
    Harness h(slow_save(std::chrono::milliseconds(save_step_ms)));
    std::vector<ori::Stage> stages{ori::Stage::reading_target, ori::Stage::comparing};
    if (search) stages.push_back(ori::Stage::searching);
    *h.slow = staged_work(stages, 10, std::chrono::milliseconds(step_ms), static_cast<std::uint64_t>(ori.size()));
    h.choose_all(write(dir, "car.mod", with(ori, {{5, 'x'}})), write(dir, "stock.ori", ori),
                 write(dir, "car.ori", ori));

    struct Seen {
        qint64 at_ms;
        int value;
        QString percent, label, time_left;
        QProgressBar* bar;
    };
    std::vector<Seen> seen;
    QElapsedTimer since;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        QWidget* d = progress_dialog();
        if (d == nullptr) return;
        const auto bars = d->findChildren<QProgressBar*>();
        QVERIFY(bars.size() == 1);
        auto* left = d->findChild<QLabel*>(QStringLiteral("timeLeft"));
        QVERIFY(left != nullptr);
        seen.push_back({since.elapsed(), bars[0]->value(), bars[0]->text(), d->findChild<QLabel*>()->text(),
                        left->isVisible() ? left->text() : QString(), bars[0]});
    });
    watch.start(10);
    since.start();
    h.transfer();
    watch.stop();
    QCOMPARE(h.dialogs->shown.size(), std::size_t{1});
    QCOMPARE(h.dialogs->shown[0].title, QStringLiteral("Complete"));

    QVERIFY(!seen.empty());
    QStringList labels;
    int highest = 0;
    bool time_left_shown = false;
    static const QRegularExpression percent(QStringLiteral("^(\\d{1,3})%$"));
    static const QRegularExpression left(
        QStringLiteral("^(A few seconds left|About \\d+ seconds left|About 1 minute left|About \\d+ minutes left)$"));
    for (const Seen& s : seen) {
        QCOMPARE(s.bar, seen.front().bar);  // one bar throughout
        QVERIFY2(s.value >= highest, qPrintable(QStringLiteral("%1 after %2 at %3 ms").arg(s.value).arg(highest).arg(s.at_ms)));
        highest = s.value;
        const QRegularExpressionMatch m = percent.match(s.percent);
        QVERIFY2(m.hasMatch() && m.captured(1).toInt() == s.value / 10, qPrintable(s.percent));
        if (labels.isEmpty() || labels.last() != s.label) labels << s.label;
        if (!s.time_left.isEmpty()) {
            QVERIFY2(s.at_ms >= 2000, qPrintable(QStringLiteral("%1 at %2 ms").arg(s.time_left).arg(s.at_ms)));
            QVERIFY2(left.match(s.time_left).hasMatch(), qPrintable(s.time_left));
            time_left_shown = true;
        }
    }
    QStringList expected{"Reading TARGET\u2026", "Comparing\u2026"};
    if (search) expected << "Looking for the ORI data in TARGET\u2026";
    expected << "Writing car_patched.mod\u2026";
    // Each stage named, in order (the real engine's quick reading after the stand-in's may
    // show for a moment).
    qsizetype at = 0;
    for (const QString& label : labels)
        if (at < expected.size() && label == expected[at]) ++at;
    QVERIFY2(at == expected.size(), qPrintable(labels.join(" | ")));
    QVERIFY2(highest >= 800, qPrintable(QString::number(highest)));
    // A short run may still go past two seconds on a busy machine: then the time left may show.
    if (time_left) QVERIFY(time_left_shown);
}

void WindowTest::time_left_reads_plainly_data() {
    QTest::addColumn<double>("seconds");
    QTest::addColumn<QString>("text");
    QTest::newRow("3 s") << 3.0 << "A few seconds left";
    QTest::newRow("9.9 s") << 9.9 << "A few seconds left";
    QTest::newRow("12 s") << 12.0 << "About 10 seconds left";
    QTest::newRow("33 s") << 33.0 << "About 35 seconds left";
    QTest::newRow("58 s") << 58.0 << "About 1 minute left";
    QTest::newRow("100 s") << 100.0 << "About 2 minutes left";
    QTest::newRow("an hour") << 3600.0 << "About 60 minutes left";
}

void WindowTest::time_left_reads_plainly() {
    QFETCH(double, seconds);
    QFETCH(QString, text);
    QCOMPARE(time_left_text(seconds), text);
}

#ifdef Q_OS_UNIX
namespace {

// Whether every entry of `view` in the columns of names, sizes, types and dates has the
// width it needs: nothing cut or elided.
bool columns_whole(QTreeView* view, QString& why) {
    const QModelIndex root = view->rootIndex();
    const QAbstractItemModel* model = view->model();
    if (model->rowCount(root) == 0) return why = "nothing listed", false;
    QStyleOptionViewItem option;
    option.initFrom(view);
    option.font = view->font();
    option.fontMetrics = view->fontMetrics();
    const int icon = view->style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, view);
    option.decorationSize = view->iconSize().isValid() ? view->iconSize() : QSize(icon, icon);
    for (int column = 0; column < 4; ++column) {
        for (int row = 0; row < model->rowCount(root); ++row) {
            const QModelIndex index = model->index(row, column, root);
            const int needed = view->itemDelegateForIndex(index)->sizeHint(option, index).width();
            if (view->columnWidth(column) < needed)
                return why = QStringLiteral("%1 needs %2, has %3").arg(index.data().toString()).arg(needed)
                                 .arg(view->columnWidth(column)),
                       false;
        }
    }
    return true;
}

}  // namespace

// Qt's own file dialog opens at a size where names, sizes, types and dates show whole (on a
// screen of 1280 × 1024 all side by side), and opens again at the size the user gave it,
// in the same run and the next.
void WindowTest::file_dialog_shows_names_sizes_and_dates_whole() {
    QTemporaryDir tmp;
    const QDir dir(tmp.path());
    write(dir, "VW_Golf_VII_2.0_TDI_150PS_EDC17C64_stock_read_via_OBD.mod", pattern(512 * 1024));
    write(dir, "car.mod", pattern(64));
    QSettings(QSettings::IniFormat, QSettings::UserScope, "Quorvel", "TRAMVEX ORI Change Transfer").clear();
    const QSize users(640, 420);
    QSize first, second, third;
    QString why = "never looked";
    bool whole = false, side_by_side = false;
    const bool wide_screen = QGuiApplication::primaryScreen()->availableGeometry().width() >= 1280;
    for (int run = 0; run < 3; ++run) {
        OriTransferApp w;  // Qt's real file dialog
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        ModalScript script({[&, run](QWidget* modal) {
            auto* dialog = qobject_cast<QFileDialog*>(modal);
            QVERIFY(dialog != nullptr);
            (run == 0 ? first : run == 1 ? second : third) = dialog->size();
            if (run == 0) {
                dialog->setDirectory(dir.path());
                auto* view = dialog->findChild<QTreeView*>(QStringLiteral("treeView"));
                QVERIFY(view != nullptr);
                QVERIFY(view->isVisible());
                whole = QTest::qWaitFor([&] { return columns_whole(view, why); }, 5000);
                side_by_side = view->horizontalScrollBar()->maximum() == 0;
                dialog->resize(users);  // the user's size
            }
            dialog->reject();
        }});
        for (auto* b : w.findChildren<QPushButton*>())
            if (b->text() == QStringLiteral("Select MOD File")) b->click();
        QVERIFY(script.finished());
    }
    QVERIFY2(whole, qPrintable(why));
    if (wide_screen) QVERIFY(side_by_side);
    QCOMPARE(first, default_file_dialog_size(nullptr));
    QVERIFY2(first.width() >= 900 || first.width() >= QGuiApplication::primaryScreen()->availableGeometry().width() * 9 / 10 - 1,
             qPrintable(QString::number(first.width())));
    QCOMPARE(second, users);
    QCOMPARE(third, users);
}
// Takes what the desktop would be asked to open.
class OpenedUrls : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void open(const QUrl& url) { urls << url; }
};

// A file manager as desktops offer it on the session bus: it notes what it is asked to show.
class FileManagerOnTheBus : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    QStringList shown;
public slots:
    void ShowItems(const QStringList& uris, const QString&) { shown << uris; }
};

// A session bus of the tests' own, so no desktop's file manager is ever asked; stopped as
// the tests end.
QProcess* bus_daemon = nullptr;

bool private_session_bus() {
    QProcess*& daemon = bus_daemon;
    if (daemon == nullptr) {
        daemon = new QProcess(qApp);
        daemon->start(QStringLiteral("dbus-daemon"), {"--session", "--nofork", "--print-address"});
        if (!daemon->waitForStarted() || !daemon->waitForReadyRead(5000)) return false;
        qputenv("DBUS_SESSION_BUS_ADDRESS", daemon->readLine().trimmed());
    }
    return QDBusConnection::sessionBus().isConnected();
}

void WindowTest::show_in_folder_asks_the_file_manager_or_opens_the_folder_data() {
    QTest::addColumn<bool>("file_manager");  // one answers on the session bus
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("name");
    for (const bool on_bus : {true, false}) {
        const QString row = on_bus ? QStringLiteral("file manager, ") : QStringLiteral("none, ");
        QTest::newRow(qPrintable(row + "plain")) << on_bus << "out" << "car_patched.mod";
        QTest::newRow(qPrintable(row + "blanks and percent signs")) << on_bus << "a b%1" << "car %20%L1_patched.mod";
        QTest::newRow(qPrintable(row + "right to left"))
            << on_bus << QString(20, QChar(0x05D0)) << QString(30, QChar(0x05E9)) + "_patched.mod";
    }
}

// "Show in Folder" asks the desktop's file manager over the session bus to show the output,
// selected; where none answers, the output's folder is opened as the desktop opens folders.
void WindowTest::show_in_folder_asks_the_file_manager_or_opens_the_folder() {
    QFETCH(bool, file_manager);
    QFETCH(QString, folder);
    QFETCH(QString, name);
    QVERIFY2(private_session_bus(), "dbus-daemon: scripts/install-deps.sh installs it");
    QTemporaryDir tmp;
    QDir dir(tmp.path());
    QVERIFY(dir.mkdir(folder) && dir.cd(folder));
    const QString file = write(dir, name, pattern(8));
    FileManagerOnTheBus manager;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (file_manager) {
        QVERIFY(bus.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), &manager,
                                   QDBusConnection::ExportAllSlots));
        QVERIFY(bus.registerService(QStringLiteral("org.freedesktop.FileManager1")));
    }
    OpenedUrls opened;
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &opened, "open");
    show_in_file_manager(file);
    if (file_manager) {
        QTRY_COMPARE(manager.shown, QStringList{QUrl::fromLocalFile(file).toString(QUrl::FullyEncoded)});
        QTest::qWait(100);
        QCOMPARE(opened.urls, QList<QUrl>{});
        bus.unregisterService(QStringLiteral("org.freedesktop.FileManager1"));
        bus.unregisterObject(QStringLiteral("/org/freedesktop/FileManager1"));
    } else {
        QTRY_COMPARE(opened.urls, QList<QUrl>{QUrl::fromLocalFile(dir.path())});
        QCOMPARE(manager.shown, QStringList{});
    }
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
}
#endif

int main(int argc, char* argv[]) {
    // Offscreen and Qt's own dialogs, whatever the desktop: the same on every machine.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    qunsetenv("QT_QPA_PLATFORMTHEME");
    QApplication app(argc, argv);
    apply_dark_theme(app);
    // The user's settings go to a folder of the test's own, never to the real ones.
    QTemporaryDir settings;
    QSettings::setDefaultFormat(QSettings::IniFormat);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settings.path());
    WindowTest test;
    const int failed = QTest::qExec(&test, argc, argv);
#ifdef Q_OS_UNIX
    if (bus_daemon != nullptr) {
        bus_daemon->terminate();
        bus_daemon->waitForFinished();
    }
#endif
    return failed;
}

#include "window_test.moc"
