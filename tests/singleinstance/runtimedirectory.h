#pragma once

#include <QDir>
#include <QFile>

#include <sys/stat.h>

// Makes a private (0700) runtime directory whose path is exactly length bytes,
// below parent, and makes it the one this process and its children use.
// Returns its path, or an empty string when parent is already too long.
inline QString useRuntimeDirectory(const QString &parent, int length)
{
    const int rest = length - int(QFile::encodeName(parent).size()) - 1;
    if (rest < 1)
        return QString();
    const QString path = parent + u'/' + QString(rest, u'r');
    if (!QDir().mkpath(path) || ::chmod(QFile::encodeName(path).constData(), 0700) != 0)
        return QString();
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(path));
    return path;
}
