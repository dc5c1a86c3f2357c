// Which display the program speaks to in a Wayland session: natively Wayland
// wherever the tray draws the exported menu (GNOME, Plasma), so that such a
// desktop never starts XWayland for it; X11 only under sway with swaybar,
// which asks the program to show its own menu. The compositor is a headless
// sway with swaybar as the tray; the session's DISPLAY names a display of the
// test's own that records every client that connects to it.
#include "drivetexts.h"
#include "helperprocess.h"
#include "snitestbase.h"
#include "virtualdesktop.h"

#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QtTest>

#include <unistd.h>

#include <memory>

namespace {

using Environment = QHash<QString, QString>;
constexpr int Tick = 3000;
constexpr int Slack = 2000;

// An X display that takes every connection, counts it and hangs up at once,
// so that a client fails fast instead of waiting for the server's answer.
// X clients try the abstract socket first, then the file.
class RecordingDisplay
{
public:
    ~RecordingDisplay()
    {
        m_servers.clear();
        if (!m_lock.isEmpty())
            QFile::remove(m_lock);
    }

    // The display's name (":N"), empty when none could be had.
    QString open()
    {
        for (int number = 300; number < 400; ++number) {
            const QString socket = QStringLiteral("/tmp/.X11-unix/X%1").arg(number);
            QFile lock(QStringLiteral("/tmp/.X%1-lock").arg(number));
            // The lock file reserves the number, as an X server's does.
            if (QFile::exists(socket) || !lock.open(QIODevice::WriteOnly | QIODevice::NewOnly))
                continue;
            lock.write(QByteArray::number(qint64(::getpid())).rightJustified(10) + '\n');
            lock.close();
            m_lock = lock.fileName();
            for (const bool abstract : {true, false}) {
                auto server = std::make_unique<QLocalServer>();
                if (abstract)
                    server->setSocketOptions(QLocalServer::AbstractNamespaceOption);
                else
                    server->setSocketOptions(QLocalServer::WorldAccessOption);
                QObject::connect(server.get(), &QLocalServer::newConnection, server.get(), [this, s = server.get()] {
                    while (QLocalSocket *client = s->nextPendingConnection()) {
                        ++m_connections;
                        client->abort();
                        client->deleteLater();
                    }
                });
                if (!server->listen(socket))
                    return {};
                m_servers.push_back(std::move(server));
            }
            return QStringLiteral(":%1").arg(number);
        }
        return {};
    }

    // Every connection so far, pending ones included.
    int connections()
    {
        for (const auto &server : m_servers) {
            if (server->hasPendingConnections())
                emit server->newConnection();
        }
        QCoreApplication::processEvents();
        return m_connections;
    }

private:
    std::vector<std::unique_ptr<QLocalServer>> m_servers;
    QString m_lock;
    int m_connections = 0;
};

} // namespace

Q_DECLARE_METATYPE(Environment)

class TestDisplayClient : public SniTestBase
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void session_data();
    void session();

private:
    // A session whose bar's swaybar_command has that name; empty once it runs.
    QString startSession(const QString &barCommand);

    QString m_barCommand;
};

void TestDisplayClient::initTestCase()
{
    if (::geteuid() != 0)
        QSKIP("loop-mounting the test drives needs root");
    // Short names: GNOME's larger font elides long entries.
    const QString prepared = setUpDrivesAndProgram(QStringLiteral("kdc"),
                                                   {QStringLiteral("DcOk"), QString()},
                                                   {QStringLiteral("DcLow"), QString()});
    QVERIFY2(prepared.isEmpty(), qPrintable(prepared));
    const QString error = startSession(QStringLiteral("true"));
    QVERIFY2(error.isEmpty(), qPrintable(error));
}

QString TestDisplayClient::startSession(const QString &barCommand)
{
    if (m_session && m_barCommand == barCommand)
        return {};
    m_session.reset();
    m_session = std::make_unique<SniSession>(SniSession::Kind::Wayland);
    m_session->setBarCommandName(barCommand);
    m_barCommand = barCommand;
    return m_session->start(m_dir->filePath(QStringLiteral("session-") + barCommand), SniSession::Part::Host);
}

