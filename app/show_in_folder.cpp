#include "show_in_folder.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QUrl>

#ifdef Q_OS_WIN
#include <QProcess>
#elif defined(ORI_HAVE_DBUS)
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#endif

namespace {

void open_folder_of(const QString& file) {
    QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(file).absolutePath()));
}

}  // namespace

void show_in_file_manager(const QString& file) {
#ifdef Q_OS_WIN
    // Explorer is started directly, its arguments a list: no shell reads the name. It takes
    // "/select," and the path as two words, the path quoted where it holds blanks.
    const QString path = QDir::toNativeSeparators(QFileInfo(file).absoluteFilePath());
    if (!QProcess::startDetached(QStringLiteral("explorer.exe"), {QStringLiteral("/select,"), path})) open_folder_of(file);
#elif defined(ORI_HAVE_DBUS)
    // The file managers of the common desktops answer org.freedesktop.FileManager1; where none
    // does (no session bus, no such service), the folder is opened instead. The call does not
    // wait: a file manager being started answers when it is ready.
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call << QStringList{QUrl::fromLocalFile(QFileInfo(file).absoluteFilePath()).toString(QUrl::FullyEncoded)}
         << QString();
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        open_folder_of(file);
        return;
    }
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [file](QDBusPendingCallWatcher* w) {
        if (QDBusPendingReply<>(*w).isError()) open_folder_of(file);
        w->deleteLater();
    });
#else
    open_folder_of(file);
#endif
}
