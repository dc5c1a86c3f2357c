// The yardstick for memory: a QApplication showing one QSystemTrayIcon and
// doing nothing else until it is terminated.
#include <QApplication>
#include <QPixmap>
#include <QSystemTrayIcon>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::darkCyan);
    QSystemTrayIcon tray{QIcon(pixmap)};
    tray.setVisible(true);
    return app.exec();
}
