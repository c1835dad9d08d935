#include "user_dialogs.h"

#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>

namespace {

// Plain text always: file names and system messages could otherwise be read as markup.
void prepare(QMessageBox& box, const QString& details) {
    box.setTextFormat(Qt::PlainText);
    if (!details.isEmpty()) box.setDetailedText(details);  // behind "Show Details..."
}

QMessageBox::StandardButton show_box(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                     const QString& text, QMessageBox::StandardButtons buttons,
                                     const QString& details = QString()) {
    QMessageBox box(icon, title, text, buttons, parent);
    prepare(box, details);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

}  // namespace

QString QtDialogs::choose_file(QWidget* parent, const QString& filter) {
#ifdef Q_OS_WIN
    // Explorer's own dialog: the address bar, Quick Access and network places users expect.
    const QFileDialog::Options options;
#else
    // Qt's dialog wears the application's dark theme; desktop portals would not.
    const QFileDialog::Options options = QFileDialog::DontUseNativeDialog;
#endif
    return QFileDialog::getOpenFileName(parent, QString(), QString(), filter, nullptr, options);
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
