#pragma once

// A network share stand-in on FUSE (hungshare.py, mounted as an sshfs-like
// "user@server:/export") whose calls are slowed down or hang as the files in
// its control folder say. Unmounted again however the test ends. Needs root.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QtTest>

class FuseShare
{
public:
    // The share is mounted at dir/share and controlled through dir/control,
    // which exist from here on, so a test can set a delay before it mounts.
    explicit FuseShare(const QString &dir)
        : m_mountPoint(dir + QStringLiteral("/share")), m_control(dir + QStringLiteral("/control"))
    {
        QDir().mkpath(m_mountPoint);
        QDir().mkpath(m_control);
    }
    ~FuseShare() { unmount(); }
    FuseShare(const FuseShare &) = delete;
    FuseShare &operator=(const FuseShare &) = delete;

    QString mountPoint() const { return m_mountPoint; }
    QString control() const { return m_control; }
    // Every call on the share takes this long from now on; false when the
    // control file could not be written.
    bool setDelay(double seconds) const
    {
        QFile file(m_control + QStringLiteral("/delay"));
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate)
               && file.write(QByteArray::number(seconds)) > 0;
    }

    // Empty once the share is mounted, else what failed.
    QString mount()
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HUNGSHARE_CONTROL"), m_control);
        m_fileSystem.setProcessEnvironment(environment);
        m_fileSystem.setProcessChannelMode(QProcess::ForwardedChannels);
        m_fileSystem.start(QStringLiteral("/usr/bin/python3"),
                           {QStringLiteral(KIVVLE_SOURCE_DIR "/tests/hung/hungshare.py"), m_mountPoint,
                            QStringLiteral("-f"), QStringLiteral("-o"),
                            QStringLiteral("fsname=user@server:/export,subtype=sshfs")});
        if (!m_fileSystem.waitForStarted(10000))
            return QStringLiteral("python3 did not start");
        if (!QTest::qWaitFor([this] { return isMounted() || m_fileSystem.state() == QProcess::NotRunning; },
                             20000))
            return QStringLiteral("the share was not mounted");
        if (!isMounted())
            return QStringLiteral("the share's file system ended (python3-fuse and fuse3 installed?)");
        return {};
    }

    bool isMounted() const
    {
        QFile table(QStringLiteral("/proc/self/mountinfo"));
        return table.open(QIODevice::ReadOnly)
               && table.readAll().contains(QByteArray(' ' + QFile::encodeName(m_mountPoint) + ' '));
    }

    void unmount()
    {
        // Every hang and delay ends first, or the unmount and stuck readers would wait.
        const QStringList controls =
                QDir(m_control).entryList({QStringLiteral("hang-*"), QStringLiteral("delay")}, QDir::Files);
        for (const QString &name : controls)
            QFile::remove(m_control + u'/' + name);
        if (isMounted()) {
            QProcess::execute(QStringLiteral("umount"), {m_mountPoint});
            if (isMounted())
                QProcess::execute(QStringLiteral("umount"), {QStringLiteral("-l"), m_mountPoint});
        }
        if (m_fileSystem.state() != QProcess::NotRunning && !m_fileSystem.waitForFinished(10000))
            m_fileSystem.kill();
        m_fileSystem.waitForFinished(5000);
    }

private:
    QString m_mountPoint;
    QString m_control;
    QProcess m_fileSystem;
};
