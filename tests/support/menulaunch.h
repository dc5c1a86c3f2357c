#pragma once

#include "../launch/launchrecords.h"
#include "helperprocess.h"

#include <QStringList>
#include <QTest>

// Picks the last drive entry of the program's menu through real clicks and
// keys; returns what the fake main application (writing to records) was
// started with, or "<no menu>" or "<no launch>".
inline QStringList launchLastDrive(HelperProcess &helper, const QString &records)
{
    const qsizetype before = readLaunchRecords(records).size();
    helper.click(QStringLiteral("3"));
    if (!QTest::qWaitFor([&] { return helper.otherWindows().size() == 1; }, 10000))
        return {QStringLiteral("<no menu>")};
    // From the bottom: "Quit", "Preferences...", then the last drive entry.
    HelperProcess::keys({QStringLiteral("Up"), QStringLiteral("Up"), QStringLiteral("Up"), QStringLiteral("Return")});
    if (!QTest::qWaitFor([&] { return readLaunchRecords(records).size() > before; }, 10000))
        return {QStringLiteral("<no launch>")};
    return readLaunchRecords(records).constLast().arguments;
}
