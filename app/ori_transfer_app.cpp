#include "ori_transfer_app.h"

#include "output_path.h"
#include "report_text.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QFont>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QImageReader>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

#include <new>
#include <system_error>

namespace fs = std::filesystem;

namespace {

QFont bold_font(int pixel_size) {
    QFont font(QStringLiteral("Segoe UI"));
    font.setStyleHint(QFont::SansSerif);  // where Segoe UI is absent, the system's sans
    font.setPixelSize(pixel_size);
    font.setBold(true);
    return font;
}

QPushButton* fixed_button(const QString& text, int height, int width, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setFixedSize(width, height);
    return button;
}

// The busy cursor while large files are read, compared or written, so a frozen-looking
// window does not look hung.
class BusyCursor {
public:
    BusyCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    BusyCursor(const BusyCursor&) = delete;
    BusyCursor& operator=(const BusyCursor&) = delete;
    ~BusyCursor() { pause(); }
    void pause() {
        if (active_) QApplication::restoreOverrideCursor();
        active_ = false;
    }
    void resume() {
        if (!active_) QApplication::setOverrideCursor(Qt::WaitCursor);
        active_ = true;
    }

private:
    bool active_ = true;
};

// Engine boxes shown as modal children of the window, with the ordinary cursor.
class WindowBoxes : public ori::MessageBoxes {
public:
    WindowBoxes(UserDialogs& dialogs, QWidget* parent, BusyCursor& busy)
        : dialogs_(dialogs), parent_(parent), busy_(busy) {}
    void show_error(const std::string& title, const std::string& text) override {
        busy_.pause();
        dialogs_.show_error(parent_, QString::fromStdString(title), QString::fromStdString(text));
        busy_.resume();
    }
    bool ask_yes_no(const std::string& title, const std::string& text) override {
        busy_.pause();
        const bool yes = dialogs_.ask_yes_no(parent_, QString::fromStdString(title), QString::fromStdString(text));
        busy_.resume();
        return yes;
    }

private:
    UserDialogs& dialogs_;
    QWidget* parent_;
    BusyCursor& busy_;
};

}  // namespace

OriTransferApp::OriTransferApp(std::unique_ptr<UserDialogs> dialogs, TransferFunction transfer, SaveFunction save)
    : dialogs_(dialogs ? std::move(dialogs) : std::make_unique<QtDialogs>()),
      transfer_(std::move(transfer)),
      save_(std::move(save)) {
    setWindowTitle(QString::fromUtf8(maker_web_address) + QStringLiteral(" \u2014 TRAMVEX ORI Change Transfer"));
    resize(600, 600);

    // The icon is optional: a missing or unreadable file leaves the default. Only a regular
    // file is read: a named pipe of that name would block start-up until someone wrote to it.
    const QString icon_file = QStringLiteral("quorvel_icon.ico");
    if (QFileInfo(icon_file).isFile()) {
        QImageReader reader(icon_file);
        QIcon icon;
        do {
            const QImage image = reader.read();
            if (!image.isNull()) icon.addPixmap(QPixmap::fromImage(image));
        } while (reader.jumpToNextImage());
        if (!icon.isNull()) setWindowIcon(icon);
    }

    build_ui();
}

void OriTransferApp::build_ui() {
    auto* central = new QWidget(this);
    setCentralWidget(central);

    // Spaces around neighbouring widgets add up, so the gaps are the sums of both sides.
    auto* column = new QVBoxLayout(central);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* title = new QLabel(QStringLiteral("TRAMVEX ORI Transfer Tool"), central);
    title->setFont(bold_font(28));
    column->addSpacing(30);
    column->addWidget(title, 0, Qt::AlignHCenter);
    column->addSpacing(30 + 15);

    auto* frame = new QFrame(central);
    frame->setObjectName(QStringLiteral("selectionFrame"));
    auto* frame_row = new QHBoxLayout;
    frame_row->setContentsMargins(20, 0, 20, 0);
    frame_row->addWidget(frame, 0, Qt::AlignHCenter);
    column->addLayout(frame_row);

    auto* buttons = new QVBoxLayout(frame);
    buttons->setContentsMargins(0, 12, 0, 12);
    buttons->setSpacing(12 + 12);
    auto* mod_button = fixed_button(QStringLiteral("Select MOD File"), 55, 300, frame);
    auto* ori_button = fixed_button(QStringLiteral("Select ORI (paired)"), 55, 300, frame);
    auto* target_button = fixed_button(QStringLiteral("Select TARGET ORI"), 55, 300, frame);
    for (QPushButton* b : {mod_button, ori_button, target_button}) buttons->addWidget(b, 0, Qt::AlignHCenter);

    column->addSpacing(15 + 30);
    auto* transfer_button = fixed_button(QStringLiteral("\U0001F504 Transfer Changes"), 60, 280, central);
    transfer_button->setFont(bold_font(20));
    column->addWidget(transfer_button, 0, Qt::AlignHCenter);
    column->addSpacing(30);
    column->addStretch(1);

    connect(mod_button, &QPushButton::clicked, this, &OriTransferApp::pick_mod);
    connect(ori_button, &QPushButton::clicked, this, &OriTransferApp::pick_ori);
    connect(target_button, &QPushButton::clicked, this, &OriTransferApp::pick_target);
    connect(transfer_button, &QPushButton::clicked, this, &OriTransferApp::run_transfer);
}

