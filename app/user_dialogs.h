#pragma once

#include <QSize>
#include <QString>
#include <QStringList>

#include <vector>

class QWidget;

// How the details of a box are set, line by line: true for a table row, kept on one line in
// the fixed-width font (a range, the picture, its legend), false for a sentence, wrapped at
// the pane's width. A line ending in ':' is a sentence that opens a table; the lines after it
// are rows until a blank line or a line that reads as a sentence (a capital first, a full stop
// last and a space between: the picture has none). A line starting with "0x" is always a row.
std::vector<bool> table_rows(const QStringList& lines);

// Everything the window asks of the user goes through here, so the window can be
// driven by a script in tests. All boxes are modal children of `parent`.
class UserDialogs {
public:
    virtual ~UserDialogs() = default;
    // The chosen file, or an empty string when the user cancelled. The dialog opens in
    // `folder`, or in the working folder when it is empty.
    virtual QString choose_file(QWidget* parent, const QString& filter, const QString& folder) = 0;
    // `details`, when not empty, goes into the box's expandable detailed text, set as a page:
    // sentences wrapped, tables unwrapped in a fixed-width font (see table_rows), the box as
    // large as its details up to about 90 % of the screen.
    virtual void show_info(QWidget* parent, const QString& title, const QString& text,
                           const QString& details = QString()) = 0;
    virtual void show_error(QWidget* parent, const QString& title, const QString& text,
                            const QString& details = QString()) = 0;
    virtual bool ask_yes_no(QWidget* parent, const QString& title, const QString& text) = 0;
    // An error box with one more button, `action`, beside OK: true when the user pressed it.
    virtual bool show_error_offering(QWidget* parent, const QString& title, const QString& text,
                                     const QString& details, const QString& action) = 0;
    // An information box with one more button, `action`, beside OK, and `note` (when not
    // empty) shown under the text, not behind the details: true when the user pressed it.
    virtual bool show_info_offering(QWidget* parent, const QString& title, const QString& text, const QString& note,
                                    const QString& details, const QString& action) = 0;
};

// The real dialogs: the file dialog (Explorer's on Windows, elsewhere Qt's own, which wears
// the application's dark theme, opens at a size that shows names, sizes and dates whole and
// keeps the size the user gives it) and QMessageBox, whose text wraps a name too long for
// a line anywhere rather than cutting it off.
class QtDialogs : public UserDialogs {
public:
    QString choose_file(QWidget* parent, const QString& filter, const QString& folder) override;
    void show_info(QWidget* parent, const QString& title, const QString& text,
                   const QString& details = QString()) override;
    void show_error(QWidget* parent, const QString& title, const QString& text,
                    const QString& details = QString()) override;
    bool ask_yes_no(QWidget* parent, const QString& title, const QString& text) override;
    bool show_error_offering(QWidget* parent, const QString& title, const QString& text, const QString& details,
                             const QString& action) override;
    bool show_info_offering(QWidget* parent, const QString& title, const QString& text, const QString& note,
                            const QString& details, const QString& action) override;
};

// The size Qt's own file dialog opens at the first time: wide enough for long names beside
// their sizes, types and dates, within 90 % of the screen.
QSize default_file_dialog_size(const QWidget* parent);
