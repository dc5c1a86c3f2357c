#pragma once

// A real KivvleHelper process on a virtual desktop (see VirtualDesktop), with
// its own settings and runtime directories, and the real clicks a user makes.

#include "virtualdesktop.h"

#include <QColor>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QRect>
#include <QSettings>
#include <QTest>

class HelperProcess
{
public:
    // The program runs with the working directory workDir; its settings and
    // runtime directories are made below stateDir.
    HelperProcess(const QString &program, const QString &stateDir, const QString &workDir)
        : m_program(program), m_configDir(stateDir + QStringLiteral("/config")),
          m_runtimeDir(stateDir + QStringLiteral("/runtime")), m_workDir(workDir)
    {
        QDir().mkpath(m_configDir);
        QDir().mkpath(m_runtimeDir);
        QFile::setPermissions(m_runtimeDir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    ~HelperProcess()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    HelperProcess(const HelperProcess &) = delete;
    HelperProcess &operator=(const HelperProcess &) = delete;

    QProcess &process() { return m_process; }
    QString icon() const { return m_icon; }
    QString instanceName() const { return QFileInfo(m_program).fileName(); }

    void setEnvironmentVariable(const QString &name, const QString &value) { m_extra.insert(name, value); }

    void writeWarningSetting(bool on) const
    {
        QSettings settings(m_configDir + QStringLiteral("/Ardentile/Kivvle.conf"), QSettings::IniFormat);
        settings.setValue(QStringLiteral("Application/Settings"),
                          QVariantMap{{QStringLiteral("HelperWarning"), on}});
        settings.sync();
    }

    // Starts the running instance and waits until its icon is in the tray.
    bool start()
    {
        prepare(m_process);
        m_process.start(m_program, {});
        if (!m_process.waitForStarted(10000))
            return false;
        return QTest::qWaitFor([this] {
            m_icon = iconWindow();
            return !m_icon.isEmpty() || m_process.state() == QProcess::NotRunning;
        }, 60000) && !m_icon.isEmpty();
    }

    // A later start that hands its arguments to the running instance; its exit code, -1 when it crashed or hung.
    int handOff(const QStringList &arguments)
    {
        QProcess second;
        prepare(second);
        second.start(m_program, arguments);
        if (!second.waitForFinished(30000)) {
            second.kill();
            second.waitForFinished(5000);
            return -1;
        }
        return second.exitStatus() == QProcess::NormalExit ? second.exitCode() : -1;
    }

    bool waitForExit(int ms = 20000) { return m_process.waitForFinished(ms); }

    static QRect geometry(const QString &window)
    {
        const QByteArray shell = VirtualDesktop::run(QStringLiteral("xdotool"),
                                                     {QStringLiteral("getwindowgeometry"),
                                                      QStringLiteral("--shell"), window});
        QHash<QByteArray, int> values;
        for (const QByteArray &line : shell.split('\n')) {
            const qsizetype equals = line.indexOf('=');
            if (equals > 0)
                values.insert(line.left(equals), line.mid(equals + 1).toInt());
        }
        return QRect(values.value("X"), values.value("Y"), values.value("WIDTH"), values.value("HEIGHT"));
    }

    // The visible window of the program that is its tray icon: 22 x 22, or
    // up to twice that where a scale factor or a higher tray enlarges it.
    QString iconWindow() const
    {
        const QStringList windows = VirtualDesktop::visibleWindows(instanceName());
        for (const QString &window : windows) {
            const QSize size = geometry(window).size();
            if (size.width() >= 22 && size.height() >= 22 && size.width() <= 48 && size.height() <= 48)
                return window;
        }
        return {};
    }

    // The program's visible windows besides its icon (menu, balloon).
    QStringList otherWindows() const
    {
        QStringList windows = VirtualDesktop::visibleWindows(instanceName());
        windows.removeAll(m_icon);
        return windows;
    }

    // A real click on the icon: "1" left, "2" middle, "3" right; doubleClick
    // gives two clicks in quick succession. Separate clicks keep 0.5 s apart,
    // or the tray would merge them into a double click.
    void click(const QString &button, bool doubleClick = false)
    {
        if (m_lastClick.isValid() && m_lastClick.elapsed() < 500)
            QTest::qWait(int(500 - m_lastClick.elapsed()));
        QStringList arguments{QStringLiteral("mousemove"), QStringLiteral("--window"), m_icon,
                              QStringLiteral("11"), QStringLiteral("11"), QStringLiteral("click")};
        if (doubleClick)
            arguments << QStringLiteral("--repeat") << QStringLiteral("2") << QStringLiteral("--delay")
                      << QStringLiteral("80");
        VirtualDesktop::run(QStringLiteral("xdotool"), arguments << button);
        m_lastClick.start();
    }

    static void keys(const QStringList &names)
    {
        VirtualDesktop::run(QStringLiteral("xdotool"), QStringList{QStringLiteral("key")} << names);
    }

    // The mean colour of a window's pixels as the X server shows them.
    static QColor meanColour(const QString &window)
    {
        const QImage image = QImage::fromData(VirtualDesktop::run(
            QStringLiteral("import"), {QStringLiteral("-window"), window, QStringLiteral("png:-")}));
        if (image.isNull())
            return {};
        qint64 red = 0, green = 0, blue = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QRgb pixel = image.pixel(x, y);
                red += qRed(pixel);
                green += qGreen(pixel);
                blue += qBlue(pixel);
            }
        }
        const qint64 count = qint64(image.width()) * image.height();
        return QColor(int(red / count), int(green / count), int(blue / count));
    }

private:
    void prepare(QProcess &process) const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_configDir);
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtimeDir);
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("disabled:"));
        environment.insert(m_extra);
        process.setProcessEnvironment(environment);
        process.setWorkingDirectory(m_workDir);
        process.setProcessChannelMode(QProcess::ForwardedChannels);
    }

    QString m_program;
    QString m_configDir;
    QString m_runtimeDir;
    QString m_workDir;
    QProcessEnvironment m_extra;
    QProcess m_process;
    QString m_icon;
    QElapsedTimer m_lastClick;
};
