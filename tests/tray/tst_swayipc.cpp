// What the program asks sway over its IPC: whether sway's bars need the
// program's own menu (the bars' configurations and the configuration text),
// and the area the bars leave free at a point, asked without blocking the
// GUI thread. A fake sway on a thread of its own answers, late or never.
#include "swayipc_linux.h"

#include "fakesway.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <memory>

namespace {

using SwayArea = std::optional<SwayIpc::Area>;

// Message types of sway's IPC.
enum : quint32 { GetWorkspaces = 1, GetOutputs = 3, GetBarConfig = 6, GetConfig = 9 };

QJsonObject rect(const QRect &r)
{
    return {{QStringLiteral("x"), r.x()}, {QStringLiteral("y"), r.y()},
            {QStringLiteral("width"), r.width()}, {QStringLiteral("height"), r.height()}};
}

QJsonObject output(const QString &name, const QRect &r, const QString &workspace, bool active = true)
{
    return {{QStringLiteral("name"), name}, {QStringLiteral("rect"), rect(r)}, {QStringLiteral("active"), active},
            {QStringLiteral("current_workspace"), workspace}};
}

QJsonObject workspace(const QString &name, const QString &output, const QRect &r, bool visible)
{
    return {{QStringLiteral("name"), name}, {QStringLiteral("output"), output}, {QStringLiteral("rect"), rect(r)},
            {QStringLiteral("visible"), visible}};
}

// Two outputs side by side: a bar along the top of the left one, along the
// bottom of the right one; workspace 3 on the left is hidden.
const QRect Left(0, 0, 1024, 768);
const QRect Right(1024, 0, 800, 600);
const QJsonArray Outputs{output(QStringLiteral("HEADLESS-1"), Left, QStringLiteral("1")),
                         output(QStringLiteral("HEADLESS-2"), Right, QStringLiteral("2"))};
const QJsonArray Workspaces{workspace(QStringLiteral("3"), QStringLiteral("HEADLESS-1"), QRect(0, 0, 1024, 768), false),
                            workspace(QStringLiteral("1"), QStringLiteral("HEADLESS-1"), QRect(0, 24, 1024, 744), true),
                            workspace(QStringLiteral("2"), QStringLiteral("HEADLESS-2"), QRect(1024, 0, 800, 570), true)};

QByteArray json(const QJsonArray &array)
{
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

QJsonObject bar(const QString &id, const QStringList &trays = {})
{
    QJsonObject object{{QStringLiteral("id"), id}, {QStringLiteral("mode"), QStringLiteral("dock")}};
    if (!trays.isEmpty())
        object.insert(QStringLiteral("tray_outputs"), QJsonArray::fromStringList(trays));
    return object;
}

} // namespace

class TestSwayIpc : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void barNeedsOwnMenu_data();
    void barNeedsOwnMenu();
    void startQuestion_data();
    void startQuestion();
    void areaAt_data();
    void areaAt();
    void areaAskedWithoutWaiting_data();
    void areaAskedWithoutWaiting();
    void noSway_data();
    void noSway();
    void newQuestionDropsTheOld();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_socket;
};

void TestSwayIpc::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_socket = m_dir->filePath(QStringLiteral("sway-ipc.sock"));
    qputenv("SWAYSOCK", m_socket.toLocal8Bit());
}

void TestSwayIpc::barNeedsOwnMenu_data()
{
    QTest::addColumn<QJsonArray>("bars");
    QTest::addColumn<QString>("config");
    QTest::addColumn<bool>("needed");
    QTest::addRow("no bar") << QJsonArray() << QStringLiteral("output * bg #000000 solid_color\nexec waybar\n") << false;
    QTest::addRow("sway's default bar") << QJsonArray{bar(QStringLiteral("bar-0"))}
                                        << QStringLiteral("bar {\n    position top\n    status_command date\n}\n")
                                        << true;
    QTest::addRow("swaybar named") << QJsonArray{bar(QStringLiteral("bar-0"))}
                                   << QStringLiteral("bar {\n    swaybar_command /usr/bin/swaybar\n}\n") << true;
    QTest::addRow("waybar as the bar") << QJsonArray{bar(QStringLiteral("bar-0"))}
                                       << QStringLiteral("bar {\n    swaybar_command waybar\n}\n") << false;
    QTest::addRow("waybar by path with arguments, quoted")
        << QJsonArray{bar(QStringLiteral("main"))}
        << QStringLiteral("bar main {\n  swaybar_command \"/usr/bin/waybar -c ~/.config/waybar/top\"\n  colors {\n    background #000000\n  }\n}\n")
        << false;
    QTest::addRow("a wrapper that may start swaybar") << QJsonArray{bar(QStringLiteral("one"))}
                                                      << QStringLiteral("bar {\n    id one\n    swaybar_command /bin/true\n    tray_output *\n}\n")
                                                      << true;
    QTest::addRow("swaybar with its tray off")
        << QJsonArray{bar(QStringLiteral("bar-0"), {QStringLiteral("none")})}
        << QStringLiteral("bar {\n    tray_output none\n}\n") << false;
    QTest::addRow("waybar and a swaybar beside it")
        << QJsonArray{bar(QStringLiteral("bar-0")), bar(QStringLiteral("bar-1"))}
        << QStringLiteral("bar {\n    swaybar_command waybar\n}\nbar {\n    position bottom\n}\n") << true;
    QTest::addRow("waybar, and a swaybar with no tray")
        << QJsonArray{bar(QStringLiteral("bar-0")), bar(QStringLiteral("bar-1"), {QStringLiteral("none")})}
        << QStringLiteral("bar {\n    swaybar_command waybar\n}\nbar {\n    tray_output none\n}\n") << false;
    QTest::addRow("a bar from an included file") << QJsonArray{bar(QStringLiteral("bar-0"))}
                                                 << QStringLiteral("include /etc/sway/config.d/*\n") << true;
    QTest::addRow("the one-line form") << QJsonArray{bar(QStringLiteral("top"))}
                                       << QStringLiteral("bar top swaybar_command waybar\n") << false;
    QTest::addRow("a comment naming waybar") << QJsonArray{bar(QStringLiteral("bar-0"))}
                                             << QStringLiteral("bar {\n    # swaybar_command waybar\n}\n") << true;
}

