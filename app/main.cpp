#include <QApplication>

#include "atomic_save.h"
#include "ori_transfer_app.h"
#include "theme.h"

int main(int argc, char* argv[]) {
#ifdef Q_OS_WIN
    // Qt 6.4 draws text on Windows with GDI except for colour fonts, and its GDI engine can
    // fail on bitmap colour fonts that users install (a crash drawing the button's emoji).
    // DirectWrite, the default of later Qt releases, draws every font. A platform chosen by
    // the user (QT_QPA_PLATFORM or -platform) still wins.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "windows:fontengine=directwrite");
#endif
    // A save ended by the session's end or a signal leaves no hidden temporary behind.
    ori::remove_temporaries_on_interrupt();
    QApplication app(argc, argv);
    // Desktop shells match the running window to the installed entry and its icon by this name.
    QGuiApplication::setDesktopFileName(QStringLiteral(ORI_DESKTOP_ID));
    apply_dark_theme(app);

    OriTransferApp window;
    window.show();
    return QApplication::exec();
}
