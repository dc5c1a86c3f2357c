// The tray on the desktops people use: the real program against KDE Plasma's
// own tray or GNOME Shell's with the AppIndicator extension (KIVVLE_DESKTOP=
// plasma or gnome), headless on Xvfb, in both start orders and across a
// restart of the tray, with a real loop-mounted drive.
#include "trayimage.h"
#include "desktopsession.h"
#include "drivetexts.h"
#include "helperprocess.h"
#include "loopvolumes.h"
#include "sessiontools.h"
#include "snisession.h"

#include <QDir>
#include <QElapsedTimer>
#include <QSettings>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

#include <memory>

namespace {

const QString ProgramName = QStringLiteral("Kivvle");
const QString Label = QStringLiteral("TrayDesk");
// Generous: these desktops start slowly on a loaded machine, and the menu
// fills with the program's first tick (3 s).
constexpr int ItemWait = 60000;

} // namespace

class TestDesktops : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void startOrder_data();
    void startOrder();

private:
    // Empty when the program's item is in the tray as it should be, else what is wrong.
    QString checkItem(const DesktopSession &session, HelperProcess &program, const QString &when);
    QString entryText() const;

    DesktopSession::Kind m_kind = DesktopSession::Kind::Plasma;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<LoopVolumes> m_volumes;
    QString m_mount;
};

void TestDesktops::initTestCase()
{
    if (::geteuid() != 0)
        QSKIP("loop-mounting the test drive needs root");
    const QByteArray kind = qgetenv("KIVVLE_DESKTOP");
    QVERIFY2(kind == "plasma" || kind == "gnome", "KIVVLE_DESKTOP must be plasma or gnome");
    m_kind = kind == "plasma" ? DesktopSession::Kind::Plasma : DesktopSession::Kind::Gnome;

    // Short: a mount point wider than the menu allows would be shown shortened,
    // and GNOME's font is wider than the others'.
    m_dir = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/kvd-XXXXXX"));
    QVERIFY(m_dir->isValid());
    // Before any thread starts: other tests' volumes stay out of the menu.
    const QString isolated = LoopVolumes::isolateMounts(
        {m_dir->path(), QFileInfo(QStringLiteral(KIVVLE_HELPER_BIN)).path(), QCoreApplication::applicationDirPath()});
    QVERIFY2(isolated.isEmpty(), qPrintable(isolated));
    m_volumes = std::make_unique<LoopVolumes>(m_dir->path());
    m_mount = m_volumes->mount(Label);
    QVERIFY2(!m_mount.isEmpty(), "mkfs.ext4 or mount failed");
}

void TestDesktops::cleanupTestCase()
{
    m_volumes.reset();
    m_dir.reset();
}

QString TestDesktops::entryText() const
{
    return DriveEntryText(Label, m_mount);
}

QString TestDesktops::checkItem(const DesktopSession &session, HelperProcess &program, const QString &when)
{
    const uint pid = uint(program.process().processId());
    QStringList ours;
    const auto find = [&] {
        ours.clear();
        const QStringList items = session.registeredItems();
        for (const QString &item : items) {
            if (session.processOf(SessionTools::serviceOf(item)) == pid)
                ours << SessionTools::serviceOf(item);
        }
        return !ours.isEmpty() || program.process().state() == QProcess::NotRunning;
    };
    QElapsedTimer waited;
    waited.start();
    if (!QTest::qWaitFor(find, ItemWait) || ours.isEmpty())
        return QStringLiteral("%1: the program registered no item with the watcher within %2 s (items: %3)")
            .arg(when).arg(ItemWait / 1000).arg(session.registeredItems().join(u' '));
    qInfo("%s: the item registered %lld ms after the tray was ready", qPrintable(when), waited.elapsed());
    if (ours.size() != 1)
        return QStringLiteral("%1: the program registered %2 items").arg(when).arg(ours.size());
    const QString item = ours.constFirst();
    const QDBusConnection bus = session.bus();

    // The menu as the host reads it: the drive entries (ours among them,
    // each with its gauge), then the fixed entries.
    QString problem;
    if (!QTest::qWaitFor([&] { return (problem = Sni::menuProblem(Sni::menuLayout(bus, item), {entryText()})).isEmpty(); },
                         30000))
        return QStringLiteral("%1: the menu is not the program's: %2").arg(when, problem);

    const Sni::ToolTip tip = Sni::toolTip(bus, item);
    if (tip.title != ProgramName)
        return QStringLiteral("%1: tool tip \"%2\"").arg(when, tip.title);

    // Every size of the tray image, each its own drawing.
    QList<int> sizes{16};
    sizes << TrayImageSizes();
    for (const int size : std::as_const(sizes)) {
        const QString resource = size == 16 ? QStringLiteral(":/app16.png") : QStringLiteral(":/tray/app%1.png").arg(size);
        const QString difference = Sni::pictureDifference(Sni::iconPixmap(bus, item, QSize(size, size)), resource);
        if (!difference.isEmpty())
            return QStringLiteral("%1: the item's %2 px picture: %3").arg(when).arg(size).arg(difference);
    }

    // GNOME's extension also shows icons embedded the old way: the item
    // must be the program's only icon there.
    const QStringList embedded = session.embeddedWindows(QFileInfo(QStringLiteral(KIVVLE_HELPER_BIN)).fileName());
    if (!embedded.isEmpty())
        return QStringLiteral("%1: a second, embedded icon beside the item (windows %2)").arg(when, embedded.join(u' '));
    return {};
}

void TestDesktops::startOrder_data()
{
    QTest::addColumn<bool>("programFirst");
    QTest::addColumn<bool>("restart");
    QTest::addRow("tray first, then restarted") << false << true;
    QTest::addRow("program first, tray 4 s later") << true << false;
}

void TestDesktops::startOrder()
{
    QFETCH(bool, programFirst);
    QFETCH(bool, restart);

    const QString state = m_dir->filePath(QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'-'));
    DesktopSession session(m_kind);
    QString error = session.start(state + QStringLiteral("/session"));
    QVERIFY2(error.isEmpty(), qPrintable(error));

    HelperProcess program(QStringLiteral(KIVVLE_HELPER_BIN), state + QStringLiteral("/program"), QString(),
                          session.environment());
    if (programFirst) {
        QVERIFY(program.start());
        QTest::qWait(4000);
        QVERIFY2(program.process().state() == QProcess::Running, "the program ended without a tray");
    }
    QElapsedTimer trayStart;
    trayStart.start();
    error = session.startTray();
    QVERIFY2(error.isEmpty(), qPrintable(error));
    qInfo("the tray was ready after %lld ms", trayStart.elapsed());
    if (!programFirst)
        QVERIFY(program.start());

    error = checkItem(session, program, QStringLiteral("after the start"));
    QVERIFY2(error.isEmpty(), qPrintable(error));

    if (restart) {
        session.stopTray();
        QVERIFY2(program.process().state() == QProcess::Running, "the program ended with its tray");
        trayStart.restart();
        error = session.startTray();
        QVERIFY2(error.isEmpty(), qPrintable(error));
        qInfo("the restarted tray was ready after %lld ms", trayStart.elapsed());
        error = checkItem(session, program, QStringLiteral("after the tray's restart"));
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }

    QCOMPARE(program.handOff({QStringLiteral("-q")}), 0);
    QVERIFY2(program.process().waitForFinished(20000), "the program did not end");
}

QTEST_MAIN(TestDesktops)
#include "tst_desktops.moc"
