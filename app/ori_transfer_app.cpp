#include "ori_transfer_app.h"

#include "drop_button.h"
#include "output_path.h"
#include "report_text.h"
#include "window_work.h"

#include <QApplication>
#include <QCloseEvent>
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
#include <QResizeEvent>
#include <QSettings>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <new>
#include <vector>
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

template <class Button>
Button* fixed_button(const QString& text, int height, int width, QWidget* parent) {
    auto* button = new Button(text, parent);
    button->setFixedSize(width, height);
    return button;
}

// The line of chosen names: one line always, given its width by the window alone (however
// long the names, it never widens the window). Each change of width fits the names again.
class NamesLine : public QLabel {
public:
    NamesLine(QWidget* parent, std::function<void()> refit) : QLabel(parent), refit_(std::move(refit)) {
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        if (event->size().width() != event->oldSize().width()) refit_();
    }

private:
    std::function<void()> refit_;
};

// How wide each of `widths` may be so that together they take at most `room`: those narrower
// than an even share keep their width, the rest share what is left evenly.
std::vector<int> fair_widths(const std::vector<int>& widths, int room) {
    std::vector<std::size_t> order(widths.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return widths[a] < widths[b]; });
    std::vector<int> fair(widths.size());
    int left = std::max(room, 0);
    for (std::size_t k = 0; k < order.size(); ++k) {
        const int share = left / static_cast<int>(order.size() - k);
        fair[order[k]] = std::min(widths[order[k]], share);
        left -= fair[order[k]];
    }
    return fair;
}

// The folder the file dialogs open in: that of the file last chosen, on any button and in
// any earlier run; none (the working folder) the first time or when it has gone.
QSettings user_settings() {
    return QSettings(QSettings::defaultFormat(), QSettings::UserScope, QString::fromUtf16(settings_organisation),
                     QString::fromUtf16(settings_application));
}
const QString last_folder_key = QStringLiteral("last_folder");

QString last_folder() {
    const QString folder = user_settings().value(last_folder_key).toString();
    return !folder.isEmpty() && QFileInfo(folder).isDir() ? folder : QString();
}

void remember_folder_of(const QString& file) {
    user_settings().setValue(last_folder_key, QFileInfo(file).absolutePath());
}

bool save_file(const fs::path& path, std::span<const std::uint8_t> bytes, ori::Progress& progress,
               const ori::SaveRules& rules) {
    return ori::save_bytes(path, bytes, progress, rules);
}

// The real engine, with its own buffer size.
ori::TransferResult transfer_files(const std::filesystem::path& mod, const std::filesystem::path& ori,
                                   const std::filesystem::path& target, ori::MessageBoxes& boxes) {
    return ori::analyse_and_patch(mod, ori, target, boxes);
}

}  // namespace