void TestSwayIpc::barNeedsOwnMenu()
{
    QFETCH(QJsonArray, bars);
    QFETCH(QString, config);
    QFETCH(bool, needed);
    QCOMPARE(SwayIpc::barNeedsOwnMenu(bars, config), needed);
}

void TestSwayIpc::startQuestion_data()
{
    QTest::addColumn<bool>("answers");
    QTest::addColumn<bool>("needed");
    QTest::addRow("sway answers: its default bar") << true << true;
    QTest::addRow("sway never answers") << false << false;
}

// Asked before there is an event loop, the start question waits, but never
// longer than its bound in all, however sway behaves.
void TestSwayIpc::startQuestion()
{
    QFETCH(bool, answers);
    QFETCH(bool, needed);
    FakeSway::Replies replies;
    if (answers) {
        replies.insert({GetBarConfig, {}}, json({QStringLiteral("bar-0")}));
        replies.insert({GetBarConfig, "bar-0"}, QJsonDocument(QJsonObject{{QStringLiteral("id"), QStringLiteral("bar-0")}}).toJson());
        replies.insert({GetConfig, {}}, QJsonDocument(QJsonObject{{QStringLiteral("config"), QStringLiteral("bar {\n}\n")}}).toJson());
    }
    FakeSway sway(m_socket, replies);
    QVERIFY(sway.isListening());
    QElapsedTimer took;
    took.start();
    QCOMPARE(SwayIpc::barNeedsOwnMenu(), needed);
    const qint64 ms = took.elapsed();
    qInfo("the start question took %lld ms (bound %d ms)", ms, SwayIpc::StartBoundMs);
    if (answers)
        QCOMPARE(sway.asked(), (QList<quint32>{GetBarConfig, GetBarConfig, GetConfig}));
    else
        QVERIFY2(ms >= SwayIpc::StartBoundMs - 10, "gave up before its bound");
}

void TestSwayIpc::areaAt_data()
{
    QTest::addColumn<QPoint>("at");
    QTest::addColumn<QJsonArray>("outputs");
    QTest::addColumn<QJsonArray>("workspaces");
    QTest::addColumn<bool>("known");
    QTest::addColumn<QRect>("output");
    QTest::addColumn<QRect>("free");
    QTest::addRow("on the bar at the top") << QPoint(1011, 12) << Outputs << Workspaces << true << Left
                                           << QRect(0, 24, 1024, 744);
    QTest::addRow("on the second output's bar at the bottom")
        << QPoint(1500, 590) << Outputs << Workspaces << true << Right << QRect(1024, 0, 800, 570);
    QTest::addRow("beyond every output") << QPoint(1500, 700) << Outputs << Workspaces << false << QRect() << QRect();
    QTest::addRow("on an output turned off")
        << QPoint(10, 10) << QJsonArray{output(QStringLiteral("HEADLESS-1"), Left, QStringLiteral("1"), false)}
        << Workspaces << false << QRect() << QRect();
    QTest::addRow("an output with no workspace yet")
        << QPoint(10, 10) << QJsonArray{output(QStringLiteral("HEADLESS-9"), Left, QString())} << Workspaces << true
        << Left << Left;
    QTest::addRow("a workspace larger than its output")
        << QPoint(10, 10) << QJsonArray{output(QStringLiteral("HEADLESS-1"), Left, QStringLiteral("1"))}
        << QJsonArray{workspace(QStringLiteral("1"), QStringLiteral("HEADLESS-1"), QRect(-10, 24, 2000, 2000), true)}
        << true << Left << QRect(0, 24, 1024, 744);
}

void TestSwayIpc::areaAt()
{
    QFETCH(QPoint, at);
    QFETCH(QJsonArray, outputs);
    QFETCH(QJsonArray, workspaces);
    QFETCH(bool, known);
    QFETCH(QRect, output);
    QFETCH(QRect, free);
    const SwayArea area = SwayIpc::areaAt(at, outputs, workspaces);
    QCOMPARE(area.has_value(), known);
    if (area) {
        QCOMPARE(area->output, output);
        QCOMPARE(area->free, free);
    }
}

