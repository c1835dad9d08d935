#include "ori_transfer_app.h"

#include "drop_button.h"
#include "output_path.h"
#include "target_run.h"
#include "window_work.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFileInfo>
#include <QFont>
#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QResizeEvent>
#include <QSettings>
#include <QTextDocument>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <vector>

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

// Enter held down repeats: the first press runs the transfer, and the repeats would then
// press Cancel in the progress dialog and close the boxes unread. Only a fresh press counts,
// as with Space.
class HeldEnter : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::KeyPress) {
            const auto* key = static_cast<QKeyEvent*>(event);
            if (key->isAutoRepeat() && (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)) return true;
        }
        return QObject::eventFilter(watched, event);
    }
};

// A file name as one line shows it: a control character (a line break is allowed in a name
// on Linux) as its visible picture, U+2400 onwards.
QString readable(QString name) {
    for (QChar& c : name) {
        if (c.unicode() < 0x20) c = QChar(static_cast<char16_t>(0x2400 + c.unicode()));
        if (c.unicode() == 0x7f) c = QChar(u'\u2421');
    }
    return name;
}

// A name that holds right-to-left text or direction marks, set apart (U+2068 … U+2069) so
// that its direction cannot reorder the labels and the other names around it.
QString isolated(const QString& name) {
    const bool sets_direction = std::any_of(name.cbegin(), name.cend(), [](QChar c) {
        switch (c.direction()) {
            case QChar::DirR: case QChar::DirAL: case QChar::DirRLE: case QChar::DirRLO: case QChar::DirLRE:
            case QChar::DirLRO: case QChar::DirPDF: case QChar::DirRLI: case QChar::DirLRI: case QChar::DirFSI:
            case QChar::DirPDI: return true;
            default: return false;
        }
    });
    return sets_direction ? u'\u2068' + name + u'\u2069' : name;
}

// The folders the file dialogs open in, one for the pair and one for TARGET (MOD and ORI
// are kept together, TARGETs elsewhere): that of the file last chosen of the kind, on any
// button and in any earlier run. Before a kind has its own, the folder last chosen on any
// button as earlier versions kept it; none (the working folder) the first time or when it
// has gone.
const QString pair_folder_key = QStringLiteral("pair_folder");
const QString target_folder_key = QStringLiteral("target_folder");
const QString last_folder_key = QStringLiteral("last_folder");

QString folder_for(const QString& key) {
    const QSettings settings = user_settings();
    const QString folder = settings.value(key, settings.value(last_folder_key)).toString();
    return !folder.isEmpty() && QFileInfo(folder).isDir() ? folder : QString();
}

void remember_folder_of(const QString& file, const QString& key) {
    user_settings().setValue(key, QFileInfo(file).absolutePath());
}

}  // namespace

OriTransferApp::OriTransferApp(std::unique_ptr<UserDialogs> dialogs, TransferFunction transfer, SaveFunction save,
                               ShowInFolder show_in_folder)
    : dialogs_(dialogs ? std::move(dialogs) : std::make_unique<QtDialogs>()),
      transfer_(std::move(transfer)),
      save_(std::move(save)),
      show_in_folder_(show_in_folder ? std::move(show_in_folder) : ShowInFolder(show_in_file_manager)) {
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
    qApp->installEventFilter(new HeldEnter(this));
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

void OriTransferApp::pick_mod() {
    pick(mod_path, mod_button_, QStringLiteral("MOD files (*.mod)"), mod_title, pair_folder_key);
}

void OriTransferApp::pick_ori() {
    pick(ori_path, ori_button_, QStringLiteral("ORI files (*.ori)"), ori_title, pair_folder_key);
}

void OriTransferApp::pick_target() {
    // "*" rather than "*.*": the latter hides names without a dot, such as a TARGET called "car".
    pick(target_path, target_button_, QStringLiteral("All files (*)"), target_title, target_folder_key);
}

void OriTransferApp::drop_mod(const QString& path) { choose(mod_path, mod_button_, path, mod_title, pair_folder_key); }

void OriTransferApp::drop_ori(const QString& path) { choose(ori_path, ori_button_, path, ori_title, pair_folder_key); }

void OriTransferApp::drop_target(const QString& path) {
    choose(target_path, target_button_, path, target_title, target_folder_key);
}

void OriTransferApp::pick(std::optional<QString>& field, DropButton* button, const QString& filter,
                          const QString& title, const QString& folder_key) {
    const QString chosen = dialogs_->choose_file(this, filter, folder_for(folder_key));
    if (chosen.isEmpty()) return;  // cancelled: an earlier choice stays
    choose(field, button, chosen, title, folder_key);
}

void OriTransferApp::choose(std::optional<QString>& field, DropButton* button, const QString& path,
                            const QString& title, const QString& folder_key) {
    if (work_ != nullptr) return;  // a drop that arrives while a transfer runs
    field = path;
    // A tooltip reads what looks like markup as markup: a path that does ("<b>" in a name) is
    // given escaped, on one line; any other stays the path itself.
    const QString native_path = QDir::toNativeSeparators(path);
    button->setToolTip(Qt::mightBeRichText(native_path)
                           ? QStringLiteral("<p style=\"white-space:pre\">%1</p>").arg(native_path.toHtmlEscaped())
                           : native_path);
    show_choices();
    remember_folder_of(path, folder_key);
    dialogs_->show_info(this, title, QFileInfo(path).fileName());
}

void OriTransferApp::show_choices() {
    const QString line = QStringLiteral("MOD: %1 \u00B7 ORI: %2 \u00B7 TARGET: %3");
    const std::array<const std::optional<QString>*, 3> paths{&mod_path, &ori_path, &target_path};
    std::array<QString, 3> names;
    QStringList full;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const std::optional<QString>& p = *paths[i];
        names[i] = p ? readable(QFileInfo(*p).fileName()) : QStringLiteral("\u2014");
        full << (p ? isolated(readable(QDir::toNativeSeparators(*p))) : QStringLiteral("\u2014"));
    }

    // Until the layout gives the line its width (the window not yet shown) the names stand
    // whole; from then on each is cut in the middle as far as the line's width needs.
    const auto joined = [&line](const std::array<QString, 3>& n) {
        return line.arg(isolated(n[0]), isolated(n[1]), isolated(n[2]));
    };
    if (choices_->testAttribute(Qt::WA_Resized)) {
        choices_->ensurePolished();  // the style sheet sets the line's font
        const QFontMetricsF metrics(choices_->font());
        const qreal width = choices_->contentsRect().width();
        const std::array<QString, 3> whole = names;
        std::vector<int> widths;
        for (const QString& n : whole) widths.push_back(static_cast<int>(std::ceil(metrics.horizontalAdvance(n))));
        // The line is measured whole, as the label lays it out: its parts' advances need not
        // add up to it (kerning, a fallback font for a glyph). Where it is still too wide the
        // names get a pixel less room, until it fits.
        for (auto room = static_cast<int>(width - metrics.horizontalAdvance(joined({}))); ; --room) {
            const std::vector<int> fair = fair_widths(widths, room);
            for (std::size_t i = 0; i < names.size(); ++i)
                names[i] = fair[i] < widths[i] ? metrics.elidedText(whole[i], Qt::ElideMiddle, fair[i]) : whole[i];
            if (room <= 0 || metrics.horizontalAdvance(joined(names)) <= width) break;
        }
    }
    choices_->setText(joined(names));
    // The full paths, one a line, escaped: a name is never read as markup.
    choices_->setToolTip(QStringLiteral("<p style=\"white-space:pre\">%1</p>")
                             .arg(QStringLiteral("MOD: %1\nORI: %2\nTARGET: %3")
                                      .arg(full[0], full[1], full[2])
                                      .toHtmlEscaped()));
}

