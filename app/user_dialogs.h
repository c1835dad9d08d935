#pragma once

#include <QSize>
#include <QString>
#include <QStringList>

#include <vector>

#include "messages.h"

class QWidget;

// Everything the window asks of the user goes through here, so the window can be
// driven by a script in tests. All boxes are modal children of `parent`.
class UserDialogs {
public:
    virtual ~UserDialogs() = default;
    // The chosen file, or an empty string when the user cancelled. The dialog opens in
    // `folder`, or in the working folder when it is empty.
    virtual QString choose_file(QWidget* parent, const QString& filter, const QString& folder) = 0;
    // `details`, when not empty, goes into the box's expandable detailed text, set as a page:
    // sentences wrapped, table rows (as the details tag them) unwrapped in a fixed-width font,
    // the box as large as its details up to about 90 % of the screen.
    virtual void show_info(QWidget* parent, const QString& title, const QString& text,
                           const Details& details = {}) = 0;
    virtual void show_error(QWidget* parent, const QString& title, const QString& text,
                            const Details& details = {}) = 0;
    virtual bool ask_yes_no(QWidget* parent, const QString& title, const QString& text) = 0;
    // An error box with one more button, `action`, beside OK: true when the user pressed it.
    virtual bool show_error_offering(QWidget* parent, const QString& title, const QString& text,
                                     const Details& details, const QString& action) = 0;
    // An information box with one more button, `action`, beside OK, and `note` (when not
    // empty) shown under the text, not behind the details: true when the user pressed it.
    virtual bool show_info_offering(QWidget* parent, const QString& title, const QString& text, const QString& note,
                                    const Details& details, const QString& action) = 0;
};

// The real dialogs: the file dialog (Explorer's on Windows, elsewhere Qt's own, which wears
// the application's dark theme, opens at a size that shows names, sizes and dates whole and
// keeps the size the user gives it) and QMessageBox, whose text wraps a name too long for
// a line anywhere rather than cutting it off.
class QtDialogs : public UserDialogs {
public:
    QString choose_file(QWidget* parent, const QString& filter, const QString& folder) override;
    void show_info(QWidget* parent, const QString& title, const QString& text,
                   const Details& details = {}) override;
    void show_error(QWidget* parent, const QString& title, const QString& text,
                    const Details& details = {}) override;
    bool ask_yes_no(QWidget* parent, const QString& title, const QString& text) override;
    bool show_error_offering(QWidget* parent, const QString& title, const QString& text, const Details& details,
                             const QString& action) override;
    bool show_info_offering(QWidget* parent, const QString& title, const QString& text, const QString& note,
                            const Details& details, const QString& action) override;
};

// The size Qt's own file dialog opens at the first time: wide enough for long names beside
// their sizes, types and dates, within 90 % of the screen.
QSize default_file_dialog_size(const QWidget* parent);
