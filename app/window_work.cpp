#include "window_work.h"

#include "messages.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QEventLoop>
#include <QFileInfo>
#include <QFontMetricsF>
#include <QLabel>
#include <QMetaObject>
#include <QProgressBar>
#include <QPushButton>
#include <QTextBoundaryFinder>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>
#include <utility>

namespace {

// Cancel, Escape and the close button all ask the work to stop; the dialog stays until it has.
// It is not modal: a window blocked by a modal dialog never hears the window system's close
// request (the title bar's ×), and closing the window is to stop the work too.
class ProgressDialog : public QDialog {
public:
    ProgressDialog(QWidget* parent, std::function<void()> on_cancel)
        : QDialog(parent), on_cancel_(std::move(on_cancel)) {
        setObjectName(QStringLiteral("progressDialog"));
        setWindowTitle(QStringLiteral("TRAMVEX ORI Change Transfer"));
        setWindowModality(Qt::NonModal);
        setMinimumWidth(420);
        auto* column = new QVBoxLayout(this);
        label = new QLabel(this);
        label->setTextFormat(Qt::PlainText);
        // A long output name wraps within the dialog (see breakable_name) rather than being
        // cut at the label's edge; the dialog grows to hold its lines.
        label->setWordWrap(true);
        bar = new QProgressBar(this);
        bar->setRange(0, 1000);
        bar->setValue(0);
        bar->setFormat(QStringLiteral("%p%"));
        bar->setTextVisible(true);
        time_left = new QLabel(this);
        time_left->setObjectName(QStringLiteral("timeLeft"));
        time_left->setTextFormat(Qt::PlainText);
        buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, this);
        column->addWidget(label);
        column->addWidget(bar);
        column->addWidget(time_left);
        column->addWidget(buttons);
        connect(buttons, &QDialogButtonBox::rejected, this, &ProgressDialog::reject);
    }
    void reject() override {
        on_cancel_();
        label->setText(QStringLiteral("Cancelling\u2026"));
        buttons->button(QDialogButtonBox::Cancel)->setEnabled(false);
    }

    QLabel* label = nullptr;
    QProgressBar* bar = nullptr;
    QLabel* time_left = nullptr;
    QDialogButtonBox* buttons = nullptr;

private:
    std::function<void()> on_cancel_;
};

// `name` with a place to break between every two characters as the user sees them (a
// zero-width space, drawn as nothing): a name has no blanks, and the label could otherwise
// only cut it off. The label is only read, never copied from.
QString breakable_name(const QString& name) {
    QString out;
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, name);
    qsizetype from = 0;
    for (qsizetype at = graphemes.toNextBoundary(); at > 0; at = graphemes.toNextBoundary()) {
        out += QStringView(name).mid(from, at - from);
        if (at < name.size()) out += QChar(u'\u200B');
        from = at;
    }
    return out;
}

}  // namespace

WindowWork::WindowWork(QWidget* window, UserDialogs& dialogs, QString output_name, std::chrono::milliseconds delay)
    : window_(window), dialogs_(dialogs), output_name_(std::move(output_name)), delay_(delay) {
    auto* dialog = new ProgressDialog(window_, [this] { cancel(); });
    dialog_ = dialog;
    label_ = dialog->label;
    bar_ = dialog->bar;
    time_left_ = dialog->time_left;
    // Only a name wider than half the dialog's narrowest gets places to break.
    if (QFontMetricsF(label_->font()).horizontalAdvance(output_name_) > dialog->minimumWidth() / 2.0)
        output_name_ = breakable_name(output_name_);
}

QString time_left_text(double seconds) {
    if (seconds < 10) return QStringLiteral("A few seconds left");
    if (seconds < 55) {
        // In steps of five seconds.
        return QStringLiteral("About %1 seconds left").arg(static_cast<int>(std::lround(seconds / 5)) * 5);
    }
    const auto minutes = static_cast<int>(std::lround(seconds / 60));
    return minutes <= 1 ? QStringLiteral("About 1 minute left") : QStringLiteral("About %1 minutes left").arg(minutes);
}

void WindowWork::expect(std::uint64_t compare_bytes, std::uint64_t target_bytes) {
    const std::lock_guard lock(mutex_);
    compare_bytes_ = compare_bytes;
    target_bytes_ = target_bytes;
}

double WindowWork::after(ori::Stage stage) const {
    const auto compare = static_cast<double>(compare_bytes_);
    const auto target = static_cast<double>(target_bytes_);
    switch (stage) {
        case ori::Stage::reading_target: return compare + target;
        case ori::Stage::comparing: return target;
        case ori::Stage::searching: return target;
        case ori::Stage::writing: return 0;
    }
    return 0;
}

WindowWork::~WindowWork() { delete dialog_; }

