#include "virtualdesktop.h"

#include "x11input.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QRandomGenerator>
#include <QRect>
#include <QThread>

#include <functional>

VirtualDesktop::~VirtualDesktop()
{
    stop();
}

void VirtualDesktop::stop()
{
    for (auto *process : {m_trayer.get(), m_xvfb.get()}) {
        if (process && process->state() != QProcess::NotRunning) {
            process->terminate();
            if (!process->waitForFinished(3000))
                process->kill();
            process->waitForFinished(1000);
        }
    }
}

QByteArray VirtualDesktop::run(const QString &program, const QStringList &arguments, int *exitCode)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(20000) && process.state() != QProcess::NotRunning) {
        // Named, and ended at once: left to ~QProcess it would cost another
        // 30 s, and a test polling a hung display would spend its whole
        // time-out in here instead of failing where it hangs.
        qWarning("%s %s did not finish within 20 s", qPrintable(program), qPrintable(arguments.join(u' ')));
        process.kill();
        process.waitForFinished(5000);
    }
    if (exitCode)
        *exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return process.readAllStandardOutput();
}

namespace {

// A Wayland session's XWayland gets one of :0 to :32 only: wlroots looks no
// further. The tests' own X servers keep above that range, so that a full
// run's many displays never leave a Wayland session without one; each picks
// its number at random, so side-by-side starts seldom meet, and tries
// another when one is taken.
constexpr int FirstXvfbDisplay = 100;
constexpr int XvfbDisplays = 900;
constexpr int XvfbAttempts = 20;

QStringList xvfbArguments(int display, QSize screen)
{
    // -displayfd: it prints the number once it listens. -noreset: by
    // default the server resets when its last client leaves, and a client
    // connecting meanwhile (a tray host started right after an xdotool
    // call) is turned away with "cannot open display"; seen about once in
    // 300 connections on a busy machine, never with it.
    return {QStringLiteral(":%1").arg(display), QStringLiteral("-displayfd"), QStringLiteral("1"),
            QStringLiteral("-screen"), QStringLiteral("0"),
            QStringLiteral("%1x%2x24").arg(screen.width()).arg(screen.height()), QStringLiteral("-nolisten"),
            QStringLiteral("tcp"), QStringLiteral("-noreset")};
}

} // namespace

QByteArray VirtualDesktop::startXvfb(QSize screen, const std::function<QProcess *(const QStringList &)> &launch,
                                     const std::function<void(QProcess *)> &discard, int ms, QString *error)
{
    for (int attempt = 0; attempt < XvfbAttempts; ++attempt) {
        const int display = FirstXvfbDisplay + int(QRandomGenerator::global()->bounded(XvfbDisplays));
        QProcess *xvfb = launch(xvfbArguments(display, screen));
        if (!xvfb) {
            *error = QStringLiteral("Xvfb did not start (is the xvfb package installed?)");
            return {};
        }
        QByteArray number;
        const QDeadlineTimer started(ms);
        while (!number.endsWith('\n') && !started.hasExpired() && xvfb->state() == QProcess::Running) {
            xvfb->waitForReadyRead(int(qMax<qint64>(1, started.remainingTime())));
            number += xvfb->readAllStandardOutput();
        }
        if (number.endsWith('\n'))
            return number.trimmed();
        // A server that finds its number taken ends at once; one that is
        // still starting after ms is a failure of its own.
        const bool taken = xvfb->state() != QProcess::Running;
        discard(xvfb);
        if (!taken) {
            *error = QStringLiteral("Xvfb did not report its display :%1 within %2 ms").arg(display).arg(ms);
            return {};
        }
    }
    *error = QStringLiteral("Xvfb found no free display in %1 tries from :%2 to :%3")
                 .arg(XvfbAttempts).arg(FirstXvfbDisplay).arg(FirstXvfbDisplay + XvfbDisplays - 1);
    return {};
}

bool VirtualDesktop::waitFor(const std::function<bool()> &condition, int ms)
{
    const QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
        if (condition())
            return true;
        QThread::msleep(50);
    }
    return condition();
}

