// Shows the window on the current display and saves a picture of it: window-snapshot OUT.png
#include <QApplication>
#include <QPixmap>
#include <QTimer>
#include <QtTest/QTest>

#include <cstdio>

#include "ori_transfer_app.h"
#include "theme.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: window-snapshot OUT.png\n");
        return 2;
    }
    apply_dark_theme(app);
    OriTransferApp window;
    window.show();
    if (!QTest::qWaitForWindowExposed(&window)) return 1;
    QTest::qWait(300);  // let fonts and the emoji settle
    return window.grab().save(QString::fromLocal8Bit(argv[1])) ? 0 : 1;
}
