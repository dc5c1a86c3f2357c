#include "entry.h"

#include "displayplatform.h"
#include "helperapp.h"
#include "processend.h"

#include <QStringList>

#include <cstdio>

namespace {
void discardMessage(QtMsgType, const QMessageLogContext &, const QString &)
{
}

// How long a "-q" start waits for the instance it told to end.
constexpr int QuitWaitMs = 10000;
} // namespace

int HelperMain(int argc, char **argv)
{
    // A tray companion has no console to talk to; framework chatter is dropped.
    qInstallMessageHandler(discardMessage);

    QString message = QStringLiteral("wake up!");
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    if (!arguments.isEmpty())
        message = arguments.join(u' ');

    const bool platformChosen = chooseDisplayPlatform();
    HelperApp app(argc, argv);
    if (platformChosen)
        restoreDisplayPlatformEnvironment();
    // A start whose first argument is "-q" never runs a tray (its object
    // skipped its set-up), so it only asks: it must never take the
    // instance's place from a start that races it.
    const bool running = app.isRunning(app.isSetUp() ? HelperApp::BecomeInstance : HelperApp::AskOnly);
    if (const QString problem = app.instanceProblem(); !problem.isEmpty()) {
        // Rather than run unguarded: the one line this program ever writes.
        std::fprintf(stderr, "KivvleHelper: %s\n", problem.toLocal8Bit().constData());
        return 1;
    }
    if (running) {
        if (!app.sendMessage(message, 5000))
            return 1;
        // Whoever quits the instance may act on its files next (an
        // uninstaller removes them, Windows refuses to delete a running
        // executable), so wait a bounded while for its process to end. It
        // was told either way, so the answer stays 0.
        if (message == QLatin1String("-q"))
            app.waitForInstanceEnd(QuitWaitMs);
        return 0;
    }

    // "-q" alone with nobody to tell: nothing to quit, and no tray to show.
    // A "-q" followed by more words ends here too: the constructor saw "-q"
    // first and skipped its set-up, so there is nothing a tray could run on.
    if (message == QLatin1String("-q") || !app.isSetUp())
        return 0;

    app.Initialize();
    const int code = app.exec();
    // What is left of the teardown (Qt's, the statics', the C runtime's) could
    // wait on a worker stuck on a drive that stopped answering, through a
    // thread join or a lock it holds. Nothing is left to save, so once the
    // icon has left the tray and the instance is handed on, the process ends.
    app.Leave();
    EndProcessNow(code);
}
