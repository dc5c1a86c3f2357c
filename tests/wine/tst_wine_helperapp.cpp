// The application object inside a Windows process under Wine, on a real
// tray: what it lists, shows and asks of the notification area. Built by the
// cross build and started by tst_wine_desktop, which maps the drives and
// passes what it knows of them from the Linux side (statvfs) in the
// environment:
//
//   KIVVLE_WINE_DRIVES   the drive paths that must be listed, in order ("C:/,D:/,...")
//   KIVVLE_WINE_VOLUMES  label|drive path|total bytes|free bytes of the
//                        labelled volumes, ";" between volumes
//   KIVVLE_WINE_LOW      the drive path of the nearly full one
//   KIVVLE_WINE_REMOVE   a drive letter to take away while running ("G:")
//
// The "HelperWarning" setting is true in the registry, written beforehand
// by kivvle_wine_tool.
#include "helperapp.h"
#include "drivemodel.h"
#include "drivescanner.h"
#include "refreshclock.h"
#include "mountwatcher.h"
#include "mountwatcher_p.h"
#include "sizeformat.h"
#include "imagedistance.h"
#include "menuentries.h"
#include "shellnotifyhook_win.h"

#include <QAction>
#include <QMenu>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>

#include <windows.h>
#include <dbt.h>
#include <shellapi.h>

namespace {

struct Volume
{
    QString label;
    QString drivePath;
    qint64 total = 0;
    qint64 free = 0;
};

QStringList fixedEntries()
{
    return {QStringLiteral("-"), QStringLiteral("Preferences..."), QStringLiteral("-"), QStringLiteral("Quit")};
}

// Which of the two tray images an icon handed to Windows shows: the nearer
// by pixels, and near enough to be that image at all.
QString trayImage(const QImage &shown)
{
    if (shown.isNull())
        return QStringLiteral("<none>");
    const auto normalise = [](const QImage &image) {
        return image.convertToFormat(QImage::Format_ARGB32).scaled(16, 16);
    };
    const QImage image = normalise(shown);
    const int normal = imageDistance(image, normalise(QImage(QStringLiteral(":/app16.png"))));
    const int warning = imageDistance(image, normalise(QImage(QStringLiteral(":/app16_warning.png"))));
    if (qMin(normal, warning) > 16 * 16 * 8)
        return QStringLiteral("<other>");
    return normal < warning ? QStringLiteral(":/app16.png") : QStringLiteral(":/app16_warning.png");
}

bool looksRed(const QColor &colour)
{
    return colour.red() > colour.green() + 40 && colour.red() > colour.blue() + 40;
}

bool looksGreen(const QColor &colour)
{
    return colour.green() > colour.red() + 40 && colour.green() > colour.blue() + 40;
}

QList<ShellNotifyHook::Call> balloons()
{
    QList<ShellNotifyHook::Call> shown;
    const QList<ShellNotifyHook::Call> calls = ShellNotifyHook::calls();
    for (const ShellNotifyHook::Call &call : calls) {
        if (call.message == NIM_MODIFY && (call.flags & NIF_INFO))
            shown << call;
    }
    return shown;
}

// The icon images handed over with NIM_ADD or NIM_MODIFY, oldest first.
QStringList trayImages()
{
    QStringList images;
    const QList<ShellNotifyHook::Call> calls = ShellNotifyHook::calls();
    for (const ShellNotifyHook::Call &call : calls) {
        if ((call.message == NIM_ADD || call.message == NIM_MODIFY) && (call.flags & NIF_ICON))
            images << trayImage(call.icon);
    }
    return images;
}

} // namespace

class TestWineHelperApp : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void fixedEntriesBeforeTheFirstTick();
    void settingFromRegistry();
    void trayIconShown();
    void driveEntries();
    void entryText_data();
    void entryText();
    void lowSpace();
    void warnedOnceWhileOn();
    void warnedAgainAfterOffAndOn();
    void letterRemovedWithinOneTick();
    void mountWatcherHearsVolumeBroadcasts_data();
    void mountWatcherHearsVolumeBroadcasts();

