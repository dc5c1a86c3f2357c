#pragma once

#include <QString>
#include <QStringList>

// Starts program with arguments, detached: it outlives this process, is
// never waited for and leaves no zombie; its working directory and
// environment are this process's. Each argument arrives as one argument,
// byte for byte as the file name it may hold was read (on Linux a name that
// is not UTF-8 keeps its bytes, see filenames.h). False when it could not
// be started.
bool StartDetached(const QString &program, const QStringList &arguments);
