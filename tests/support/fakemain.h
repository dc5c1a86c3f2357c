#pragma once

#include "helperprocess.h"
#include "launchrecords.h"

#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTest>

// The program copied into a folder of its own beside a fake main application
// ("Kivvle"), where it looks for the real one; the fake writes down how it
// was started (KIVVLE_FAKE_RECORD). error is empty on success.
struct FakeMainInstall {
    QString program;
    QString fake;
    QString error;
};

inline FakeMainInstall installBesideFakeMain(const QString &installDir)
{
    FakeMainInstall install{installDir + QStringLiteral("/KivvleHelper"), installDir + QStringLiteral("/Kivvle"), {}};
    if (!QDir().mkpath(installDir))
        install.error = QStringLiteral("cannot make ") + installDir;
    else if (!QFile::copy(QStringLiteral(KIVVLE_HELPER_BIN), install.program)
             || !QFile::copy(QStringLiteral(KIVVLE_FAKE_MAIN), install.fake))
        install.error = QStringLiteral("cannot copy the programs to ") + installDir;
    return install;
}

// Picks the last drive entry of the program's menu through real clicks and
// keys; returns what the fake main application (writing to records) was
// started with, or "<no menu>" or "<no launch>".
inline QStringList launchLastDrive(HelperProcess &helper, const QString &records)
{
    const qsizetype before = readLaunchRecords(records).size();
    // Before the first tick (3 s after the icon shows) and its answers the
    // menu holds only "Preferences..." and "Quit", and the keys below would
    // wrap round onto "Quit".
    QTest::qWait(int(qMax<qint64>(0, 5000 - helper.iconShownFor())));
    helper.click(QStringLiteral("3"));
    if (!QTest::qWaitFor([&] { return helper.otherWindows().size() == 1; }, 10000))
        return {QStringLiteral("<no menu>")};
    // From the bottom: "Quit", "Preferences...", then the last drive entry.
    HelperProcess::keys({QStringLiteral("Up"), QStringLiteral("Up"), QStringLiteral("Up"), QStringLiteral("Return")});
    if (!QTest::qWaitFor([&] { return readLaunchRecords(records).size() > before; }, 10000))
        return {QStringLiteral("<no launch>")};
    return readLaunchRecords(records).constLast().arguments;
}