private:
    QStringList menuLayout() const;
    QAction *entryFor(const QString &drivePath) const;
    QColor gaugeColour(const QString &drivePath) const;
    QString lowMessage() const;
    int ticks() const { return m_ticks ? int(m_ticks->count()) : 0; }

    QList<QByteArray> m_argStorage{QByteArrayLiteral("tst_wine_helperapp")};
    std::vector<char *> m_argv;
    int m_argc = 1;
    std::unique_ptr<HelperApp> m_app;
    std::unique_ptr<QSignalSpy> m_ticks;
    // drivesOk() as each refreshing pass left it.
    QList<bool> m_okAsRefreshed;
    QStringList m_drives;
    QList<Volume> m_volumes;
    Volume m_low;
    QString m_remove;
};

void TestWineHelperApp::initTestCase()
{
    m_drives = qEnvironmentVariable("KIVVLE_WINE_DRIVES").split(u',', Qt::SkipEmptyParts);
    const QStringList volumes = qEnvironmentVariable("KIVVLE_WINE_VOLUMES").split(u';', Qt::SkipEmptyParts);
    for (const QString &text : volumes) {
        const QStringList fields = text.split(u'|');
        QVERIFY2(fields.size() == 4, qPrintable(text));
        m_volumes << Volume{fields.at(0), fields.at(1), fields.at(2).toLongLong(), fields.at(3).toLongLong()};
        if (fields.at(1) == qEnvironmentVariable("KIVVLE_WINE_LOW"))
            m_low = m_volumes.constLast();
    }
    m_remove = qEnvironmentVariable("KIVVLE_WINE_REMOVE");
    QVERIFY2(!m_drives.isEmpty() && !m_low.drivePath.isEmpty() && !m_remove.isEmpty(),
             "run by tst_wine_desktop, which sets KIVVLE_WINE_DRIVES, _VOLUMES, _LOW and _REMOVE");

    m_argv = {m_argStorage.first().data(), nullptr};
    m_app = std::make_unique<HelperApp>(m_argc, m_argv.data());
    QVERIFY2(ShellNotifyHook::install(), "cannot watch qwindows.dll's calls of Shell_NotifyIconW");
    m_app->Initialize();

    // The program's own clock, ticking every 3000 ms.
    QVERIFY2(m_app->refreshClock() && m_app->refreshClock()->isStarted(), "no refresh clock");
    m_ticks = std::make_unique<QSignalSpy>(m_app->refreshClock(), &RefreshClock::ticked);
    // Connected after the application's own slot, so it runs after it.
    connect(m_app->driveScanner(), &DriveScanner::refreshDone, this,
            [this] { m_okAsRefreshed << m_app->drivesOk(); });
}

void TestWineHelperApp::cleanupTestCase()
{
    m_ticks.reset();
    m_app.reset();
    // Leaving, the icon is taken out of the notification area.
    const QList<ShellNotifyHook::Call> calls = ShellNotifyHook::calls();
    QVERIFY(!calls.isEmpty());
    QCOMPARE(calls.constLast().message, static_cast<unsigned long>(NIM_DELETE));
}

QStringList TestWineHelperApp::menuLayout() const
{
    return MenuLayout(m_app->tray()->contextMenu());
}

QAction *TestWineHelperApp::entryFor(const QString &drivePath) const
{
    return DriveEntry(m_app->tray()->contextMenu(), drivePath);
}

// The colour in the middle of the gauge's filled start.
QColor TestWineHelperApp::gaugeColour(const QString &drivePath) const
{
    const QAction *entry = entryFor(drivePath);
    if (!entry)
        return {};
    const QImage image = entry->icon().pixmap(32, 32).toImage();
    return image.isNull() ? QColor() : image.pixelColor(3, 26);
}

QString TestWineHelperApp::lowMessage() const
{
    return QStringLiteral("The following disk space is low:\n\n%1 (%2) (%3 total, %4 free)\n")
        .arg(m_low.label, m_low.drivePath.left(2), FormatSize(RoundUpTo4KiB(m_low.total)),
             FormatSize(RoundUpTo4KiB(m_low.free)));
}

// The icon is in the notification area from Initialize() on, and so are the
// menu's fixed entries: a right click before the first tick opens a menu.
void TestWineHelperApp::fixedEntriesBeforeTheFirstTick()
{
    QVERIFY(!ShellNotifyHook::calls().isEmpty());
    if (m_app->driveScanner()->ticks() == 0)
        QCOMPARE(menuLayout(), fixedEntries());
    else
        QCOMPARE(menuLayout().mid(menuLayout().size() - 4), fixedEntries());
}

void TestWineHelperApp::settingFromRegistry()
{
    QVERIFY(m_app->isSetUp());
    QVERIFY(m_app->warningsOn());
}

