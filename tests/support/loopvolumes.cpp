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
