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
// progress dialog with Cancel; shorter work shows none. The dialog leaves the window open to
// the window system's close request (which closing it as Cancel does); the window's buttons
// rest meanwhile.
//
// One bar stands for the whole run, the transfer and its save: each stage takes its share of
// what is left of the bar, so it never goes back. The percentage stands on it, and the time
// left under it once the run has gone on long enough for a steady estimate.
class WindowWork final : public ori::MessageBoxes {
public:
    // `output_name` names the file in "Writing …".
    WindowWork(QWidget* window, UserDialogs& dialogs, QString output_name,
               std::chrono::milliseconds delay = std::chrono::milliseconds(500));
    WindowWork(const WindowWork&) = delete;
    WindowWork& operator=(const WindowWork&) = delete;
    ~WindowWork() override;

    // How many bytes the run will compare (MOD's size) and read and write (TARGET's), so
    // the bar gives each stage its share from the start.
    void expect(std::uint64_t compare_bytes, std::uint64_t target_bytes);

    // Runs `work` on a worker thread and returns once it has ended, with what it threw
    // thrown again here. The window's events are handled meanwhile. A run that follows
    // goes on with the same bar.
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

    // The bytes still to come after `stage`, as expected.
    [[nodiscard]] double after(ori::Stage stage) const;

    std::mutex mutex_;  // guards the five below, written by the worker
    ori::Stage stage_ = ori::Stage::reading_target;
    bool started_ = false;  // some stage has spoken
    double base_ = 0;       // the whole run's part done before this stage began, 0 to 1
    double left_ = 0;       // the bytes of this stage and those after it, as it began
    double whole_ = 0;      // the whole run's part done, 0 to 1

    std::uint64_t compare_bytes_ = 0;
    std::uint64_t target_bytes_ = 0;

    QElapsedTimer quiet_;  // since the work started, or since its last box closed
    QElapsedTimer running_;       // since this run() began
    qint64 worked_before_ms_ = 0;  // the time of the runs before it
    qint64 in_boxes_ms_ = 0;       // the time the engine's boxes stood open meanwhile
    qint64 estimate_at_ms_ = -1;  // when the last estimate was taken, in work time
    double estimate_s_ = 0;       // ... and what it said was left
    bool estimate_steady_ = false;
    bool box_open_ = false;
    bool show_at_once_ = false;  // the previous work showed the dialog
    QDialog* dialog_ = nullptr;
    QLabel* label_ = nullptr;
    QProgressBar* bar_ = nullptr;
    QLabel* time_left_ = nullptr;
};

// The time left as the progress dialog says it, from an estimate in seconds.
QString time_left_text(double seconds);
