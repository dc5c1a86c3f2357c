#pragma once

// Labelled ext4 images loop-mounted below one directory (root only); every
// one is unmounted again however the test ends.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStorageInfo>
#include <QStringList>

#include <fcntl.h>
#include <unistd.h>

class LoopVolumes
{
public:
    explicit LoopVolumes(const QString &dir) : m_dir(dir) {}
    ~LoopVolumes() { unmountAll(); }
    LoopVolumes(const LoopVolumes &) = delete;
    LoopVolumes &operator=(const LoopVolumes &) = delete;

    static int runTool(const QString &program, const QStringList &arguments)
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

    // The mount point (below the directory, named after the label), or empty when a step failed.
    QString mount(const QString &label)
    {
        const QString image = m_dir + u'/' + label + QStringLiteral(".img");
        const QString mountPoint = m_dir + u'/' + label;
        QFile file(image);
        if (!file.open(QIODevice::WriteOnly) || !file.resize(16 * 1024 * 1024))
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

    bool unmount(const QString &mountPoint)
    {
        if (!m_mounted.removeOne(mountPoint))
            return false;
        return runTool(QStringLiteral("umount"), {mountPoint}) == 0
               || runTool(QStringLiteral("umount"), {QStringLiteral("-l"), mountPoint}) == 0;
    }

    void unmountAll()
    {
        while (!m_mounted.isEmpty()) {
            const QString mountPoint = m_mounted.takeLast();
            // The loop device goes with the mount; a busy mount is detached lazily.
            if (runTool(QStringLiteral("umount"), {mountPoint}) != 0)
                runTool(QStringLiteral("umount"), {QStringLiteral("-l"), mountPoint});
        }
    }

    // Fills the volume until only freeFraction of it is left for the user.
    static bool fillTo(const QString &mountPoint, double freeFraction)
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

private:
    QString m_dir;
    QStringList m_mounted;
};
