// A warning where the desktop shows it as a notification: the real program on
// a StatusNotifierItem desktop (X11) whose notification server lists
// "actions" and writes down what it is asked (tests/support/notificationserver.py),
// with real loop-mounted drives that run low, recover, leave and turn
// read-only. The user's choice of an action comes as a server sends it.
#include "drivetexts.h"
#include "helperprocess.h"
#include "launchrecords.h"
#include "loopvolumes.h"
#include "snitestbase.h"

#include <QDBusMessage>
#include <QDBusReply>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QStorageInfo>
#include <QtTest>

#include <unistd.h>

#include <memory>

namespace {

const QString RecorderInterface = QStringLiteral("org.kivvle.test.NotificationRecorder");
// A refreshing pass comes every fifth tick of 3 s; slack for a loaded machine.
constexpr int Refresh = 5 * 3000;
constexpr int Slack = 5000;

} // namespace

class TestWarningNotices : public SniTestBase
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanupTestCase();
    void actions_data();
    void actions();
    void withdrawnWithItsReason();
    void readOnlyNeverLow();

private:
    // What the server was asked since the test function began.
    QList<QJsonObject> records() const;
    // The Notify calls about a mount point, and the CloseNotification calls.
    QList<QJsonObject> notifiesAbout(const QString &mountPoint) const;
    QList<uint> closed() const;
    bool invoke(uint id, const QString &action) const;
    bool remount(const QString &mountPoint, const QString &mode) const;
    // The description of the mount point's entry in the exported menu, empty
    // while it has none. By its mount point: a label that was slow to come
    // shows only at a later refresh.
    QString descriptionOf(const QString &item, const QString &mountPoint) const;

    // The program the actions go through, row after row.
    std::unique_ptr<HelperProcess> m_actor;
    uint m_actorNotification = 0;
    qsizetype m_recordsBefore = 0;
};

void TestWarningNotices::initTestCase()
{
    if (::geteuid() != 0)
        QSKIP("loop-mounting the test drives needs root");
    const QString prepared = setUpDrivesAndProgram(QStringLiteral("kivvle-warningnotices"),
                                                   {QStringLiteral("NoticeOk"), QString()},
                                                   {QStringLiteral("NoticeLow"), QString()});
    QVERIFY2(prepared.isEmpty(), qPrintable(prepared));
    m_session = std::make_unique<SniSession>(sessionKind());
    m_session->setNotificationServer(QStringLiteral("/usr/bin/python3"), {QStringLiteral(KIVVLE_NOTIFICATION_SERVER)});
    const QString error = m_session->start(m_dir->filePath(QStringLiteral("session")));
    QVERIFY2(error.isEmpty(), qPrintable(error));
}

void TestWarningNotices::init()
{
    const QString ended = m_session->endedParts();
    QVERIFY2(ended.isEmpty(), qPrintable(ended));
    // The rows of one function share its program.
    if (!QTest::currentDataTag())
        m_recordsBefore += records().size();
}

void TestWarningNotices::cleanupTestCase()
{
    if (m_actor)
        m_actor->quit();
    m_actor.reset();
    m_volumes.reset();
    m_session.reset();
    m_dir.reset();
}

QList<QJsonObject> TestWarningNotices::records() const
{
    const QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.Notifications"),
                                                             QStringLiteral("/org/freedesktop/Notifications"),
                                                             RecorderInterface, QStringLiteral("Records"));
    const QDBusReply<QString> reply = m_session->bus().call(call, QDBus::Block, 10000);
    QList<QJsonObject> list;
    for (const QJsonValue &record : QJsonDocument::fromJson(reply.value().toUtf8()).array())
        list << record.toObject();
    return list.mid(m_recordsBefore);
}

QList<QJsonObject> TestWarningNotices::notifiesAbout(const QString &mountPoint) const
{
    QList<QJsonObject> about;
    const QList<QJsonObject> all = records();
    for (const QJsonObject &record : all) {
        if (record.value(QStringLiteral("call")).toString() == u"Notify"
            && record.value(QStringLiteral("body")).toString().contains(mountPoint + QStringLiteral(") (")))
            about << record;
    }
    return about;
}

QList<uint> TestWarningNotices::closed() const
{
    QList<uint> ids;
    const QList<QJsonObject> all = records();
    for (const QJsonObject &record : all) {
        if (record.value(QStringLiteral("call")).toString() == u"CloseNotification")
            ids << uint(record.value(QStringLiteral("id")).toInt());
    }
    return ids;
}

bool TestWarningNotices::invoke(uint id, const QString &action) const
{
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.Notifications"),
                                                       QStringLiteral("/org/freedesktop/Notifications"),
                                                       RecorderInterface, QStringLiteral("Invoke"));
    call << id << action;
    return m_session->bus().call(call, QDBus::Block, 10000).type() == QDBusMessage::ReplyMessage;
}

