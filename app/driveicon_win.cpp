#include "driveicon.h"

#include <QFileIconProvider>

QIcon DriveIcon()
{
    // The shell's own drive icon.
    return QFileIconProvider().icon(QAbstractFileIconProvider::Drive);
}
