#include "user_dialogs.h"

#include <QFileDialog>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTextDocument>
#include <QTextEdit>

#include <algorithm>

namespace {

bool drawn_fixed_width(const QFont& font) {
    const QFontMetrics m(font);
    return m.horizontalAdvance(QChar(u'i')) == m.horizontalAdvance(QChar(u'W'));
}

// The system's fixed-width font; where it is missing (or stands in for a proportional one),
// the first fixed-width family found.
QFont table_font() {
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    if (drawn_fixed_width(font)) return font;
    font.setFamilies({QStringLiteral("Consolas"), QStringLiteral("DejaVu Sans Mono"), QStringLiteral("Liberation Mono"),
                      QStringLiteral("Courier New"), QStringLiteral("monospace")});
    font.setStyleHint(QFont::TypeWriter);
    font.setFixedPitch(true);
    return font;
}

// The details are tables (one range a line, a 64-cell picture): fixed-width, unwrapped, and
// as wide as their longest line and about 20 lines tall, within what the box may take.
void set_as_table(QMessageBox& box, const QString& details) {
    auto* edit = box.findChild<QTextEdit*>();
    if (edit == nullptr) return;
    const QFont fixed = table_font();
    edit->setFont(fixed);
    edit->setLineWrapMode(QTextEdit::NoWrap);
    const QFontMetrics metrics(fixed);
    int widest = 0;
    for (const QString& line : details.split(u'\n')) widest = std::max(widest, metrics.horizontalAdvance(line));
    const int chrome = 2 * edit->frameWidth() + 2 * static_cast<int>(edit->document()->documentMargin()) +
                       edit->style()->pixelMetric(QStyle::PM_ScrollBarExtent) + 4;
    // A message box is never made wider than this (Qt's own limit) nor taller than the screen.
    const QScreen* screen = box.screen() != nullptr ? box.screen() : QGuiApplication::primaryScreen();
    const QSize room = screen != nullptr ? screen->availableGeometry().size() : QSize(1024, 768);
    const int box_limit = room.width() <= 1024 ? room.width() : std::min(room.width() - 480, 1000);
    edit->setMinimumWidth(std::min(widest + chrome, box_limit - 40));
    // The box fixes the pane's height (about five lines); this one replaces it.
    edit->setFixedHeight(std::min(20 * metrics.lineSpacing() + chrome, room.height() / 2));
}

// Plain text always: file names and system messages could otherwise be read as markup.
void prepare(QMessageBox& box, const QString& details) {
    box.setTextFormat(Qt::PlainText);
    if (details.isEmpty()) return;
    box.setDetailedText(details);  // behind "Show Details..."
    set_as_table(box, details);
}

QMessageBox::StandardButton show_box(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                     const QString& text, QMessageBox::StandardButtons buttons,
                                     const QString& details = QString()) {
    QMessageBox box(icon, title, text, buttons, parent);
    prepare(box, details);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

}  // namespace

QString QtDialogs::choose_file(QWidget* parent, const QString& filter, const QString& folder) {
#ifdef Q_OS_WIN
    // Explorer's own dialog: the address bar, Quick Access and network places users expect.
    const QFileDialog::Options options;
#else
    // Qt's dialog wears the application's dark theme; desktop portals would not.
    const QFileDialog::Options options = QFileDialog::DontUseNativeDialog;
#endif
    return QFileDialog::getOpenFileName(parent, QString(), folder, filter, nullptr, options);
}

void QtDialogs::show_info(QWidget* parent, const QString& title, const QString& text, const QString& details) {
    show_box(parent, QMessageBox::Information, title, text, QMessageBox::Ok, details);
}

void QtDialogs::show_error(QWidget* parent, const QString& title, const QString& text, const QString& details) {
    show_box(parent, QMessageBox::Critical, title, text, QMessageBox::Ok, details);
}

bool QtDialogs::ask_yes_no(QWidget* parent, const QString& title, const QString& text) {
    return show_box(parent, QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No) ==
           QMessageBox::Yes;
}

bool QtDialogs::show_error_offering(QWidget* parent, const QString& title, const QString& text,
                                    const QString& details, const QString& action) {
    QMessageBox box(QMessageBox::Critical, title, text, QMessageBox::Ok, parent);
    prepare(box, details);
    QPushButton* offered = box.addButton(action, QMessageBox::AcceptRole);
    // OK stays the default and the answer to Escape: the offer is taken only by choice.
    box.setDefaultButton(QMessageBox::Ok);
    box.setEscapeButton(QMessageBox::Ok);
    box.exec();
    return box.clickedButton() == offered;
}