void TestSwayIpc::areaAskedWithoutWaiting_data()
{
    QTest::addColumn<bool>("answers");
    QTest::addColumn<bool>("hangsUp");
    QTest::addRow("sway answers late") << true << false;
    QTest::addRow("sway hangs up") << false << true;
    QTest::addRow("sway never answers") << false << false;
}

// While the question is out, the thread that asked goes on handling its
// events (a timer keeps its pace); the answer comes by signal, and a
// question given up on closes its socket.
void TestSwayIpc::areaAskedWithoutWaiting()
{
    QFETCH(bool, answers);
    QFETCH(bool, hangsUp);
    FakeSway::Replies replies;
    replies.insert({GetOutputs, {}}, json(Outputs));
    if (answers)
        replies.insert({GetWorkspaces, {}}, json(Workspaces));
    else if (hangsUp)
        replies.insert({GetWorkspaces, {}}, std::nullopt);
    // Held until the test has seen its own events handled meanwhile.
    FakeSway sway(m_socket, replies, true);
    QVERIFY(sway.isListening());
    SwayAreaQuestion question;
    QSignalSpy answered(&question, &SwayAreaQuestion::answered);
    int ticks = 0;
    QTimer pace;
    pace.setInterval(10);
    connect(&pace, &QTimer::timeout, this, [&] { ++ticks; });
    pace.start();
    QElapsedTimer out;
    out.start();

    QVERIFY(question.ask(QPoint(1011, 12)));
    QVERIFY(question.isAsking());
    QTRY_COMPARE_WITH_TIMEOUT(sway.asked(), (QList<quint32>{GetOutputs, GetWorkspaces}), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(ticks >= 20, 10000);
    QVERIFY(question.isAsking());
    QCOMPARE(answered.count(), 0);
    qInfo("%d ticks of a 10 ms timer in the %lld ms the question was out", ticks, out.elapsed());

    sway.release();
    if (!answers && !hangsUp) {
        // Given up on: no answer, and the socket closes.
        const int before = ticks;
        QTRY_VERIFY_WITH_TIMEOUT(ticks >= before + 20, 10000);
        QCOMPARE(answered.count(), 0);
        question.cancel();
        QVERIFY(!question.isAsking());
        QTRY_COMPARE_WITH_TIMEOUT(sway.hangUps(), 1, 10000);
        QTest::qWait(100);
        QCOMPARE(answered.count(), 0);
        return;
    }
    QTRY_COMPARE_WITH_TIMEOUT(answered.count(), 1, 10000);
    QVERIFY(!question.isAsking());
    const SwayArea area = answered.first().first().value<SwayArea>();
    QCOMPARE(area.has_value(), answers);
    if (area) {
        QCOMPARE(area->output, Left);
        QCOMPARE(area->free, QRect(0, 24, 1024, 744));
    }
}

void TestSwayIpc::noSway_data()
{
    QTest::addColumn<QByteArray>("socket");
    QTest::addRow("no SWAYSOCK") << QByteArray();
    QTest::addRow("nobody listening") << QByteArray("here");
}

// Where no sway takes the question, the asker learns so at once.
void TestSwayIpc::noSway()
{
    QFETCH(QByteArray, socket);
    qputenv("SWAYSOCK", socket.isEmpty() ? socket : m_socket.toLocal8Bit());
    SwayAreaQuestion question;
    QSignalSpy answered(&question, &SwayAreaQuestion::answered);
    QVERIFY(!question.ask(QPoint(1, 1)));
    QVERIFY(!question.isAsking());
    QTest::qWait(100);
    QCOMPARE(answered.count(), 0);
    QVERIFY(!SwayIpc::barNeedsOwnMenu());
}

// One question at a time: a new one drops the one out, whose answer never
// arrives; the new one is answered.
void TestSwayIpc::newQuestionDropsTheOld()
{
    FakeSway::Replies replies;
    replies.insert({GetOutputs, {}}, json(Outputs));
    replies.insert({GetWorkspaces, {}}, json(Workspaces));
    FakeSway sway(m_socket, replies, true);
    QVERIFY(sway.isListening());
    SwayAreaQuestion question;
    QSignalSpy answered(&question, &SwayAreaQuestion::answered);
    QVERIFY(question.ask(QPoint(1011, 12)));
    QTRY_COMPARE_WITH_TIMEOUT(sway.asked().size(), 2, 10000);
    QVERIFY(question.ask(QPoint(1500, 590)));
    QTRY_COMPARE_WITH_TIMEOUT(sway.hangUps(), 1, 10000);
    sway.release();
    QTRY_COMPARE_WITH_TIMEOUT(answered.count(), 1, 10000);
    const SwayArea area = answered.first().first().value<SwayArea>();
    QVERIFY(area);
    QCOMPARE(area->output, Right);
    QTest::qWait(100);
    QCOMPARE(answered.count(), 1);
}

QTEST_GUILESS_MAIN(TestSwayIpc)

#include "tst_swayipc.moc"