QString VirtualDesktop::start(int trayHeight, int trayWidth)
{
    QString error;
    const QByteArray number = startXvfb(
        m_screenSize,
        [this](const QStringList &arguments) {
            m_xvfb = std::make_unique<QProcess>();
            m_xvfb->setProcessChannelMode(QProcess::SeparateChannels);
            m_xvfb->start(QStringLiteral("Xvfb"), arguments);
            return m_xvfb->waitForStarted(5000) ? m_xvfb.get() : nullptr;
        },
        [this](QProcess *) {
            m_xvfb->kill();
            m_xvfb->waitForFinished(5000);
            m_xvfb.reset();
        },
        10000, &error);
    if (number.isEmpty())
        return error;
    m_display = QLatin1Char(':') + QString::fromLatin1(number);
    qputenv("DISPLAY", m_display.toLatin1());
    // No stray session bus: Qt would otherwise start dbus-launch.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    if (!waitFor([] { return X11Input().answers(); }, 10000))
        return QStringLiteral("Xvfb did not answer on %1").arg(m_display);
    m_trayHeight = trayHeight;
    m_trayWidth = trayWidth;
    return startTray();
}

QString VirtualDesktop::restartTray()
{
    // Killed, as a crash leaves it: its icons are not handed back first.
    if (m_trayer) {
        m_trayer->kill();
        m_trayer->waitForFinished(5000);
        m_trayer.reset();
    }
    return startTray();
}

QStringList VirtualDesktop::trayWindows()
{
    return X11Input().windows(X11Input::Match::Class, QStringLiteral("trayer"), false);
}

bool VirtualDesktop::waitForTrayAtRest(int ms) const
{
    const auto places = [] {
        QList<QRect> found;
        const QStringList windows = trayWindows();
        for (const QString &window : windows)
            found << X11Input().windowGeometry(window);
        return found;
    };
    QList<QRect> last = places();
    QElapsedTimer still;
    still.start();
    return waitFor([&] {
        const QList<QRect> now = places();
        if (now != last) {
            last = now;
            still.restart();
        }
        return !now.isEmpty() && still.elapsed() >= 1000;
    }, ms);
}

QString VirtualDesktop::startTray()
{
    // A tray host that ends as it starts gets one more chance before the
    // test gives up.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (m_trayer) {
            m_trayer->kill();
            m_trayer->waitForFinished(1000);
        }
        m_trayer = std::make_unique<QProcess>();
        const QStringList width = m_trayWidth > 0 ? QStringList{QStringLiteral("--widthtype"), QStringLiteral("pixel"),
                                                                QStringLiteral("--width"), QString::number(m_trayWidth)}
                                                  : QStringList{QStringLiteral("--widthtype"), QStringLiteral("request")};
        m_trayer->start(QStringLiteral("trayer"),
                        QStringList{QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"),
                                    QStringLiteral("right")}
                            + width
                            + QStringList{QStringLiteral("--height"), QString::number(m_trayHeight),
                                          QStringLiteral("--SetDockType"), QStringLiteral("true"),
                                          QStringLiteral("--transparent"), QStringLiteral("false")});
        if (!m_trayer->waitForStarted(5000))
            return QStringLiteral("trayer did not start (is the trayer package installed?)");
        QProcess *trayer = m_trayer.get();
        const bool shown = waitFor([trayer] {
            // waitForFinished(0) lets QProcess notice an exit without an event loop.
            return trayer->waitForFinished(0) || trayer->state() != QProcess::Running || !trayWindows().isEmpty();
        }, 10000);
        if (shown && m_trayer->state() == QProcess::Running)
            return QString();
    }
    // What trayer said, if it ended.
    m_trayer->waitForFinished(0);
    if (m_trayer->state() == QProcess::NotRunning)
        return QStringLiteral("trayer ended on %1 (exit code %2): %3")
                .arg(m_display)
                .arg(m_trayer->exitCode())
                .arg(QString::fromLocal8Bit(m_trayer->readAllStandardError() + m_trayer->readAllStandardOutput()).trimmed());
    return QStringLiteral("trayer did not show up");
}

bool VirtualDesktop::screenshot(const QString &path)
{
    int code = -1;
    run(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"), path}, &code);
    return code == 0;
}

QColor VirtualDesktop::meanColour(const QString &window)
{
    const QImage image = QImage::fromData(
        VirtualDesktop::run(QStringLiteral("import"), {QStringLiteral("-window"), window, QStringLiteral("png:-")}));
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
