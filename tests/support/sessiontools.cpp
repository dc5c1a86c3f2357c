#include "sessiontools.h"

#include "snisession.h"

#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QTest>
#include <QThread>

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace SessionTools {

std::unique_ptr<QProcess> startPart(const QString &logDir, const QString &program, const QStringList &arguments,
                                    const QProcessEnvironment &environment, bool readOutput, bool ownSession, int ms,
                                    const QString &logName)
{
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(environment);
    const QString log = logDir + u'/' + (logName.isEmpty() ? QFileInfo(program).fileName() : logName) + QStringLiteral(".log");
    process->setStandardErrorFile(log, QIODevice::Append);
    if (!readOutput)
        process->setStandardOutputFile(log, QIODevice::Append);
    process->setObjectName(log);
    if (ownSession) {
        process->setChildProcessModifier([] {
            ::setsid();
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        });
    } else {
        process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    }
    process->start(program, arguments);
    if (!process->waitForStarted(ms))
        return nullptr;
    return process;
}

QByteArray readLine(QProcess *process, int ms)
{
    QByteArray line;
    const QDeadlineTimer deadline(ms);
    while (!line.endsWith('\n') && !deadline.hasExpired() && process->state() == QProcess::Running) {
        process->waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
        line += process->readAllStandardOutput();
    }
    return line.endsWith('\n') ? line.trimmed() : QByteArray();
}

QByteArray runClient(const QProcessEnvironment &environment, const QString &program, const QStringList &arguments,
                     int *exitCode, int ms)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    if (!process.waitForFinished(ms)) {
        process.kill();
        process.waitForFinished(1000);
    }
    if (exitCode)
        *exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return process.readAllStandardOutput();
}

QString endOf(const QProcess &process)
{
    QFile log(process.objectName());
    log.open(QIODevice::ReadOnly);
    return QStringLiteral("%1 ended (%2, exit code %3); its log ends:\n%4\n")
        .arg(process.program(),
             process.exitStatus() == QProcess::NormalExit ? QStringLiteral("exited") : QStringLiteral("crashed"))
        .arg(process.exitCode())
        .arg(QString::fromLocal8Bit(log.readAll().right(2000)));
}

bool hostRegistered(const QDBusConnection &bus)
{
    return Sni::property(bus, WatcherService, WatcherPath, WatcherService, QStringLiteral("IsStatusNotifierHostRegistered"))
        .toBool();
}

QStringList registeredItems(const QDBusConnection &bus)
{
    return Sni::property(bus, WatcherService, WatcherPath, WatcherService, QStringLiteral("RegisteredStatusNotifierItems"))
        .toStringList();
}

QString serviceOf(const QString &item)
{
    // KDE lists "name/path", GNOME "name@/path"; the name is what is owned.
    QString service = item.section(u'/', 0, 0);
    if (service.endsWith(u'@'))
        service.chop(1);
    return service;
}

uint processOf(const QDBusConnection &bus, const QString &service)
{
    const QDBusReply<uint> reply = bus.interface()->servicePid(service);
    return reply.isValid() ? reply.value() : 0;
}

QStringList itemsOf(const QDBusConnection &bus, qint64 pid)
{
    QStringList services;
    const QStringList items = registeredItems(bus);
    for (const QString &item : items) {
        const QString service = serviceOf(item);
        if (processOf(bus, service) == uint(pid))
            services << service;
    }
    return services;
}

QString waitForItem(const QDBusConnection &bus, QProcess &process, int ms)
{
    QStringList services;
    (void)QTest::qWaitFor([&] {
        services = itemsOf(bus, process.processId());
        return !services.isEmpty() || process.state() == QProcess::NotRunning;
    }, ms);
    return services.size() == 1 ? services.constFirst() : QString();
}

} // namespace SessionTools
