#include "settingsfiles.h"

#include <QCoreApplication>
#include <QFile>
#include <QStandardPaths>

#include <sys/stat.h>

// The files a QSettings of the native format reads here: for each config
// folder (the user's first, then the system's), the application's file and
// the organisation's, as fallbacks.
bool SettingsFilesReadable()
{
    const QString organization = QCoreApplication::organizationName();
    const QString application = QCoreApplication::applicationName();
    const QStringList folders = QStandardPaths::standardLocations(QStandardPaths::GenericConfigLocation);
    for (const QString &folder : folders) {
        const QString files[] = {folder + u'/' + organization + u'/' + application + QStringLiteral(".conf"),
                                 folder + u'/' + organization + QStringLiteral(".conf")};
        for (const QString &file : files) {
            struct stat status{};
            // stat, not lstat: a link to a FIFO blocks as the FIFO does.
            if (::stat(QFile::encodeName(file).constData(), &status) == 0 && !S_ISREG(status.st_mode))
                return false;
        }
    }
    return true;
}