void WindowWork::run(const std::function<void(ori::MessageBoxes&)>& work) {
    std::exception_ptr failure;
    QEventLoop loop;
    std::unique_ptr<QThread> thread(QThread::create([&] {
        try {
            work(*this);
        } catch (...) {
            failure = std::current_exception();
        }
    }));
    QObject::connect(thread.get(), &QThread::finished, &loop, &QEventLoop::quit);
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, &loop, [this] { refresh(); });
    ticker.start(50);

    // The busy cursor with an arrow: the window still answers, and Cancel can be pressed.
    QApplication::setOverrideCursor(Qt::BusyCursor);
    quiet_.start();
    running_.start();
    thread->start();
    loop.exec();
    // The loop also ends when the program is told to quit (the session ends): the work is
    // stopped then rather than waited for.
    if (!thread->isFinished()) cancel();
    thread->wait();
    worked_before_ms_ += running_.elapsed();
    QApplication::restoreOverrideCursor();
    // Work that needed the dialog is followed by its save at once: no half-second gap for it.
    show_at_once_ = dialog_->isVisible();
    dialog_->hide();
    if (failure) std::rethrow_exception(failure);
}

void WindowWork::refresh() {
    if (box_open_) return;
    if (!dialog_->isVisible()) {
        if (!show_at_once_ && quiet_.elapsed() < delay_.count()) return;
        dialog_->show();
    }
    if (stop_) return;  // "Cancelling…" stays
    ori::Stage stage;
    double whole = 0;
    {
        const std::lock_guard lock(mutex_);
        stage = stage_;
        whole = whole_;
    }
    if (const QString text = stage_text(stage, output_name_); text != label_->text()) {
        label_->setText(text);
        // Taller for a wrapped name: the dialog grows by what the label lacks.
        const int lacking = label_->heightForWidth(label_->width()) - label_->height();
        if (lacking > 0) {
            dialog_->setMinimumHeight(dialog_->height() + lacking);
            dialog_->resize(dialog_->width(), dialog_->height() + lacking);
        }
    }
    bar_->setValue(std::max(bar_->value(), static_cast<int>(whole * 1000.0)));

    // The time left: the time worked so far for the part done, once the run has gone on for
    // two seconds and two estimates half a second apart agree within a third.
    const qint64 worked = worked_before_ms_ + running_.elapsed() - in_boxes_ms_;
    if (whole <= 0.005 || worked < 500) return;
    if (estimate_at_ms_ < 0 || worked - estimate_at_ms_ >= 500) {
        const double estimate = static_cast<double>(worked) / 1000.0 * (1.0 - whole) / whole;
        const double larger = std::max(estimate, estimate_s_), smaller = std::min(estimate, estimate_s_);
        estimate_steady_ = estimate_steady_ || (estimate_at_ms_ >= 0 && larger <= smaller * 4.0 / 3.0 + 1.0);
        estimate_s_ = estimate;
        estimate_at_ms_ = worked;
    }
    if (worked >= 2000 && estimate_steady_) time_left_->setText(time_left_text(estimate_s_));
}

bool WindowWork::progress(ori::Stage stage, std::uint64_t done, std::uint64_t total) {
    {
        const std::lock_guard lock(mutex_);
        if (!started_ || stage != stage_) {
            // A new stage takes its share of what is left of the bar: its own bytes among
            // those of the stages still to come.
            base_ = whole_;
            left_ = static_cast<double>(total) + after(stage);
            stage_ = stage;
            started_ = true;
        }
        if (left_ > 0) {
            const double part = std::min(static_cast<double>(done), left_) / left_;
            whole_ = std::max(whole_, base_ + (1.0 - base_) * part);
        }
    }
    return !stop_;
}

void WindowWork::as_box(const std::function<void()>& show) {
    const auto on_window = [&] {
        box_open_ = true;
        dialog_->hide();
        QApplication::restoreOverrideCursor();
        QElapsedTimer open;
        open.start();
        show();
        in_boxes_ms_ += open.elapsed();  // the user's time reading is no work
        QApplication::setOverrideCursor(Qt::BusyCursor);
        box_open_ = false;
        show_at_once_ = false;
        quiet_.start();
    };
    if (QThread::currentThread() == window_->thread()) {
        on_window();
    } else {
        QMetaObject::invokeMethod(window_, on_window, Qt::BlockingQueuedConnection);
    }
}

void WindowWork::refuse(const ori::Refusal& refusal) {
    const Message message = refusal_message(refusal);
    as_box([&] { dialogs_.show_error(window_, message.title, message.text); });
}

bool WindowWork::ask(const ori::Question& question) {
    const Message message = question_message(question);
    bool yes = false;
    as_box([&] { yes = dialogs_.ask_yes_no(window_, message.title, message.text); });
    return yes;
}
