#include "window_work.h"

#include "messages.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QEventLoop>
#include <QFileInfo>
#include <QLabel>
#include <QMetaObject>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include <exception>
#include <memory>
#include <utility>

namespace {

// Cancel, Escape and the close button all ask the work to stop; the dialog stays until it has.
class ProgressDialog : public QDialog {
public:
    ProgressDialog(QWidget* parent, std::function<void()> on_cancel)
        : QDialog(parent), on_cancel_(std::move(on_cancel)) {
        setObjectName(QStringLiteral("progressDialog"));
        setWindowTitle(QStringLiteral("TRAMVEX ORI Change Transfer"));
        setWindowModality(Qt::WindowModal);
        setMinimumWidth(420);
        auto* column = new QVBoxLayout(this);
        label = new QLabel(this);
        label->setTextFormat(Qt::PlainText);
        bar = new QProgressBar(this);
        bar->setRange(0, 1000);
        bar->setTextVisible(false);
        buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, this);
        column->addWidget(label);
        column->addWidget(bar);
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
    QDialogButtonBox* buttons = nullptr;

private:
    std::function<void()> on_cancel_;
};

}  // namespace

WindowWork::WindowWork(QWidget* window, UserDialogs& dialogs, QString output_name, std::chrono::milliseconds delay)
    : window_(window), dialogs_(dialogs), output_name_(std::move(output_name)), delay_(delay) {
    auto* dialog = new ProgressDialog(window_, [this] { cancel(); });
    dialog_ = dialog;
    label_ = dialog->label;
    bar_ = dialog->bar;
}

WindowWork::~WindowWork() { delete dialog_; }

void WindowWork::run(const std::function<void(ori::MessageBoxes&)>& work) {
    {
        const std::lock_guard lock(mutex_);
        done_ = total_ = 0;
    }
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
    thread->start();
    loop.exec();
    // The loop also ends when the program is told to quit (the session ends): the work is
    // stopped then rather than waited for.
    if (!thread->isFinished()) cancel();
    thread->wait();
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
    std::uint64_t done = 0, total = 0;
    {
        const std::lock_guard lock(mutex_);
        stage = stage_;
        done = done_;
        total = total_;
    }
    label_->setText(stage_text(stage, output_name_));
    if (total == 0) {
        bar_->setRange(0, 0);  // nothing measured yet: a moving bar
    } else {
        bar_->setRange(0, 1000);
        bar_->setValue(static_cast<int>(static_cast<double>(done) / static_cast<double>(total) * 1000.0));
    }
}

bool WindowWork::progress(ori::Stage stage, std::uint64_t done, std::uint64_t total) {
    {
        const std::lock_guard lock(mutex_);
        stage_ = stage;
        done_ = done;
        total_ = total;
    }
    return !stop_;
}

void WindowWork::as_box(const std::function<void()>& show) {
    const auto on_window = [&] {
        box_open_ = true;
        dialog_->hide();
        QApplication::restoreOverrideCursor();
        show();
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