void OriTransferApp::pick_mod() {
    pick(mod_path, QStringLiteral("MOD files (*.mod)"), QStringLiteral("MOD Selected"));
}

void OriTransferApp::pick_ori() {
    pick(ori_path, QStringLiteral("ORI files (*.ori)"), QStringLiteral("ORI Selected"));
}

void OriTransferApp::pick_target() {
    // "*" rather than "*.*": the latter hides names without a dot, such as a TARGET called "car".
    pick(target_path, QStringLiteral("All files (*)"), QStringLiteral("TARGET Selected"));
}

void OriTransferApp::pick(std::optional<QString>& field, const QString& filter, const QString& title) {
    const QString chosen = dialogs_->choose_file(this, filter);
    if (chosen.isEmpty()) return;  // cancelled: an earlier choice stays
    field = chosen;
    dialogs_->show_info(this, title, QFileInfo(chosen).fileName());
}

void OriTransferApp::run_transfer() {
    if (!mod_path || !ori_path || !target_path) {
        dialogs_->show_error(this, QStringLiteral("Error"), QStringLiteral("Select all three files."));
        return;
    }

    const fs::path mod = to_fs_path(*mod_path);
    const fs::path ori = to_fs_path(*ori_path);
    const fs::path target = to_fs_path(*target_path);
    const QString out = patched_output_path(*target_path);
    const fs::path out_path = to_fs_path(out);

    // A MOD saved by an earlier run can carry exactly the output's name; writing would destroy it.
    if (same_file(out_path, mod) || same_file(out_path, ori) || same_file(out_path, target)) {
        dialogs_->show_error(this, QString::fromUtf16(output_is_input_title), output_is_input_text(out));
        return;
    }

    ori::TransferResult result;
    try {
        BusyCursor busy;
        WindowBoxes boxes(*dialogs_, this, busy);
        result = transfer_(mod, ori, target, boxes);
    } catch (const ori::FileError& e) {
        dialogs_->show_error(this, QStringLiteral("File error"),
                             QString::fromStdString(e.what()) + QStringLiteral("\n\nNo file was written."));
        return;
    } catch (const std::bad_alloc&) {
        dialogs_->show_error(this, QStringLiteral("File error"),
                             QStringLiteral("Not enough memory to hold the three files.\n\nNo file was written."));
        return;
    } catch (const std::exception& e) {
        // Anything else must not take the window down with the user's choices.
        dialogs_->show_error(this, QStringLiteral("Error"),
                             QString::fromStdString(e.what()) + QStringLiteral("\n\nNo file was written."));
        return;
    }

    if (result.status == ori::TransferStatus::cancel) return;
    if (result.status == ori::TransferStatus::failed) {
        // Where TARGET disagrees, when it was compared at all; size refusals have no such details.
        std::string details = result.mismatch ? ori::mismatch_details(*result.mismatch) : std::string();
        if (result.search && result.search->found) {
            // The same box, with the place found first and one more button to transfer there.
            ori::Placement& found = *result.search->found;
            details = ori::placement_summary(found) + (details.empty() ? "" : "\n") + details;
            if (!dialogs_->show_error_offering(this, QString::fromUtf16(mismatch_title),
                                               QString::fromUtf16(mismatch_text), QString::fromStdString(details),
                                               QString::fromUtf16(found_places_action))) {
                return;
            }
            save_and_report(out, out_path, std::move(found.patched), found.count,
                            QString::fromStdString(ori::placement_details(found)));
            return;
        }
        if (result.search) {
            const std::string why = ori::unplaced_details(*result.search);
            details += (details.empty() || why.empty() ? "" : "\n") + why;
        }
        dialogs_->show_error(this, QString::fromUtf16(mismatch_title), QString::fromUtf16(mismatch_text),
                             QString::fromStdString(details));
        return;
    }
    save_and_report(out, out_path, std::move(result.patched), result.count,
                    QString::fromStdString(ori::written_details(result.written, result.written_total) + "\n" +
                                           ori::target_details(result.target_vs_ori)));
}

void OriTransferApp::save_and_report(const QString& out, const fs::path& out_path, ori::ByteImage patched,
                                     std::uint64_t count, const QString& details) {
    // Every way saving can fail ends in a box; the window and the user's choices stay.
    QString save_failure;
    try {
        BusyCursor busy;
        save_(out_path, patched.bytes());
    } catch (const ori::FileError& e) {
        save_failure = QString::fromStdString(e.what());
    } catch (const std::bad_alloc&) {
        save_failure = QStringLiteral("Cannot write \"%1\": not enough memory.").arg(out);
    } catch (const std::exception& e) {
        save_failure = QStringLiteral("Cannot write \"%1\": %2").arg(out, QString::fromStdString(e.what()));
    } catch (...) {
        save_failure = QStringLiteral("Cannot write \"%1\": an unexpected error occurred.").arg(out);
    }
    if (!save_failure.isEmpty()) {
        dialogs_->show_error(this, QStringLiteral("File error"),
                             save_failure + QStringLiteral("\n\nThe patched file was not saved; any earlier file of "
                                                           "that name is unchanged."));
        return;
    }
    patched = ori::ByteImage();  // written: no need to hold it while the box is open

    dialogs_->show_info(this, QStringLiteral("Complete"),
                        QStringLiteral("Applied %1 changes.\n\nSaved as:\n%2").arg(count).arg(out), details);
}