void TestWineHelperApp::trayIconShown()
{
    const QList<ShellNotifyHook::Call> calls = ShellNotifyHook::calls();
    QVERIFY(!calls.isEmpty());
    const ShellNotifyHook::Call &added = calls.constFirst();
    QCOMPARE(added.message, static_cast<unsigned long>(NIM_ADD));
    QCOMPARE(trayImage(added.icon), QStringLiteral(":/app16.png"));
    // The tool tip follows the icon into the notification area.
    QString tip;
    for (const ShellNotifyHook::Call &call : calls) {
        if ((call.message == NIM_ADD || call.message == NIM_MODIFY) && (call.flags & NIF_TIP))
            tip = call.tip;
    }
    QCOMPARE(tip, QStringLiteral("Kivvle"));
    QCOMPARE(m_app->tray()->toolTip(), QStringLiteral("Kivvle"));
    QVERIFY(QSystemTrayIcon::isSystemTrayAvailable());
}

void TestWineHelperApp::driveEntries()
{
    // The first refresh comes with the first tick, three seconds after start.
    QTRY_COMPARE_WITH_TIMEOUT(menuLayout(), m_drives + fixedEntries(), 10000);
}

void TestWineHelperApp::entryText_data()
{
    QTest::addColumn<QString>("drivePath");
    QTest::addColumn<QString>("text");
    for (const Volume &volume : std::as_const(m_volumes)) {
        // Label, drive name, two blanks, the free space rounded up to whole 4 KiB.
        QTest::addRow("%s", qPrintable(volume.label))
            << volume.drivePath
            << QStringLiteral("%1 (%2)  (%3 free)")
                   .arg(volume.label, volume.drivePath.left(2), FormatSize(RoundUpTo4KiB(volume.free)));
    }
}

void TestWineHelperApp::entryText()
{
    QFETCH(QString, drivePath);
    QFETCH(QString, text);
    QAction *entry = entryFor(drivePath);
    QVERIFY2(entry, qPrintable(drivePath));
    QCOMPARE(entry->text(), text);
}

void TestWineHelperApp::lowSpace()
{
    // The first refresh ends by handing the warning image to Windows.
    QTRY_VERIFY_WITH_TIMEOUT(trayImages().contains(QStringLiteral(":/app16_warning.png")), 10000);
    // Each tick starts as all well until a refreshing pass finds a drive
    // low, so drivesOk() is false only until the next tick: read as the
    // latest refresh (the one that brought the image) left it, not when this
    // wait ends on a busy machine, maybe a tick later.
    QVERIFY(!m_okAsRefreshed.isEmpty());
    QVERIFY(!m_okAsRefreshed.constLast());

    for (const Volume &volume : std::as_const(m_volumes)) {
        const QColor colour = gaugeColour(volume.drivePath);
        const bool low = volume.drivePath == m_low.drivePath;
        QVERIFY2(low ? looksRed(colour) : looksGreen(colour),
                 qPrintable(QStringLiteral("%1: rgb(%2, %3, %4)")
                                .arg(volume.drivePath)
                                .arg(colour.red())
                                .arg(colour.green())
                                .arg(colour.blue())));
    }

    const QList<ShellNotifyHook::Call> shown = balloons();
    QCOMPARE(shown.size(), 1);
    QCOMPARE(shown.constFirst().infoTitle, QStringLiteral("Warning"));
    QCOMPARE(shown.constFirst().info, lowMessage());
    QCOMPARE(shown.constFirst().timeout, 10000u);
    // Qt hands the style's warning icon over as the balloon's own icon.
    QVERIFY(shown.constFirst().infoFlags & NIIF_USER);
    QVERIFY(shown.constFirst().hasBalloonIcon);

    QVariantMap warned;
    warned.insert(m_low.drivePath, true);
    QCOMPARE(m_app->warned(), warned);
}

void TestWineHelperApp::warnedOnceWhileOn()
{
    // A whole refresh cycle later the drive is still low, and not warned again.
    const int start = ticks();
    QTRY_VERIFY_WITH_TIMEOUT(ticks() >= start + 6, 25000);
    QCOMPARE(balloons().size(), 1);
    QVERIFY(m_app->warningsOn());
}

