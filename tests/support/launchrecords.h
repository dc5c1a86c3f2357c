#pragma once

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QStringList>

// What the fake main application wrote for one start.
struct LaunchRecord {
    QStringList arguments;
    // The same as the bytes the program was given (Linux).
    QList<QByteArray> argumentBytes;
    QString workingDirectory;
    // The command line as the system handed it over, where the fake records it (Windows).
    QString commandLine;
};

// The records of the fake main application, in the order they were written.
// A line that is not a whole record (a torn write) becomes an argument list
// holding only "<broken record>", so it cannot pass for a good one.
inline QList<LaunchRecord> readLaunchRecords(const QString &path)
{
    QList<LaunchRecord> records;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return records;
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (line.isEmpty())
            continue;
        const QJsonObject object = QJsonDocument::fromJson(line).object();
        LaunchRecord record;
        if (!object.value(QStringLiteral("args")).isArray()) {
            record.arguments << QStringLiteral("<broken record>");
        } else {
            for (const QJsonValue &argument : object.value(QStringLiteral("args")).toArray())
                record.arguments << argument.toString();
        }
        for (const QJsonValue &argument : object.value(QStringLiteral("bytes")).toArray())
            record.argumentBytes << QByteArray::fromHex(argument.toString().toLatin1());
        record.workingDirectory = object.value(QStringLiteral("cwd")).toString();
        record.commandLine = object.value(QStringLiteral("cmd")).toString();
        records << record;
    }
    return records;
}

inline QList<QStringList> launchedArguments(const QList<LaunchRecord> &records)
{
    QList<QStringList> arguments;
    for (const LaunchRecord &record : records)
        arguments << record.arguments;
    return arguments;
}

inline QList<QList<QByteArray>> launchedArgumentBytes(const QList<LaunchRecord> &records)
{
    QList<QList<QByteArray>> arguments;
    for (const LaunchRecord &record : records)
        arguments << record.argumentBytes;
    return arguments;
}

// How many processes run the given executable. A launch is detached, yet
// QProcess::startDetached returns only once the program has been executed,
// so after a trigger "none running" means every start has written its record.
inline int runningProcesses(const QString &executable)
{
    const QString wanted = QFileInfo(executable).canonicalFilePath();
    if (wanted.isEmpty())
        return 0;
    int count = 0;
    const QStringList pids = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &pid : pids) {
        // Exited processes (zombies included) have no executable link any more.
        if (QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid)) == wanted)
            ++count;
    }
    return count;
}
