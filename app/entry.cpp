#include "entry.h"

#include "displayplatform.h"
#include "helperapp.h"
#include "processend.h"
#include "qtsinglecoreapplication.h"
#include "sessionend.h"

#include <QStringList>
#include <QThread>

#include <cstdio>
#include <utility>

namespace {
// How long a "-q" start waits for the instance it told to end.
constexpr int QuitWaitMs = 10000;
// How long a start that would become the instance waits for its display.
constexpr int DisplayAnswerMs = 5000;

// The instance while its event loop runs.
HelperApp *runningInstance = nullptr;

// The one kind of line this program ever writes.
int refuse(const QString &problem)
{
    std::fprintf(stderr, "KivvleHelper: %s\n", problem.toLocal8Bit().constData());
    return 1;
}

// A tray companion has no console to talk to; framework chatter is dropped.
// One message matters: Qt warns that the display's connection broke just
// before it ends the process itself (exit(1) on X11, _exit(1) on Wayland),
// which could wait on a worker stuck on a drive, or leave a thread stuck in
// one holding the lock. The display going is the session's end: hand the
// instance on and end at once, with 0. The icon went with the display; the
// bus connection of a status notifier item closes with the process's files.
void onQtMessage(QtMsgType, const QMessageLogContext &, const QString &message)
{
    if (!runningInstance || QThread::currentThread() != runningInstance->thread()
        || !displayConnectionLost(message))
        return;
    std::exchange(runningInstance, nullptr)->releaseInstance();
    EndProcessNow(0);
}

// What is left of the teardown (Qt's, the statics', the C runtime's) could
// wait on a worker stuck on a drive that stopped answering, through a thread
// join or a lock it holds. Nothing is left to save, so once the icon has left
// the tray and the instance is handed on, the process ends.
[[noreturn]] void leave(HelperApp &app, int code)
{
    runningInstance = nullptr;
    app.Leave();
    EndProcessNow(code);
}

template <typename Application>
int handOff(Application &app, const QString &message)
{
    if (!app.sendMessage(message, 5000))
        return 1;
    // Whoever quits the instance may act on its files next (an uninstaller
    // removes them, Windows refuses to delete a running executable), so wait
    // a bounded while for its process to end. It was told either way, so
    // the answer stays 0.
    if (message == QLatin1String("-q"))
        app.waitForInstanceEnd(QuitWaitMs);
    return 0;
}
} // namespace

int HelperMain(int argc, char **argv)
{
    qInstallMessageHandler(onQtMessage);

    QString message = QStringLiteral("wake up!");
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    if (!arguments.isEmpty())
        message = arguments.join(u' ');

    // A start whose first argument is "-q" never runs a tray, so it only
    // asks: it must never take the instance's place from a start that races
    // it. "-q" followed by more words ends the same way.
    const bool quitOnly = argc > 1 && qstrcmp(argv[1], "-q") == 0;
    {
        // Whether an instance runs, and the hand-off to it, need no display:
        // a later start works from ssh or cron, where a GUI application
        // could not even be made.
        QtSingleCoreApplication start(argc, argv, QString(HelperApp::NamePrefix));
        const bool running = start.isRunning(QtSingleApplication::AskOnly);
        if (const QString problem = start.instanceProblem(); !problem.isEmpty())
            return refuse(problem); // rather than run unguarded
        if (running)
            return handOff(start, message);
        // Nothing to quit, and no tray to show.
        if (quitOnly)
            return 0;
    }

    // This start becomes the instance unless one races it: it needs a
    // display for its icon, and one that answers.
    if (const QString problem = prepareDisplayPlatform(argc, argv, DisplayAnswerMs); !problem.isEmpty())
        return refuse(problem);
    HelperApp app(argc, argv);
    restoreDisplayPlatformEnvironment();
    const bool running = app.isRunning(HelperApp::BecomeInstance);
    if (const QString problem = app.instanceProblem(); !problem.isEmpty())
        return refuse(problem);
    if (running)
        return handOff(app, message);

    // A logout, systemd or Ctrl+C ends the instance as a "-q" does.
    SessionEnd sessionEnd;
    QObject::connect(&sessionEnd, &SessionEnd::ended, &app, [&app] { leave(app, 0); });
    app.Initialize();
    runningInstance = &app;
    const int code = app.exec();
    leave(app, code);
}
