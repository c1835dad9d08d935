#include <QApplication>

#include "ori_transfer_app.h"
#include "theme.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    // Desktop shells match the running window to the installed entry and its icon by this name.
    QGuiApplication::setDesktopFileName(QStringLiteral(ORI_DESKTOP_ID));
    apply_dark_theme(app);

    OriTransferApp window;
    window.show();
    return QApplication::exec();
}