bool TestWarningNotices::remount(const QString &mountPoint, const QString &mode) const
{
    return LoopVolumes::runTool(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("remount,") + mode,
                                                           mountPoint}) == 0;
}

QString TestWarningNotices::descriptionOf(const QString &item, const QString &mountPoint) const
{
    // By the end of its mount point: a text wider than the menu's room is
    // shortened in the middle of the mount point (the temporary folder's
    // random name makes it wider or narrower from run to run), but its end,
    // which tells the drives apart, always shows.
    const QString end = QStringLiteral("/%1)  (").arg(QFileInfo(mountPoint).fileName());
    const QList<Sni::MenuEntry> entries = Sni::menuLayout(m_session->bus(), item);
    for (const Sni::MenuEntry &entry : entries) {
        if (entry.label.contains(end))
            return entry.accessibleDesc;
    }
    return {};
}

void TestWarningNotices::actions_data()
{
    QTest::addColumn<bool>("otherId");
    QTest::addColumn<QString>("action");
    QTest::addColumn<bool>("starts");

    // One program and its one notification for every row, in this order.
    QTest::addRow("another notification's default action") << true << QStringLiteral("default") << false;
    QTest::addRow("another notification's Examine") << true << QStringLiteral("examine") << false;
    QTest::addRow("an action it never offered") << false << QStringLiteral("dismiss") << false;
    QTest::addRow("a click on the notification") << false << QStringLiteral("default") << true;
    QTest::addRow("Examine") << false << QStringLiteral("examine") << true;
}