OriTransferApp::OriTransferApp(std::unique_ptr<UserDialogs> dialogs, TransferFunction transfer, SaveFunction save)
    : dialogs_(dialogs ? std::move(dialogs) : std::make_unique<QtDialogs>()),
      transfer_(transfer ? std::move(transfer) : transfer_files),
      save_(save ? std::move(save) : save_file) {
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
    mod_button_ = fixed_button<DropButton>(QStringLiteral("Select MOD File"), 55, 300, frame);
    ori_button_ = fixed_button<DropButton>(QStringLiteral("Select ORI (paired)"), 55, 300, frame);
    target_button_ = fixed_button<DropButton>(QStringLiteral("Select TARGET ORI"), 55, 300, frame);
    for (QPushButton* b : {mod_button_, ori_button_, target_button_}) buttons->addWidget(b, 0, Qt::AlignHCenter);

    column->addSpacing(15 + 30);
    transfer_button_ = fixed_button<QPushButton>(QStringLiteral("\U0001F504 Transfer Changes"), 60, 280, central);
    transfer_button_->setFont(bold_font(20));
    column->addWidget(transfer_button_, 0, Qt::AlignHCenter);

    // What is chosen, in one small line under the transfer button.
    choices_ = new NamesLine(central, [this] { show_choices(); });
    choices_->setObjectName(QStringLiteral("chosenFiles"));
    choices_->setTextFormat(Qt::PlainText);
    choices_->setAlignment(Qt::AlignHCenter);
    choices_->setContentsMargins(20, 0, 20, 0);
    column->addSpacing(10);
    column->addWidget(choices_);
    show_choices();

    column->addSpacing(30);
    column->addStretch(1);

    // Enter presses the focused button, as Space does; a push button outside a dialog takes
    // Enter only when it is an auto-default one. The sizes are fixed, so nothing moves.
    for (QPushButton* b : this->buttons()) b->setAutoDefault(true);

    connect(mod_button_, &QPushButton::clicked, this, &OriTransferApp::pick_mod);
    connect(ori_button_, &QPushButton::clicked, this, &OriTransferApp::pick_ori);
    connect(target_button_, &QPushButton::clicked, this, &OriTransferApp::pick_target);
    connect(mod_button_, &DropButton::file_dropped, this, &OriTransferApp::drop_mod);
    connect(ori_button_, &DropButton::file_dropped, this, &OriTransferApp::drop_ori);
    connect(target_button_, &DropButton::file_dropped, this, &OriTransferApp::drop_target);
    connect(transfer_button_, &QPushButton::clicked, this, &OriTransferApp::run_transfer);
}

OriTransferApp::~OriTransferApp() = default;

std::array<QPushButton*, 4> OriTransferApp::buttons() const {
    return {mod_button_, ori_button_, target_button_, transfer_button_};
}

void OriTransferApp::closeEvent(QCloseEvent* event) {
    if (work_ != nullptr) {
        // Closing during a transfer stops it; the window closes once it has, leaving nothing behind.
        work_->cancel();
        close_when_done_ = true;
        event->ignore();
        return;
    }
    QMainWindow::closeEvent(event);
}

const QString mod_title = QStringLiteral("MOD Selected");
const QString ori_title = QStringLiteral("ORI Selected");
const QString target_title = QStringLiteral("TARGET Selected");

void OriTransferApp::pick_mod() { pick(mod_path, mod_button_, QStringLiteral("MOD files (*.mod)"), mod_title); }

void OriTransferApp::pick_ori() { pick(ori_path, ori_button_, QStringLiteral("ORI files (*.ori)"), ori_title); }

void OriTransferApp::pick_target() {
    // "*" rather than "*.*": the latter hides names without a dot, such as a TARGET called "car".
    pick(target_path, target_button_, QStringLiteral("All files (*)"), target_title);
}

void OriTransferApp::drop_mod(const QString& path) { choose(mod_path, mod_button_, path, mod_title); }

void OriTransferApp::drop_ori(const QString& path) { choose(ori_path, ori_button_, path, ori_title); }

void OriTransferApp::drop_target(const QString& path) { choose(target_path, target_button_, path, target_title); }

void OriTransferApp::pick(std::optional<QString>& field, DropButton* button, const QString& filter,
                          const QString& title) {
    const QString chosen = dialogs_->choose_file(this, filter, last_folder());
    if (chosen.isEmpty()) return;  // cancelled: an earlier choice stays
    choose(field, button, chosen, title);
}

void OriTransferApp::choose(std::optional<QString>& field, DropButton* button, const QString& path,
                            const QString& title) {
    if (work_ != nullptr) return;  // a drop that arrives while a transfer runs
    field = path;
    button->setToolTip(QDir::toNativeSeparators(path));
    show_choices();
    remember_folder_of(path);
    dialogs_->show_info(this, title, QFileInfo(path).fileName());
}

