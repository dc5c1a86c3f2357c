#include "x11input.h"

#include <QElapsedTimer>
#include <QHash>
#include <QProcess>
#include <QTest>

namespace {

// One pointer per test process; the spacing holds across all its clicks.
QElapsedTimer &lastClick()
{
    static QElapsedTimer timer;
    return timer;
}

QString number(int value)
{
    return QString::number(value);
}

} // namespace

X11Input::X11Input(const QProcessEnvironment &environment, int ms) : m_environment(environment), m_ms(ms) {}

QByteArray X11Input::run(const QStringList &arguments, int *exitCode) const
{
    QProcess process;
    if (m_environment)
        process.setProcessEnvironment(*m_environment);
    process.start(QStringLiteral("xdotool"), arguments);
    if (!process.waitForFinished(m_ms) && process.state() != QProcess::NotRunning) {
        // Named, and ended at once: left to ~QProcess it would cost another
        // 30 s, and a test polling a hung display would spend its whole
        // time-out in here instead of failing where it hangs.
        qWarning("xdotool %s did not finish within %d ms", qPrintable(arguments.join(u' ')), m_ms);
        process.kill();
        process.waitForFinished(5000);
    }
    if (exitCode)
        *exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return process.readAllStandardOutput();
}

bool X11Input::succeeds(const QStringList &arguments) const
{
    int code = -1;
    run(arguments, &code);
    return code == 0;
}

bool X11Input::spaced(const std::function<bool()> &click)
{
    QElapsedTimer &last = lastClick();
    if (last.isValid() && last.elapsed() < ClickSpacingMs)
        QTest::qWait(int(ClickSpacingMs - last.elapsed()));
    const bool clicked = click();
    last.start();
    return clicked;
}

bool X11Input::click(const QString &window, QPoint at, int button, Clicks clicks) const
{
    QStringList arguments{QStringLiteral("mousemove"), QStringLiteral("--window"), window, number(at.x()),
                          number(at.y()), QStringLiteral("click")};
    if (clicks == Clicks::Double)
        arguments << QStringLiteral("--repeat") << QStringLiteral("2") << QStringLiteral("--delay")
                  << number(DoubleClickGapMs);
    arguments << number(button);
    return spaced([&] { return succeeds(arguments); });
}

bool X11Input::click(QPoint at, int button) const
{
    return spaced([&] {
        return succeeds({QStringLiteral("mousemove"), number(at.x()), number(at.y()), QStringLiteral("click"),
                         number(button)});
    });
}

bool X11Input::clickHere(int button) const
{
    return spaced([&] { return succeeds({QStringLiteral("click"), number(button)}); });
}

bool X11Input::movePointer(QPoint to) const
{
    return succeeds({QStringLiteral("mousemove"), number(to.x()), number(to.y())});
}

bool X11Input::movePointer(const QString &window, QPoint to) const
{
    return succeeds({QStringLiteral("mousemove"), QStringLiteral("--window"), window, number(to.x()), number(to.y())});
}

bool X11Input::keys(const QStringList &names, int delayMs) const
{
    QStringList arguments{QStringLiteral("key")};
    if (delayMs >= 0)
        arguments << QStringLiteral("--delay") << number(delayMs);
    return succeeds(arguments + names);
}

bool X11Input::answers() const
{
    return succeeds({QStringLiteral("getdisplaygeometry")});
}

QSize X11Input::screenSize() const
{
    const QList<QByteArray> size = run({QStringLiteral("getdisplaygeometry")}).simplified().split(' ');
    return size.size() == 2 ? QSize(size.at(0).toInt(), size.at(1).toInt()) : QSize();
}

QRect X11Input::windowGeometry(const QString &window) const
{
    QHash<QByteArray, int> values;
    const QByteArray shell = run({QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), window});
    for (const QByteArray &line : shell.split('\n')) {
        const qsizetype equals = line.indexOf('=');
        if (equals > 0)
            values.insert(line.left(equals), line.mid(equals + 1).toInt());
    }
    return QRect(values.value("X"), values.value("Y"), values.value("WIDTH"), values.value("HEIGHT"));
}

QStringList X11Input::windows(Match match, const QString &pattern, bool visibleOnly) const
{
    QStringList arguments{QStringLiteral("search")};
    if (visibleOnly)
        arguments << QStringLiteral("--onlyvisible");
    arguments << (match == Match::Class      ? QStringLiteral("--class")
                  : match == Match::Instance ? QStringLiteral("--classname")
                                             : QStringLiteral("--name"))
              << u'^' + pattern + u'$';
    return QString::fromLatin1(run(arguments)).split(u'\n', Qt::SkipEmptyParts);
}
