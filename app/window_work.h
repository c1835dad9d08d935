#pragma once

#include <QElapsedTimer>
#include <QPointer>
#include <QString>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

#include "transfer.h"
#include "user_dialogs.h"

class QDialog;
class QLabel;
class QProgressBar;

// The window's long work (a transfer, a save) on a worker thread, so the window keeps
// painting and answering. The engine's boxes still appear on the window, modal and in their
// order, while the worker waits for the answer. Work that runs longer than `delay` gets a
// modal progress dialog with Cancel; shorter work shows none.
class WindowWork final : public ori::MessageBoxes {
public:
    // `output_name` names the file in "Writing …".
    WindowWork(QWidget* window, UserDialogs& dialogs, QString output_name,
               std::chrono::milliseconds delay = std::chrono::milliseconds(500));
    WindowWork(const WindowWork&) = delete;
    WindowWork& operator=(const WindowWork&) = delete;
    ~WindowWork() override;

    // Runs `work` on a worker thread and returns once it has ended, with what it threw
    // thrown again here. The window's events are handled meanwhile.
    void run(const std::function<void(ori::MessageBoxes&)>& work);

    // Asks the work to stop; it ends at its next word of progress.
    void cancel() { stop_ = true; }
    [[nodiscard]] bool cancelled() const { return stop_; }

    // Called by the worker.
    void refuse(const ori::Refusal& refusal) override;
    bool ask(const ori::Question& question) override;
    bool progress(ori::Stage stage, std::uint64_t done, std::uint64_t total) override;

private:
    // Runs `show` on the window's thread, as a box of its own: the progress dialog and the
    // busy cursor step aside meanwhile, and the delay starts again after it.
    void as_box(const std::function<void()>& show);
    void refresh();

    QWidget* window_;
    UserDialogs& dialogs_;
    QString output_name_;
    std::chrono::milliseconds delay_;
    std::atomic<bool> stop_{false};

    std::mutex mutex_;  // guards the three below, written by the worker
    ori::Stage stage_ = ori::Stage::reading_target;
    std::uint64_t done_ = 0;
    std::uint64_t total_ = 0;

    QElapsedTimer quiet_;  // since the work started, or since its last box closed
    bool box_open_ = false;
    bool show_at_once_ = false;  // the previous work showed the dialog
    QDialog* dialog_ = nullptr;
    QLabel* label_ = nullptr;
    QProgressBar* bar_ = nullptr;
};
