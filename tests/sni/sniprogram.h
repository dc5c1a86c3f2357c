#pragma once

// The real program as the StatusNotifierItem tests run it, and how they
// compare the pictures it exports.

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSettings>
#include <QString>
#include <QVariantMap>

#include <signal.h>
#include <sys/prctl.h>

// One running program with its own settings and runtime folders.
class Program
{
public:
    Program(const QString &executable, const QString &stateDir, const QProcessEnvironment &session,
            const QString &workDir)
        : m_executable(executable), m_environment(session)
    {
        const QString config = stateDir + QStringLiteral("/config");
        const QString runtime = stateDir + QStringLiteral("/runtime");
        QDir().mkpath(config);
        QDir().mkpath(runtime);
        QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        m_environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config);
        m_environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        m_configDir = config;
        m_process.setProcessEnvironment(m_environment);
        m_process.setWorkingDirectory(workDir);
        m_process.setProcessChannelMode(QProcess::ForwardedChannels);
        // A test killed by a time-out leaves no instance behind.
        m_process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    }
    ~Program()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    Program(const Program &) = delete;
    Program &operator=(const Program &) = delete;

    void setEnvironmentVariable(const QString &name, const QString &value)
    {
        m_environment.insert(name, value);
        m_process.setProcessEnvironment(m_environment);
    }

    void writeWarningSetting(bool on) const
    {
        QSettings settings(m_configDir + QStringLiteral("/Ardentile/Kivvle.conf"), QSettings::IniFormat);
        settings.setValue(QStringLiteral("Application/Settings"), QVariantMap{{QStringLiteral("HelperWarning"), on}});
        settings.sync();
    }

    bool start()
    {
        m_process.start(m_executable, {});
        if (!m_process.waitForStarted(10000))
            return false;
        m_started.start();
        return true;
    }

    // A later start that hands its arguments over; its exit code, -1 when it crashed or hung.
    int handOff(const QStringList &arguments) const
    {
        QProcess second;
        second.setProcessEnvironment(m_environment);
        second.setProcessChannelMode(QProcess::ForwardedChannels);
        second.start(m_executable, arguments);
        if (!second.waitForFinished(30000)) {
            second.kill();
            second.waitForFinished(5000);
            return -1;
        }
        return second.exitStatus() == QProcess::NormalExit ? second.exitCode() : -1;
    }

    QProcess &process() { return m_process; }
    qint64 runningFor() const { return m_started.elapsed(); }

private:
    QString m_executable;
    QString m_configDir;
    QProcessEnvironment m_environment;
    QProcess m_process;
    QElapsedTimer m_started;
};

// Empty when the item's picture is the image, else where it differs. The
// picture went through a premultiplied pixmap, so fully transparent pixels
// lose their colour and the rest may be off by a rounding step.
inline QString pictureDifference(const QImage &shown, const QString &resource)
{
    if (shown.isNull())
        return QStringLiteral("the item has no picture of that size");
    const QImage expected = QImage(resource).convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const QImage actual = shown.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    if (actual.size() != expected.size())
        return QStringLiteral("size %1 x %2").arg(actual.width()).arg(actual.height());
    for (int y = 0; y < expected.height(); ++y) {
        for (int x = 0; x < expected.width(); ++x) {
            const QRgb a = actual.pixel(x, y), e = expected.pixel(x, y);
            if (qAbs(qRed(a) - qRed(e)) > 2 || qAbs(qGreen(a) - qGreen(e)) > 2 || qAbs(qBlue(a) - qBlue(e)) > 2
                || qAbs(qAlpha(a) - qAlpha(e)) > 2)
                return QStringLiteral("pixel (%1, %2) is %3, %4 has %5")
                    .arg(x).arg(y).arg(a, 8, 16, QLatin1Char('0')).arg(resource).arg(e, 8, 16, QLatin1Char('0'));
        }
    }
    return {};
}

