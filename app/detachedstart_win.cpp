#include "detachedstart.h"

#include <QProcess>

bool StartDetached(const QString &program, const QStringList &arguments)
{
    // Windows hands a process one UTF-16 command line, which QProcess quotes.
    return QProcess::startDetached(program, arguments);
}
