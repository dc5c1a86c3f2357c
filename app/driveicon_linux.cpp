#include "driveicon.h"

#include "pngpixmap.h"

#include <QFileIconProvider>

QIcon DriveIcon()
{
    // A desktop's icon theme draws the drive; Qt reads the theme's files.
    if (QIcon::hasThemeIcon(QStringLiteral("drive-harddisk")) || QIcon::hasThemeIcon(QStringLiteral("hdd_unmount")))
        return QFileIconProvider().icon(QAbstractFileIconProvider::Drive);
    // Without one, the style's answer is Qt's own 16 px drive, which it reads
    // as any file, loading every image format plugin to try it first. Read as
    // the PNG it is, it is the same icon.
    const QPixmap own = PngPixmap(QStringLiteral(":/qt-project.org/styles/commonstyle/images/harddrive-16.png"));
    return own.isNull() ? QFileIconProvider().icon(QAbstractFileIconProvider::Drive) : QIcon(own);
}