void TestDisplayClient::cleanupTestCase()
{
    m_volumes.reset();
    m_session.reset();
    m_dir.reset();
}

void TestDisplayClient::session_data()
{
    QTest::addColumn<Environment>("environment");
    QTest::addColumn<QString>("barCommand");
    QTest::addColumn<bool>("connects");
    QTest::addColumn<bool>("showsItem");
    // Desktops whose tray draws the exported menu leave no SWAYSOCK.
    const Environment gnome{{QStringLiteral("XDG_CURRENT_DESKTOP"), QStringLiteral("GNOME")},
                                        {QStringLiteral("XDG_SESSION_DESKTOP"), QStringLiteral("gnome")},
                                        {QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("wayland")},
                                        {QStringLiteral("SWAYSOCK"), QString()}};
    const Environment kde{{QStringLiteral("XDG_CURRENT_DESKTOP"), QStringLiteral("KDE")},
                                      {QStringLiteral("KDE_FULL_SESSION"), QStringLiteral("true")},
                                      {QStringLiteral("KDE_SESSION_VERSION"), QStringLiteral("5")},
                                      {QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("wayland")},
                                      {QStringLiteral("SWAYSOCK"), QString()}};
    const Environment sway{{QStringLiteral("XDG_CURRENT_DESKTOP"), QStringLiteral("sway")},
                                       {QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("wayland")}};
    Environment gnomeOnX11 = gnome;
    gnomeOnX11.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    Environment swayOnWayland = sway;
    swayOnWayland.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland"));

    // sway's bar command: one that may start swaybar, or waybar's name.
    const QString other = QStringLiteral("true");
    const QString waybar = QStringLiteral("waybar");
    QTest::addRow("GNOME on Wayland: no X11 client") << gnome << other << false << true;
    QTest::addRow("KDE Plasma on Wayland: no X11 client") << kde << other << false << true;
    // This display answers no client: the program then runs on Wayland.
    QTest::addRow("sway with swaybar: an X11 client") << sway << other << true << true;
    // Qt 6.4 ends where its only platform cannot connect.
    QTest::addRow("GNOME, the user's QT_QPA_PLATFORM=xcb wins") << gnomeOnX11 << other << true << false;
    QTest::addRow("sway, the user's QT_QPA_PLATFORM=wayland wins") << swayOnWayland << other << false << true;
    QTest::addRow("sway whose bar is waybar: no X11 client") << sway << waybar << false << true;
}

void TestDisplayClient::session()
{
    QFETCH(Environment, environment);
    QFETCH(QString, barCommand);
    QFETCH(bool, connects);
    QFETCH(bool, showsItem);
    const QString error = startSession(barCommand);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    RecordingDisplay display;
    const QString name = display.open();
    QVERIFY2(!name.isEmpty(), "no display of the test's own");
    environment.insert(QStringLiteral("DISPLAY"), name);
    std::unique_ptr<HelperProcess> program = startProgram(QStringLiteral("client"), false, environment);
    QVERIFY(program);
    const auto end = qScopeGuard([&] {
        program->quit();
        if (program->process().state() != QProcess::NotRunning) {
            program->process().kill();
            program->process().waitForFinished(10000);
        }
    });

    if (showsItem) {
        // Registered with the watcher, with its menu exported in full: the
        // program is past the point where Qt connects to its display.
        const QString item = waitForItem(*program);
        QVERIFY2(!item.isEmpty(), "the program registered no item");
        QString problem;
        QVERIFY2(VirtualDesktop::waitFor([&] {
                     problem = Sni::menuProblem(Sni::menuLayout(m_session->bus(), item),
                                                {DriveEntryText(QStringLiteral("DcOk"), m_okMount),
                                                 DriveEntryText(QStringLiteral("DcLow"), m_lowMount)});
                     return problem.isEmpty();
                 }, Tick + Slack + 5000),
                 qPrintable(problem));
        QVERIFY2(m_session->itemsOf(program->process().processId()).size() == 1, "not one item");
        QCOMPARE(display.connections(), connects ? 1 : 0);
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(display.connections() > 0, 20000);
    }
}

QTEST_GUILESS_MAIN(TestDisplayClient)

#include "tst_displayclient.moc"
