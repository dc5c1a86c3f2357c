#pragma once

#include "helperapp.h"
#include "virtualdesktop.h"

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>
#include <unistd.h>

// main() of a test of the program's own application object on a virtual
// desktop with a tray, beside a FUSE share the test mounts: it skips
// (ctest's 77) without root or /dev/fuse, before making a display.
template <typename Test>
int RunOnDesktopWithShare(int argc, char **argv, const char *name)
{
    if (::geteuid() != 0 || !QFile::exists(QStringLiteral("/dev/fuse"))) {
        std::printf("SKIP: mounting the test's share needs root and /dev/fuse\n");
        return 77;
    }
    VirtualDesktop desktop;
    const QString error = desktop.start();
    if (!error.isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    // The application object is the one the program makes, with its own settings.
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
    QByteArray programName(name);
    int appArgc = 1;
    char *appArgv[] = {programName.data(), nullptr};
    HelperApp app(appArgc, appArgv);
    Test test;
    return QTest::qExec(&test, argc, argv);
}