void OriTransferApp::show_choices() {
    const QString line = QStringLiteral("MOD: %1 \u00B7 ORI: %2 \u00B7 TARGET: %3");
    const std::array<const std::optional<QString>*, 3> paths{&mod_path, &ori_path, &target_path};
    std::array<QString, 3> names;
    QStringList full;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const std::optional<QString>& p = *paths[i];
        names[i] = p ? QFileInfo(*p).fileName() : QStringLiteral("\u2014");
        full << (p ? QDir::toNativeSeparators(*p) : QStringLiteral("\u2014"));
    }

    // Until the layout gives the line its width (the window not yet shown) the names stand
    // whole; from then on each is cut in the middle as far as the line's width needs.
    if (choices_->testAttribute(Qt::WA_Resized)) {
        choices_->ensurePolished();  // the style sheet sets the line's font
        const QFontMetrics metrics(choices_->font());
        std::vector<int> widths;
        for (const QString& n : names) widths.push_back(metrics.horizontalAdvance(n));
        // A pixel a name to spare: the line may measure a little more than its parts.
        const int room = choices_->contentsRect().width() - metrics.horizontalAdvance(line.arg(QString(), QString(), QString())) -
                         static_cast<int>(names.size());
        const std::vector<int> fair = fair_widths(widths, room);
        for (std::size_t i = 0; i < names.size(); ++i)
            if (fair[i] < widths[i]) names[i] = metrics.elidedText(names[i], Qt::ElideMiddle, fair[i]);
    }
    choices_->setText(line.arg(names[0], names[1], names[2]));
    // The full paths, one a line, escaped: a name is never read as markup.
    choices_->setToolTip(QStringLiteral("<p style=\"white-space:pre\">%1</p>")
                             .arg(QStringLiteral("MOD: %1\nORI: %2\nTARGET: %3")
                                      .arg(full[0], full[1], full[2])
                                      .toHtmlEscaped()));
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

    // The buttons rest while the work runs; the window goes on painting and answering.
    WindowWork work(this, *dialogs_, QFileInfo(out).fileName());
    struct Running {
        OriTransferApp& app;
        Running(OriTransferApp& a, WindowWork& w) : app(a) {
            app.work_ = &w;
            for (QPushButton* b : app.buttons()) b->setEnabled(false);
        }
        Running(const Running&) = delete;
        Running& operator=(const Running&) = delete;
        ~Running() {
            app.work_ = nullptr;
            for (QPushButton* b : app.buttons()) b->setEnabled(true);
            if (app.close_when_done_) QTimer::singleShot(0, &app, &QWidget::close);
        }
    } running(*this, work);

    ori::TransferResult result;
    try {
        work.run([&](ori::MessageBoxes& boxes) { result = transfer_(mod, ori, target, boxes); });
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

    // Cancelled: by the user, or by closing the window. Either way no box follows.
    if (result.status == ori::TransferStatus::cancel || work.cancelled()) return;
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
            save_and_report(work, out, out_path, std::move(found.patched), ori::output_rules(result), found.count,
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
    save_and_report(work, out, out_path, std::move(result.patched), ori::output_rules(result), result.count,
                    QString::fromStdString(ori::written_details(result.written, result.written_total) + "\n" +
                                           ori::target_details(result.target_vs_ori)));
}

void OriTransferApp::save_and_report(WindowWork& work, const QString& out, const fs::path& out_path,
                                     ori::ByteImage patched, const ori::SaveRules& rules, std::uint64_t count,
                                     const QString& details) {
    // Every way saving can fail ends in a box; the window and the user's choices stay.
    QString save_failure;
    bool saved = false;
    try {
        work.run([&](ori::MessageBoxes& progress) { saved = save_(out_path, patched.bytes(), progress, rules); });
    } catch (const ori::OutputIsInput&) {
        // The output's name came to stand for an input while the work ran (a link made meanwhile).
        dialogs_->show_error(this, QString::fromUtf16(output_is_input_title), output_is_input_text(out));
        return;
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
    if (!saved) return;  // cancelled: no temporary is left, and any earlier output is unchanged
    patched = ori::ByteImage();  // written: no need to hold it while the box is open

    dialogs_->show_info(this, QStringLiteral("Complete"),
                        QStringLiteral("Applied %1 changes.\n\nSaved as:\n%2").arg(count).arg(out), details);
}
