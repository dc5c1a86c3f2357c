#include "loopvolumes.h"

#include "filenames.h"
#include "mounttable.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStorageInfo>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>
#include <cerrno>
#include <cstring>

int LoopVolumes::runTool(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished(5000);
        return -1;
    }
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

QString LoopVolumes::mount(const QString &label, const QString &mountName)
{
    const QString image = m_dir + QStringLiteral("/volume%1.img").arg(++m_images);
    const QString mountPoint = m_dir + u'/' + (mountName.isEmpty() ? label : mountName);
    QFile file(image);
    if (!file.open(QIODevice::WriteOnly) || !file.resize(qint64(m_megabytes) * 1024 * 1024))
        return {};
    file.close();
    // No blocks reserved for root, so free and available space agree.
    if (runTool(QStringLiteral("mkfs.ext4"), {QStringLiteral("-q"), QStringLiteral("-F"), QStringLiteral("-m"),
                                              QStringLiteral("0"), QStringLiteral("-L"), label, image}) != 0
        || !QDir().mkpath(mountPoint)
        || runTool(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("loop"), image, mountPoint}) != 0)
        return {};
    m_mounted << mountPoint;
    return mountPoint;
}

bool LoopVolumes::runTools(const QList<QStringList> &commands, int jobs)
{
    QList<QStringList> waiting = commands;
    std::vector<std::unique_ptr<QProcess>> running;
    bool ok = true;
    while (!waiting.isEmpty() || !running.empty()) {
        while (!waiting.isEmpty() && int(running.size()) < jobs) {
            const QStringList command = waiting.takeFirst();
            auto process = std::make_unique<QProcess>();
            process->setProcessChannelMode(QProcess::ForwardedChannels);
            process->start(command.constFirst(), command.mid(1));
            running.push_back(std::move(process));
        }
        // The first to end makes room for the next.
        for (auto it = running.begin(); it != running.end();) {
            QProcess &process = **it;
            if (process.state() == QProcess::NotRunning || process.waitForFinished(5)) {
                ok = ok && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0
                     && process.error() != QProcess::FailedToStart;
                it = running.erase(it);
            } else {
                ++it;
            }
        }
    }
    return ok;
}

QStringList LoopVolumes::mountMany(const QStringList &labels, const QStringList &mountNames, int jobs)
{
    QList<QStringList> makes;
    QList<QStringList> mounts;
    QStringList mountPoints;
    for (qsizetype i = 0; i < labels.size(); ++i) {
        const QString image = m_dir + QStringLiteral("/volume%1.img").arg(++m_images);
        const QString name = i < mountNames.size() ? mountNames.at(i) : labels.at(i);
        const QString mountPoint = m_dir + u'/' + name;
        QFile file(image);
        if (!file.open(QIODevice::WriteOnly) || !file.resize(qint64(m_megabytes) * 1024 * 1024)
            || !QDir().mkpath(mountPoint))
            return {};
        // No journal: small and quick to make; no blocks reserved for root.
        makes << QStringList{QStringLiteral("mkfs.ext4"), QStringLiteral("-q"), QStringLiteral("-F"),
                             QStringLiteral("-m"), QStringLiteral("0"), QStringLiteral("-O"),
                             QStringLiteral("^has_journal"), QStringLiteral("-L"), labels.at(i), image};
        mounts << QStringList{QStringLiteral("mount"), QStringLiteral("-o"), QStringLiteral("loop"), image, mountPoint};
        mountPoints << mountPoint;
    }
    if (!runTools(makes, jobs))
        return {};
    // Mounted one after the other: loop devices are taken in turn.
    for (const QStringList &mount : std::as_const(mounts)) {
        if (runTool(mount.constFirst(), mount.mid(1)) != 0)
            return {};
        m_mounted << mount.constLast();
    }
    return mountPoints;
}

bool LoopVolumes::unmount(const QString &mountPoint)
{
    if (!m_mounted.removeOne(mountPoint))
        return false;
    return runTool(QStringLiteral("umount"), {mountPoint}) == 0
           || runTool(QStringLiteral("umount"), {QStringLiteral("-l"), mountPoint}) == 0;
}

void LoopVolumes::unmountAll()
{
    while (!m_mounted.isEmpty()) {
        const QString mountPoint = m_mounted.takeLast();
        // The loop device goes with the mount; a busy mount is detached lazily.
        if (runTool(QStringLiteral("umount"), {mountPoint}) != 0)
            runTool(QStringLiteral("umount"), {QStringLiteral("-l"), mountPoint});
    }
}

QString LoopVolumes::isolateMounts(const QStringList &keep)
{
    if (::unshare(CLONE_NEWNS) != 0)
        return QStringLiteral("unshare(CLONE_NEWNS): %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return QStringLiteral("making / private: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));

    // Deepest first, so a volume mounted inside another goes before it.
    QList<MountEntry> entries = ReadMountTable();
    std::sort(entries.begin(), entries.end(),
              [](const MountEntry &a, const MountEntry &b) { return a.mountPoint > b.mountPoint; });
    static const QRegularExpression removable(QStringLiteral("^/(media|mnt|run/media|srv|tmp)/"));
    for (const MountEntry &entry : std::as_const(entries)) {
        const bool needed = std::any_of(keep.cbegin(), keep.cend(), [&](const QString &path) {
            return path == entry.mountPoint || path.startsWith(entry.mountPoint + u'/');
        });
        if (!needed && entry.source.startsWith(u"/dev/") && removable.match(entry.mountPoint).hasMatch())
            ::umount2(EncodeFileName(entry.mountPoint).constData(), MNT_DETACH);
    }
    return {};
}

bool LoopVolumes::unfill(const QString &mountPoint)
{
    return QFile::remove(mountPoint + QStringLiteral("/fill.bin"));
}

bool LoopVolumes::fillTo(const QString &mountPoint, double freeFraction)
{
    const QStorageInfo volume(mountPoint);
    const qint64 fill = volume.bytesAvailable() - qint64(double(volume.bytesTotal()) * freeFraction);
    const int fd = ::open(QFile::encodeName(mountPoint + QStringLiteral("/fill.bin")).constData(),
                          O_CREAT | O_WRONLY, 0600);
    if (fd < 0)
        return false;
    const bool filled = fill > 0 && ::posix_fallocate(fd, 0, fill) == 0;
    ::close(fd);
    return filled;
}