void TestWineHelperApp::warnedAgainAfterOffAndOn()
{
    // As a later start's "-w 0" and "-w 1" arrive.
    m_app->OnMessageReceived(QStringLiteral("-w 0"));
    QVERIFY(m_app->warned().isEmpty());
    m_app->OnMessageReceived(QStringLiteral("-w 1"));
    QTRY_COMPARE_WITH_TIMEOUT(balloons().size(), 2, 20000);
    QCOMPARE(balloons().constLast().infoTitle, QStringLiteral("Warning"));
    QCOMPARE(balloons().constLast().info, lowMessage());
}

void TestWineHelperApp::letterRemovedWithinOneTick()
{
    const QString removed = m_remove + u'/';
    QVERIFY(entryFor(removed));
    const std::wstring device = m_remove.toStdWString();
    QVERIFY(::DefineDosDeviceW(DDD_REMOVE_DEFINITION, device.c_str(), nullptr));

    const int start = ticks();
    QTRY_VERIFY_WITH_TIMEOUT(ticks() > start, 5000);
    // The tick that follows the removal drops the entry (give its drive
    // queries a moment to finish, should they run beside the GUI thread).
    QTRY_VERIFY_WITH_TIMEOUT(!entryFor(removed), 1000);
    QStringList remaining = m_drives;
    remaining.removeAll(removed);
    QCOMPARE(menuLayout(), remaining + fixedEntries());
}

void TestWineHelperApp::mountWatcherHearsVolumeBroadcasts_data()
{
    QTest::addColumn<int>("event");
    QTest::addColumn<int>("deviceType");
    QTest::addColumn<int>("flags");
    QTest::addColumn<bool>("heard");
    QTest::addRow("volume arrives") << int(DBT_DEVICEARRIVAL) << int(DBT_DEVTYP_VOLUME) << 0 << true;
    QTest::addRow("medium inserted") << int(DBT_DEVICEARRIVAL) << int(DBT_DEVTYP_VOLUME) << int(DBTF_MEDIA) << true;
    QTest::addRow("network volume arrives") << int(DBT_DEVICEARRIVAL) << int(DBT_DEVTYP_VOLUME) << int(DBTF_NET)
                                            << true;
    QTest::addRow("volume removed") << int(DBT_DEVICEREMOVECOMPLETE) << int(DBT_DEVTYP_VOLUME) << 0 << true;
    QTest::addRow("volume asked to go") << int(DBT_DEVICEQUERYREMOVE) << int(DBT_DEVTYP_VOLUME) << 0 << false;
    QTest::addRow("port arrives") << int(DBT_DEVICEARRIVAL) << int(DBT_DEVTYP_PORT) << 0 << false;
}

void TestWineHelperApp::mountWatcherHearsVolumeBroadcasts()
{
    QFETCH(int, event);
    QFETCH(int, deviceType);
    QFETCH(int, flags);
    QFETCH(bool, heard);
    MountWatcher watcher;
    QSignalSpy changed(&watcher, &MountWatcher::changed);

    // Sent as the system (Wine's mountmgr) sends it, to every top-level
    // window, from a thread other than the watcher's; the watcher's thread
    // takes it in its event loop, which runs while the test waits.
    std::atomic<bool> sent{false};
    std::thread broadcaster([&] {
        DEV_BROADCAST_VOLUME volume{};
        volume.dbcv_size = sizeof(volume);
        volume.dbcv_devicetype = DWORD(deviceType);
        volume.dbcv_unitmask = 1u << ('K' - 'A');
        volume.dbcv_flags = WORD(flags);
        DWORD recipients = BSM_APPLICATIONS;
        ::BroadcastSystemMessageW(BSF_FORCEIFHUNG | BSF_QUERY, &recipients, WM_DEVICECHANGE, WPARAM(event),
                                  LPARAM(&volume));
        sent = true;
    });
    const bool delivered = QTest::qWaitFor([&] { return sent.load(); }, 20000);
    if (delivered)
        broadcaster.join();
    else
        broadcaster.detach();
    QVERIFY2(delivered, "the broadcast did not come back");
    if (heard) {
        QTRY_COMPARE_WITH_TIMEOUT(changed.count(), 1, 5000);
    } else {
        QTest::qWait(MountWatcherBatch::QuietMs + MountWatcherBatch::MostMs + 500);
        QCOMPARE(changed.count(), 0);
    }
}

QTEST_APPLESS_MAIN(TestWineHelperApp)

#include "tst_wine_helperapp.moc"
