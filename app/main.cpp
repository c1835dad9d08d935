#include <QApplication>

#include "ori_transfer_app.h"
#include "theme.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    apply_dark_theme(app);

    OriTransferApp window;
    window.show();
    return QApplication::exec();
}
