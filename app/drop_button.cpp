#include "drop_button.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QMimeData>
#include <QStyle>
#include <QUrl>

DropButton::DropButton(const QString& text, QWidget* parent) : QPushButton(text, parent) { setAcceptDrops(true); }

QString DropButton::dropped_file(const QMimeData* data) {
    if (data == nullptr || !data->hasUrls()) return {};
    const QList<QUrl> urls = data->urls();
    if (urls.size() != 1 || !urls.front().isLocalFile()) return {};
    const QString path = urls.front().toLocalFile();
    return QFileInfo(path).isFile() ? path : QString();  // a folder, or nothing there, is no file
}

void DropButton::dragEnterEvent(QDragEnterEvent* event) {
    if (!isEnabled() || dropped_file(event->mimeData()).isEmpty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    set_lit(true);
}

void DropButton::dragLeaveEvent(QDragLeaveEvent* event) {
    set_lit(false);
    QPushButton::dragLeaveEvent(event);
}

void DropButton::dropEvent(QDropEvent* event) {
    set_lit(false);
    const QString path = dropped_file(event->mimeData());
    if (!isEnabled() || path.isEmpty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    // Taken once the drop is over: the box that confirms it must not hold up the file
    // manager, which waits for the drop to end.
    QMetaObject::invokeMethod(
        this, [this, path] { emit file_dropped(path); }, Qt::QueuedConnection);
}

void DropButton::set_lit(bool lit) {
    // The style sheet draws the highlight from this property; it is read again on polish.
    setProperty("dropTarget", lit);
    style()->unpolish(this);
    style()->polish(this);
    update();
}
