#pragma once

#include <QPushButton>
#include <QString>

class QMimeData;

// A selection button that also takes one local file dragged onto it from a file manager.
// Several files, a folder, or anything that is not a local file is turned away as it
// arrives (the pointer says so; no box). The button lights up while a file it would take
// hovers over it.
class DropButton : public QPushButton {
    Q_OBJECT

public:
    DropButton(const QString& text, QWidget* parent);

    // The local file `data` carries, or an empty string when the button would not take it.
    static QString dropped_file(const QMimeData* data);

signals:
    void file_dropped(const QString& path);

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void set_lit(bool lit);
};