namespace {

// The window's way of showing a run: modal boxes over the window, the work on a worker thread.
// "Complete" offers to show the output in the file manager.
class WindowFront final : public Front {
public:
    WindowFront(QWidget* window, UserDialogs& dialogs, WindowWork& work, const ShowInFolder& show_in_folder,
                QString out)
        : window_(window), dialogs_(dialogs), work_(work), show_in_folder_(show_in_folder), out_(std::move(out)) {}
    void show(const Message& message) override {
        if (message.title == QString::fromUtf16(complete_title)) {
            if (dialogs_.show_info_offering(window_, message.title, message.text, message.note, message.details,
                                            QStringLiteral("Show in Folder")))
                show_in_folder_(out_);
        } else if (message.kind == Message::Kind::info) {
            dialogs_.show_info(window_, message.title, message.text, message.details);
        } else {
            dialogs_.show_error(window_, message.title, message.text, message.details);
        }
    }
    bool take_found_places(const Message& mismatch, const ori::Placement&) override {
        // The same box, with the place found first and one more button to transfer there.
        return dialogs_.show_error_offering(window_, mismatch.title, mismatch.text, mismatch.details,
                                            QString::fromUtf16(found_places_action));
    }
    void run(const std::function<void(ori::MessageBoxes&)>& work) override { work_.run(work); }
    [[nodiscard]] bool stopped() const override { return work_.cancelled(); }

private:
    QWidget* window_;
    UserDialogs& dialogs_;
    WindowWork& work_;
    const ShowInFolder& show_in_folder_;
    QString out_;
};

}  // namespace

void OriTransferApp::run_transfer() {
    if (!mod_path || !ori_path || !target_path) {
        dialogs_->show_error(this, QStringLiteral("Error"), QStringLiteral("Select all three files."));
        return;
    }

    TargetJob job;
    job.mod = to_fs_path(*mod_path);
    job.ori = to_fs_path(*ori_path);
    job.target = to_fs_path(*target_path);
    job.out_shown = patched_output_path(*target_path);
    job.out = to_fs_path(job.out_shown);
    job.transfer = transfer_;
    job.save = save_;

    // The buttons rest while the work runs; the window goes on painting and answering.
    WindowWork work(this, *dialogs_, QFileInfo(job.out_shown).fileName());
    work.expect(static_cast<std::uint64_t>(std::max<qint64>(QFileInfo(*mod_path).size(), 0)),
                static_cast<std::uint64_t>(std::max<qint64>(QFileInfo(*target_path).size(), 0)));
    struct Running {
        OriTransferApp& app;
        QPointer<QWidget> focus = QApplication::focusWidget();  // a button losing it as it rests
        Running(OriTransferApp& a, WindowWork& w) : app(a) {
            app.work_ = &w;
            for (QPushButton* b : app.buttons()) b->setEnabled(false);
        }
        Running(const Running&) = delete;
        Running& operator=(const Running&) = delete;
        ~Running() {
            app.work_ = nullptr;
            for (QPushButton* b : app.buttons()) b->setEnabled(true);
            // Back where the keyboard was, so Enter or Space can run it again.
            if (focus != nullptr) focus->setFocus();
            if (app.close_when_done_) QTimer::singleShot(0, &app, &QWidget::close);
        }
    } running(*this, work);

    WindowFront front(this, *dialogs_, work, show_in_folder_, job.out_shown);
    run_target(job, front);
}
