#include "trayimage.h"

#include <QFileInfo>
#include <QHash>

QList<int> TrayImageSizes()
{
    return {20, 22, 24, 28, 32, 33, 40, 44, 48, 64};
}

QIcon TrayImage(const QString &resource16)
{
    // One icon per image, so that setting the same image again is seen as such.
    static QHash<QString, QIcon> made;
    if (const auto found = made.constFind(resource16); found != made.cend())
        return *found;
    QIcon &icon = made[resource16];
    icon.addFile(resource16, QSize(16, 16));
    // "app16.png" -> "app%1.png", "app16_warning.png" -> "app%1_warning.png"
    const QString variant = QFileInfo(resource16).fileName().mid(int(qstrlen("app16")));
    for (const int size : TrayImageSizes())
        icon.addFile(QStringLiteral(":/tray/app%1%2").arg(size).arg(variant), QSize(size, size));
    return icon;
}