void TestWarningNotices::actions()
{
    QFETCH(bool, otherId);
    QFETCH(QString, action);
    QFETCH(bool, starts);

    if (!m_actor) {
        m_actor = startProgram(QStringLiteral("actions"), true);
        QVERIFY(m_actor);
        QVERIFY2(!waitForItem(*m_actor).isEmpty(), "the program registered no item");
        QTRY_VERIFY2_WITH_TIMEOUT(!notifiesAbout(m_lowMount).isEmpty(), "no notification after the first refresh",
                                  3000 + Slack + 5000);
        const QJsonObject notify = notifiesAbout(m_lowMount).constFirst();
        QCOMPARE(notify.value(QStringLiteral("summary")).toString(), QStringLiteral("Warning"));
        QCOMPARE(notify.value(QStringLiteral("body")).toString(), LowSpaceMessage(QStringLiteral("NoticeLow"), m_lowMount));
        // The click on the notification itself, and a button that says what it does.
        QCOMPARE(notify.value(QStringLiteral("actions")).toVariant().toStringList(),
                 (QStringList{QStringLiteral("default"), QStringLiteral("Examine"), QStringLiteral("examine"),
                              QStringLiteral("Examine")}));
        m_actorNotification = uint(notify.value(QStringLiteral("id")).toInt());
    }
    QVERIFY(m_actor->process().state() == QProcess::Running);

    const qsizetype before = readLaunchRecords(m_records).size();
    QVERIFY(invoke(otherId ? m_actorNotification + 1000 : m_actorNotification, action));
    if (starts) {
        QTRY_VERIFY_WITH_TIMEOUT(readLaunchRecords(m_records).size() > before, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(runningProcesses(m_fake), 0, 10000);
        // Exactly as the drive's menu entry starts it: one argument.
        QCOMPARE(launchedArguments(readLaunchRecords(m_records).mid(before)),
                 QList<QStringList>{{QStringLiteral("-d ") + m_lowMount + u'/'}});
    } else {
        // A start would have come within this: the signal is handled as it arrives.
        QTest::qWait(1500);
        QCOMPARE(runningProcesses(m_fake), 0);
        QCOMPARE(readLaunchRecords(m_records).size(), before);
    }
}

void TestWarningNotices::withdrawnWithItsReason()
{
    if (m_actor)
        m_actor->quit();
    m_actor.reset();
    const QString leaving = m_volumes->mount(QStringLiteral("NoticeGoes"));
    QVERIFY(!leaving.isEmpty());
    QVERIFY(LoopVolumes::fillTo(leaving, 0.03));
    const auto refill = qScopeGuard([this] { LoopVolumes::fillTo(m_lowMount, 0.03); });

    const std::unique_ptr<HelperProcess> program = startProgram(QStringLiteral("withdrawn"), true);
    QVERIFY(program);
    const auto quit = qScopeGuard([&] { program->quit(); });
    QVERIFY(!waitForItem(*program).isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(notifiesAbout(m_lowMount).size() == 1 && notifiesAbout(leaving).size() == 1,
                             3000 + Slack + 5000);
    const uint low = uint(notifiesAbout(m_lowMount).constFirst().value(QStringLiteral("id")).toInt());
    const uint goes = uint(notifiesAbout(leaving).constFirst().value(QStringLiteral("id")).toInt());

    // The drive gets its room back: the next refresh takes its notification back.
    QVERIFY(LoopVolumes::unfill(m_lowMount));
    QTRY_VERIFY2_WITH_TIMEOUT(closed().contains(low), "the recovered drive's notification stayed", Refresh + Slack);
    QVERIFY2(!closed().contains(goes), "the notification of a drive still low was closed");

    // Low again: it was warned about already, so it is not again (a refresh
    // later, with the room taken again)...
    QVERIFY(LoopVolumes::fillTo(m_lowMount, 0.03));
    QTest::qWait(Refresh + Slack);
    QCOMPARE(notifiesAbout(m_lowMount).size(), 1);
    // ...until "-w 0" and "-w 1" re-arm it.
    QCOMPARE(program->handOff({QStringLiteral("-w"), QStringLiteral("0")}), 0);
    QCOMPARE(program->handOff({QStringLiteral("-w"), QStringLiteral("1")}), 0);
    QTRY_VERIFY_WITH_TIMEOUT(notifiesAbout(m_lowMount).size() == 2, Refresh + Slack);

    // A drive that leaves takes its notification along, at once.
    QVERIFY(m_volumes->unmount(leaving));
    QTRY_VERIFY2_WITH_TIMEOUT(closed().contains(goes), "the notification of a drive that left stayed", 5000);
    const uint again = uint(notifiesAbout(m_lowMount).constLast().value(QStringLiteral("id")).toInt());
    QVERIFY(!closed().contains(again));
}

void TestWarningNotices::readOnlyNeverLow()
{
    // No other drive is low here: the tray image tells of this one alone.
    QVERIFY(LoopVolumes::unfill(m_lowMount));
    const auto refill = qScopeGuard([this] { LoopVolumes::fillTo(m_lowMount, 0.03); });
    const QString readOnly = m_volumes->mount(QStringLiteral("NoticeRO"));
    QVERIFY(!readOnly.isEmpty());
    QVERIFY(LoopVolumes::fillTo(readOnly, 0.03));
    QVERIFY(remount(readOnly, QStringLiteral("ro")));
    QVERIFY((QStorageInfo(readOnly).isReadOnly()));

    const std::unique_ptr<HelperProcess> program = startProgram(QStringLiteral("read-only"), true);
    QVERIFY(program);
    const auto quit = qScopeGuard([&] { program->quit(); });
    const QString item = waitForItem(*program);
    QVERIFY(!item.isEmpty());
    const QDBusConnection bus = m_session->bus();

    // Listed with its figures, said to be read-only, and not low.
    QString description;
    QTRY_VERIFY2_WITH_TIMEOUT(!(description = descriptionOf(item, readOnly)).isEmpty(),
                              qPrintable(QStringLiteral("no entry for the read-only drive in: ")
                                         + Sni::describe(Sni::menuLayout(bus, item))),
                              3000 + Slack + 5000);
    QVERIFY2(description.contains(FormatSize(RoundUpTo4KiB(QStorageInfo(readOnly).bytesAvailable())) + QStringLiteral(" free"))
                 && description.contains(QStringLiteral("read-only")) && !description.contains(QStringLiteral("low")),
             qPrintable(description));
    // Never warned about, and the image and the item's status stay as they are.
    QTest::qWait(2000);
    QVERIFY(notifiesAbout(readOnly).isEmpty());
    const QString difference = Sni::pictureDifference(Sni::iconPixmap(bus, item, QSize(16, 16)), QStringLiteral(":/app16.png"));
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
    QCOMPARE(Sni::property(bus, item, QStringLiteral("/StatusNotifierItem"), QStringLiteral("org.kde.StatusNotifierItem"),
                           QStringLiteral("Status")).toString(), QStringLiteral("Active"));

    // Writable again it is low and warned about; read-only once more, the
    // next refresh takes the warning back and the image turns back.
    QVERIFY(remount(readOnly, QStringLiteral("rw")));
    QTRY_VERIFY_WITH_TIMEOUT(notifiesAbout(readOnly).size() == 1, Refresh + Slack);
    QTRY_VERIFY_WITH_TIMEOUT(Sni::pictureDifference(Sni::iconPixmap(bus, item, QSize(16, 16)),
                                                    QStringLiteral(":/app16_warning.png")).isEmpty(), 5000);
    const uint warned = uint(notifiesAbout(readOnly).constFirst().value(QStringLiteral("id")).toInt());
    QVERIFY(remount(readOnly, QStringLiteral("ro")));
    QTRY_VERIFY2_WITH_TIMEOUT(closed().contains(warned), "the warning stayed after the drive turned read-only",
                              Refresh + Slack);
    QTRY_VERIFY_WITH_TIMEOUT(Sni::pictureDifference(Sni::iconPixmap(bus, item, QSize(16, 16)),
                                                    QStringLiteral(":/app16.png")).isEmpty(), 5000);
    QTRY_VERIFY_WITH_TIMEOUT(descriptionOf(item, readOnly).contains(QStringLiteral("read-only")), 5000);
}

QTEST_GUILESS_MAIN(TestWarningNotices)

#include "tst_warningnotices.moc"
