// The tray's side of the bus, message by message: the real program against a
// StatusNotifierWatcher of the test's own that answers late, fails or says
// what each row wants, on a private bus with an X display and an embedding
// tray (trayer), so a program that wrongly takes "no host" docks there.
#include "helperprocess.h"
#include "snisession.h"

#include "trayicon.h"
#include "usagegauge.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCall>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QElapsedTimer>
#include <QImage>
#include <QMenu>
#include <QPixmap>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

const QString WatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString WatcherPath = QStringLiteral("/StatusNotifierWatcher");
const QString PropertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");
const QString ItemInterface = QStringLiteral("org.kde.StatusNotifierItem");
const QString MenuInterface = QStringLiteral("com.canonical.dbusmenu");

// What the watcher does with a question about hosts.
enum class Answer { Hold, Yes, No, Fail };

// One message the watcher got.
struct Request {
    QString sender;
    QString member;
    QString argument;   // the property asked for, or the item registered
};

// A StatusNotifierWatcher whose answers to IsStatusNotifierHostRegistered
// follow a script, one answer per question; Hold keeps the question until the
// test releases it. Past the script it answers what the last answer said.
class ScriptedWatcher : public QDBusVirtualObject
{
public:
    explicit ScriptedWatcher(const QString &address)
        : m_bus(QDBusConnection::connectToBus(address, QStringLiteral("scripted-watcher")))
    {
    }
    ~ScriptedWatcher() override
    {
        m_bus.unregisterObject(WatcherPath);
        m_bus.unregisterService(WatcherService);
        QDBusConnection::disconnectFromBus(QStringLiteral("scripted-watcher"));
    }

    bool start(const QList<Answer> &script, bool hostRegistered)
    {
        m_script = script;
        m_host = hostRegistered;
        return m_bus.registerVirtualObject(WatcherPath, this, QDBusConnection::SingleNode)
               && m_bus.registerService(WatcherService);
    }
    QDBusConnection bus() const { return m_bus; }
    const QList<Request> &requests() const { return m_requests; }
    // The questions about hosts, in the order they came.
    QList<QDBusMessage> questions() const { return m_questions; }
    // The items registered, by bus name.
    QStringList items() const
    {
        QStringList items;
        for (const Request &request : m_requests) {
            if (request.member == u"RegisterStatusNotifierItem")
                items << request.argument;
        }
        return items;
    }
    // Messages from anyone but the item's connection (Qt's own tray asking).
    QList<Request> others(const QString &item) const
    {
        QList<Request> others;
        for (const Request &request : m_requests) {
            if (request.sender != item)
                others << request;
        }
        return others;
    }

    void answer(int question, Answer answer)
    {
        const QDBusMessage &message = m_questions.at(question);
        if (answer == Answer::Fail) {
            m_bus.send(message.createErrorReply(QDBusError::NoReply, QStringLiteral("busy")));
            return;
        }
        m_bus.send(message.createReply(QVariant::fromValue(QDBusVariant(answer == Answer::Yes))));
    }
    void setHostRegistered(bool host) { m_host = host; }
    // The item's menu is asked for (GetLayout) the moment it registers.
    void askLayoutOnRegister() { m_layoutOnRegister = true; }
    // That call, null until the item registered.
    const QDBusPendingCall *firstLayout() const { return m_firstLayout.get(); }
    void announce(const QString &signal)
    {
        m_bus.send(QDBusMessage::createSignal(WatcherPath, WatcherService, signal));
    }

    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        const QVariantList arguments = message.arguments();
        const QString argument = arguments.isEmpty() ? QString() : arguments.constLast().toString();
        m_requests << Request{message.service(), message.member(), argument};
        if (message.interface() == PropertiesInterface && message.member() == u"Get"
            && argument == u"IsStatusNotifierHostRegistered") {
            const int question = int(m_questions.size());
            m_questions << message;
            const Answer scripted = question < m_script.size() ? m_script.at(question) : (m_host ? Answer::Yes : Answer::No);
            if (scripted == Answer::Yes || scripted == Answer::No)
                m_host = scripted == Answer::Yes;
            if (scripted != Answer::Hold)
                answer(question, scripted);
            return true;
        }
        if (message.member() == u"RegisterStatusNotifierItem" && m_layoutOnRegister && !m_firstLayout) {
            // As a host does once it learns of the item, before the item even
            // has the answer to its registration.
            QDBusMessage layout = QDBusMessage::createMethodCall(message.service(), QStringLiteral("/MenuBar"),
                                                                 MenuInterface, QStringLiteral("GetLayout"));
            layout << 0 << -1 << QStringList();
            m_firstLayout = std::make_unique<QDBusPendingCall>(m_bus.asyncCall(layout, 10000));
        }
        if (message.interface() == PropertiesInterface) {
            const QVariantMap all{{QStringLiteral("IsStatusNotifierHostRegistered"), m_host},
                                  {QStringLiteral("ProtocolVersion"), 0},
                                  {QStringLiteral("RegisteredStatusNotifierItems"), items()}};
            connection.send(message.member() == u"GetAll"
                                ? message.createReply(all)
                                : message.createReply(QVariant::fromValue(QDBusVariant(all.value(argument)))));
            return true;
        }
        connection.send(message.createReply());
        return true;
    }

    QString introspect(const QString &) const override
    {
        return QStringLiteral(R"(<interface name="org.kde.StatusNotifierWatcher">
<method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
<method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
<property name="RegisteredStatusNotifierItems" type="as" access="read"/>
<property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
<property name="ProtocolVersion" type="i" access="read"/>
<signal name="StatusNotifierHostRegistered"/>
<signal name="StatusNotifierHostUnregistered"/>
</interface>
)");
    }

private:
    QDBusConnection m_bus;
    QList<Answer> m_script;
    bool m_host = false;
    QList<Request> m_requests;
    QList<QDBusMessage> m_questions;
    bool m_layoutOnRegister = false;
    std::unique_ptr<QDBusPendingCall> m_firstLayout;
};

// How a row plays the watcher's part.
enum class Play {
    NoHost,              // the one question: no host
    Host,                // the one question: a host
    LateNoAfterYes,      // first question held; a host announced, answered yes; then the first: no
    LateFailAfterYes,    // the same, the first failing late
    LateYesAfterNo,      // first question held; a host gone, answered no; then the first: yes
    FailThenHost,        // the first question fails; the next one is answered yes
    HostByNameOnly,      // no host; then a host takes its name, unannounced
};

// EventGroup's events written right, (isvu), and wrong; only ever sent.
struct Event {
    int id = 0;
    uint timestamp = 0;
    QString name = QStringLiteral("hovered");
};
struct EventNoTime {
    int id = 0;
};
struct EventSwapped {
    int id = 0;
};

} // namespace

Q_DECLARE_METATYPE(Play)
Q_DECLARE_METATYPE(Event)
Q_DECLARE_METATYPE(EventNoTime)
Q_DECLARE_METATYPE(EventSwapped)

namespace {

QDBusArgument &operator<<(QDBusArgument &argument, const Event &event)
{
    argument.beginStructure();
    argument << event.id << event.name << QDBusVariant(0) << event.timestamp;
    argument.endStructure();
    return argument;
}
const QDBusArgument &operator>>(const QDBusArgument &argument, Event &) { return argument; }

QDBusArgument &operator<<(QDBusArgument &argument, const EventNoTime &event)
{
    argument.beginStructure();
    argument << event.id << QStringLiteral("hovered") << QDBusVariant(0);
    argument.endStructure();
    return argument;
}
const QDBusArgument &operator>>(const QDBusArgument &argument, EventNoTime &) { return argument; }

QDBusArgument &operator<<(QDBusArgument &argument, const EventSwapped &event)
{
    argument.beginStructure();
    argument << event.id << 0u << QDBusVariant(0) << QStringLiteral("hovered");
    argument.endStructure();
    return argument;
}
const QDBusArgument &operator>>(const QDBusArgument &argument, EventSwapped &) { return argument; }

} // namespace

class TestSniBus : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void answers_data();
    void answers();
    void matchRules();
    void propertiesPerInterface_data();
    void propertiesPerInterface();
    void eventGroupSignature_data();
    void eventGroupSignature();
    void newStatus();
    void menuHeldWhileOpen();
    void menuHeldFromAboutToShow_data();
    void menuHeldFromAboutToShow();
    void requestsAreBounded();
    void iconFollowsTheGauge();
    void firstLayoutHoldsTheFixedEntries();

public Q_SLOTS:
    void onNewStatus(const QDBusMessage &message);
    void onLayoutUpdated() { ++m_layoutUpdates; }

private:
    std::unique_ptr<HelperProcess> startProgram(const QString &name);
    // An item's answer, after which everything sent to it before was handled.
    bool roundTrip(const QDBusConnection &bus, const QString &item) const;
    // The watcher of the program started for the checks on a registered item.
    QString registeredItem();
    // For a tray of this process's own: the program and the scripted watcher
    // end, and the session's bus is this process's.
    QDBusConnection ownTrayBus();
    // Shows tray with menu and follows its menu's LayoutUpdated; the item's
    // name on the bus, empty when it never registered.
    QString showOwnTray(TrayIcon &tray, QMenu &menu);
    // A call to the exported menu of this process's own item, waited for
    // without blocking the event loop that answers it. Unanswered, the reply
    // is the time-out error the checks report.
    QDBusMessage callOwnMenu(const QString &item, const QString &method, const QVariantList &arguments);
    QStringList exportedRows(const QString &item);
    // The first entry's icon-data in the exported layout.
    QByteArray exportedIcon(const QString &item);

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<SniSession> m_session;
    std::unique_ptr<ScriptedWatcher> m_watcher;
    std::unique_ptr<HelperProcess> m_program;
    int m_programs = 0;
    QString m_statusSender;
    QStringList m_statuses;
    int m_layoutUpdates = 0;
};

void TestSniBus::initTestCase()
{
    qDBusRegisterMetaType<Event>();
    qDBusRegisterMetaType<QList<Event>>();
    qDBusRegisterMetaType<EventNoTime>();
    qDBusRegisterMetaType<QList<EventNoTime>>();
    qDBusRegisterMetaType<EventSwapped>();
    qDBusRegisterMetaType<QList<EventSwapped>>();
    m_dir = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/kivvle-snibus-XXXXXX"));
    QVERIFY(m_dir->isValid());
    m_session = std::make_unique<SniSession>(SniSession::Kind::X11);
    const QString error = m_session->start(m_dir->filePath(QStringLiteral("session")), SniSession::Part::EmbeddingTray);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // The trays this process makes itself announce their status here.
    QDBusConnection bus = m_session->bus();
    QVERIFY(bus.connect(QString(), QStringLiteral("/StatusNotifierItem"), ItemInterface, QStringLiteral("NewStatus"),
                        this, SLOT(onNewStatus(QDBusMessage))));
}

void TestSniBus::cleanupTestCase()
{
    m_program.reset();
    m_watcher.reset();
    m_session.reset();
    m_dir.reset();
}

std::unique_ptr<HelperProcess> TestSniBus::startProgram(const QString &name)
{
    auto program = std::make_unique<HelperProcess>(
        QStringLiteral(KIVVLE_HELPER_BIN), m_dir->filePath(QStringLiteral("program %1 %2").arg(++m_programs).arg(name)),
        QString(), m_session->environment());
    return program->writeWarningSetting(false) && program->start() ? std::move(program) : nullptr;
}

bool TestSniBus::roundTrip(const QDBusConnection &bus, const QString &item) const
{
    QDBusMessage get = QDBusMessage::createMethodCall(item, QStringLiteral("/StatusNotifierItem"), PropertiesInterface,
                                                      QStringLiteral("Get"));
    get << ItemInterface << QStringLiteral("Status");
    QDBusPendingCall call = bus.asyncCall(get, 10000);
    // The event loop runs meanwhile: the watcher answers what Qt may ask.
    return QTest::qWaitFor([&] { return call.isFinished(); }, 15000) && !call.isError();
}

void TestSniBus::answers_data()
{
    QTest::addColumn<Play>("play");
    QTest::addColumn<bool>("embedded");

    QTest::addRow("no host: docks in the embedding tray") << Play::NoHost << true;
    QTest::addRow("a host: the item registers") << Play::Host << false;
    QTest::addRow("late 'no' after a newer 'yes'") << Play::LateNoAfterYes << false;
    QTest::addRow("late failure after a newer 'yes'") << Play::LateFailAfterYes << false;
    QTest::addRow("late 'yes' after a newer 'no'") << Play::LateYesAfterNo << true;
    QTest::addRow("a failed question is not 'no host'") << Play::FailThenHost << false;
    QTest::addRow("a host known by its name alone") << Play::HostByNameOnly << false;
}

void TestSniBus::answers()
{
    QFETCH(Play, play);
    QFETCH(bool, embedded);

    m_watcher = std::make_unique<ScriptedWatcher>(m_session->environment().value(QStringLiteral("DBUS_SESSION_BUS_ADDRESS")));
    const auto dropWatcher = qScopeGuard([&] { m_watcher.reset(); });
    QList<Answer> script;
    switch (play) {
    case Play::NoHost:
    case Play::HostByNameOnly:
        script = {Answer::No};
        break;
    case Play::Host:
        script = {Answer::Yes};
        break;
    case Play::LateNoAfterYes:
    case Play::LateFailAfterYes:
    case Play::LateYesAfterNo:
        script = {Answer::Hold};
        break;
    case Play::FailThenHost:
        script = {Answer::Fail, Answer::Hold};
        break;
    }
    QVERIFY(m_watcher->start(script, false));
    ScriptedWatcher &watcher = *m_watcher;

    const std::unique_ptr<HelperProcess> program = startProgram(QStringLiteral("answers"));
    QVERIFY(program);
    const auto quit = qScopeGuard([&] { program->quit(); });
    QTRY_VERIFY_WITH_TIMEOUT(!watcher.questions().isEmpty(), 20000);
    // The item's connection asks first; Qt's own tray asks only once an icon is made.
    const QString item = watcher.questions().constFirst().service();

    switch (play) {
    case Play::NoHost:
    case Play::Host:
        break;
    case Play::LateNoAfterYes:
    case Play::LateFailAfterYes:
        watcher.setHostRegistered(true);
        watcher.announce(QStringLiteral("StatusNotifierHostRegistered"));
        QTRY_COMPARE_WITH_TIMEOUT(watcher.items().size(), 1, 10000);
        QCOMPARE(watcher.questions().size(), 2);
        watcher.answer(0, play == Play::LateNoAfterYes ? Answer::No : Answer::Fail);
        break;
    case Play::LateYesAfterNo:
        watcher.announce(QStringLiteral("StatusNotifierHostUnregistered"));
        QTRY_COMPARE_WITH_TIMEOUT(watcher.questions().size(), 2, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!m_session->visibleWindows(QStringLiteral("KivvleHelper")).isEmpty(), 10000);
        watcher.answer(0, Answer::Yes);
        break;
    case Play::FailThenHost:
        // Asked again after the failure: the failure was handled by then.
        QTRY_COMPARE_WITH_TIMEOUT(watcher.questions().size(), 2, 20000);
        QVERIFY(roundTrip(watcher.bus(), item));
        QCOMPARE(watcher.others(item).size(), 0);
        QVERIFY(m_session->visibleWindows(QStringLiteral("KivvleHelper")).isEmpty());
        watcher.answer(1, Answer::Yes);
        break;
    case Play::HostByNameOnly: {
        QTRY_VERIFY_WITH_TIMEOUT(!m_session->visibleWindows(QStringLiteral("KivvleHelper")).isEmpty(), 10000);
        watcher.setHostRegistered(true);
        QDBusConnection host = QDBusConnection::connectToBus(
            m_session->environment().value(QStringLiteral("DBUS_SESSION_BUS_ADDRESS")), QStringLiteral("named-host"));
        const auto dropHost = qScopeGuard([] { QDBusConnection::disconnectFromBus(QStringLiteral("named-host")); });
        QVERIFY(host.registerService(QStringLiteral("org.freedesktop.StatusNotifierHost-%1").arg(QCoreApplication::applicationPid())));
        QTRY_COMPARE_WITH_TIMEOUT(watcher.items().size(), 1, 10000);
        break;
    }
    }

    // Everything the watcher sent has been handled once the item answers.
    QVERIFY(roundTrip(watcher.bus(), item));
    if (embedded) {
        QTRY_VERIFY_WITH_TIMEOUT(!m_session->visibleWindows(QStringLiteral("KivvleHelper")).isEmpty(), 10000);
        QCOMPARE(watcher.items(), QStringList());
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(watcher.items(), QStringList{item}, 10000);
        // Qt's own tray never asked: the program made no icon of its own.
        // (Where the program docked first, Qt's own tray asked then.)
        if (play != Play::HostByNameOnly) {
            QStringList others;
            for (const Request &request : watcher.others(item))
                others << request.sender + u' ' + request.member + u' ' + request.argument;
            QVERIFY2(others.isEmpty(), qPrintable(others.join(u'\n')));
            QVERIFY(m_session->visibleWindows(QStringLiteral("KivvleHelper")).isEmpty());
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(m_session->visibleWindows(QStringLiteral("KivvleHelper")).isEmpty(), 10000);
        }
    }
}

QString TestSniBus::registeredItem()
{
    if (!m_program) {
        m_watcher = std::make_unique<ScriptedWatcher>(
            m_session->environment().value(QStringLiteral("DBUS_SESSION_BUS_ADDRESS")));
        if (!m_watcher->start({}, true))
            return QString();
        m_program = startProgram(QStringLiteral("item"));
        if (!m_program || !QTest::qWaitFor([&] { return !m_watcher->items().isEmpty(); }, 20000))
            return QString();
    }
    return m_watcher->items().constFirst();
}

// Only the names that matter wake the program: each of its match rules that
// could take a NameOwnerChanged names its first argument or its namespace.
void TestSniBus::matchRules()
{
    const QString item = registeredItem();
    QVERIFY(!item.isEmpty());
    const QDBusConnection bus = m_session->bus();
    const uint pid = uint(m_program->process().processId());
    const QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus.Debug.Stats"), QStringLiteral("GetAllMatchRules"));
    const QDBusMessage reply = bus.call(call);
    QVERIFY2(reply.type() == QDBusMessage::ReplyMessage, qPrintable(reply.errorMessage()));
    const auto rules = qdbus_cast<QMap<QString, QStringList>>(reply.arguments().constFirst());
    const QRegularExpression pair(QStringLiteral(R"((\w+)='([^']*)')"));
    int programRules = 0;
    for (auto it = rules.cbegin(); it != rules.cend(); ++it) {
        if (bus.interface()->servicePid(it.key()).value() != pid)
            continue;
        for (const QString &rule : it.value()) {
            ++programRules;
            QMap<QString, QString> keys;
            for (const QRegularExpressionMatch &match : pair.globalMatch(rule))
                keys.insert(match.captured(1), match.captured(2));
            const bool takesNameOwnerChanged =
                keys.value(QStringLiteral("type"), QStringLiteral("signal")) == u"signal"
                && keys.value(QStringLiteral("member"), QStringLiteral("NameOwnerChanged")) == u"NameOwnerChanged"
                && keys.value(QStringLiteral("interface"), QStringLiteral("org.freedesktop.DBus")) == u"org.freedesktop.DBus"
                && keys.value(QStringLiteral("sender"), QStringLiteral("org.freedesktop.DBus")) == u"org.freedesktop.DBus";
            QVERIFY2(!takesNameOwnerChanged || keys.contains(QStringLiteral("arg0"))
                         || keys.contains(QStringLiteral("arg0namespace")),
                     qPrintable(QStringLiteral("%1: %2").arg(it.key(), rule)));
        }
    }
    QVERIFY2(programRules > 0, "no match rules of the program found");
}

void TestSniBus::propertiesPerInterface_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("interface");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QVariant>("expected");   // invalid: an error

    const QString item = QStringLiteral("/StatusNotifierItem");
    const QString menu = QStringLiteral("/MenuBar");
    QTest::addRow("item: Status") << item << ItemInterface << QStringLiteral("Status") << QVariant(QStringLiteral("Active"));
    QTest::addRow("item: Category") << item << ItemInterface << QStringLiteral("Category")
                                    << QVariant(QStringLiteral("ApplicationStatus"));
    QTest::addRow("item: no Version") << item << ItemInterface << QStringLiteral("Version") << QVariant();
    QTest::addRow("item: not a menu's Status") << item << MenuInterface << QStringLiteral("Status") << QVariant();
    QTest::addRow("menu: Version") << menu << MenuInterface << QStringLiteral("Version") << QVariant(3u);
    QTest::addRow("menu: Status") << menu << MenuInterface << QStringLiteral("Status") << QVariant(QStringLiteral("normal"));
    QTest::addRow("menu: not an item's Status") << menu << ItemInterface << QStringLiteral("Status") << QVariant();
    QTest::addRow("menu: not an item's Category") << menu << MenuInterface << QStringLiteral("Category") << QVariant();
}

void TestSniBus::propertiesPerInterface()
{
    QFETCH(QString, path);
    QFETCH(QString, interface);
    QFETCH(QString, name);
    QFETCH(QVariant, expected);
    const QString item = registeredItem();
    QVERIFY(!item.isEmpty());
    const QDBusConnection bus = m_session->bus();

    QDBusMessage get = QDBusMessage::createMethodCall(item, path, PropertiesInterface, QStringLiteral("Get"));
    get << interface << name;
    const QDBusMessage value = bus.call(get);
    QDBusMessage getAll = QDBusMessage::createMethodCall(item, path, PropertiesInterface, QStringLiteral("GetAll"));
    getAll << interface;
    const QDBusMessage all = bus.call(getAll);
    const QVariantMap properties =
        all.type() == QDBusMessage::ReplyMessage ? qdbus_cast<QVariantMap>(all.arguments().constFirst()) : QVariantMap();
    if (!expected.isValid()) {
        QCOMPARE(value.type(), QDBusMessage::ErrorMessage);
        QVERIFY(!properties.contains(name));
        return;
    }
    QVERIFY2(value.type() == QDBusMessage::ReplyMessage, qPrintable(value.errorMessage()));
    QCOMPARE(value.arguments().constFirst().value<QDBusVariant>().variant(), expected);
    QCOMPARE(properties.value(name), expected);
    // GetAll names exactly the interface's own properties.
    QCOMPARE(properties.size(), interface == ItemInterface ? 16 : 4);
}

void TestSniBus::eventGroupSignature_data()
{
    QTest::addColumn<QString>("signature");
    QTest::addColumn<bool>("accepted");

    QTest::addRow("a(isvu)") << QStringLiteral("a(isvu)") << true;
    QTest::addRow("a(isv): no timestamp") << QStringLiteral("a(isv)") << false;
    QTest::addRow("a(iuvs): fields swapped") << QStringLiteral("a(iuvs)") << false;
    QTest::addRow("(isvu): one event, not a list") << QStringLiteral("(isvu)") << false;
}

void TestSniBus::eventGroupSignature()
{
    QFETCH(QString, signature);
    QFETCH(bool, accepted);
    const QString item = registeredItem();
    QVERIFY(!item.isEmpty());
    const QDBusConnection bus = m_session->bus();

    // A hover on the root and on an id that was never given, written as the
    // row's signature says.
    QDBusMessage call = QDBusMessage::createMethodCall(item, QStringLiteral("/MenuBar"), MenuInterface,
                                                       QStringLiteral("EventGroup"));
    if (signature == u"a(isvu)")
        call << QVariant::fromValue(QList<Event>{{0, 0u}, {9999, 0u}});
    else if (signature == u"a(isv)")
        call << QVariant::fromValue(QList<EventNoTime>{{0}, {9999}});
    else if (signature == u"a(iuvs)")
        call << QVariant::fromValue(QList<EventSwapped>{{0}, {9999}});
    else
        call << QVariant::fromValue(Event{0, 0u});
    QCOMPARE(QString::fromLatin1(QDBusMetaType::typeToSignature(call.arguments().constFirst().metaType())), signature);
    const QDBusMessage reply = bus.call(call);
    if (!accepted) {
        QCOMPARE(reply.type(), QDBusMessage::ErrorMessage);
        QCOMPARE(reply.errorName(), QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"));
        return;
    }
    QVERIFY2(reply.type() == QDBusMessage::ReplyMessage, qPrintable(reply.errorMessage()));
    QCOMPARE(reply.signature(), QStringLiteral("ai"));
    // The ids it does not know, and only those.
    QCOMPARE(qdbus_cast<QList<int>>(reply.arguments().constFirst()), QList<int>{9999});
}

// NewStatus goes out when the icon is shown or hidden, once per change.
void TestSniBus::newStatus()
{
    // A tray of this process on the session's bus: no watcher is there, and
    // on this process's platform (offscreen) nothing docks.
    m_program.reset();
    m_watcher.reset();
    m_statuses.clear();
    qputenv("DBUS_SESSION_BUS_ADDRESS",
            m_session->environment().value(QStringLiteral("DBUS_SESSION_BUS_ADDRESS")).toUtf8());
    const QDBusConnection bus = m_session->bus();
    // The item is this process's own: asked without blocking its event loop.
    const auto status = [&] {
        QDBusMessage get = QDBusMessage::createMethodCall(m_statusSender, QStringLiteral("/StatusNotifierItem"),
                                                          PropertiesInterface, QStringLiteral("Get"));
        get << ItemInterface << QStringLiteral("Status");
        QDBusPendingReply<QDBusVariant> reply = bus.asyncCall(get, 10000);
        return QTest::qWaitFor([&] { return reply.isFinished(); }, 15000) && reply.isValid()
                   ? reply.value().variant().toString()
                   : QStringLiteral("(no answer)");
    };
    TrayIcon tray;
    tray.setVisible(true);
    QTRY_COMPARE_WITH_TIMEOUT(m_statuses, QStringList{QStringLiteral("Active")}, 10000);
    QCOMPARE(status(), QStringLiteral("Active"));
    tray.setVisible(true);
    tray.setVisible(false);
    // Signals of one sender come in order: nothing came between the two.
    QTRY_COMPARE_WITH_TIMEOUT(m_statuses, (QStringList{QStringLiteral("Active"), QStringLiteral("Passive")}), 10000);
    QCOMPARE(status(), QStringLiteral("Passive"));
}

// The exported rows as "id label", " (disabled)" added where the entry is.
QStringList TestSniBus::exportedRows(const QString &item)
{
    const QDBusMessage reply = callOwnMenu(item, QStringLiteral("GetLayout"), {0, -1, QStringList()});
    QStringList rows;
    if (reply.type() != QDBusMessage::ReplyMessage)
        return QStringList{reply.errorMessage()};
    const QDBusArgument layout = reply.arguments().at(1).value<QDBusArgument>();
    int id = 0;
    QVariantMap properties;
    layout.beginStructure();
    layout >> id >> properties;
    layout.beginArray();
    while (!layout.atEnd()) {
        QDBusVariant child;
        layout >> child;
        const QDBusArgument entry = child.variant().value<QDBusArgument>();
        entry.beginStructure();
        entry >> id >> properties;
        rows << QStringLiteral("%1 %2%3").arg(id).arg(properties.value(QStringLiteral("label")).toString(),
                                             properties.value(QStringLiteral("enabled"), true).toBool()
                                                 ? QString() : QStringLiteral(" (disabled)"));
        entry.beginArray();
        entry.endArray();
        entry.endStructure();
    }
    layout.endArray();
    layout.endStructure();
    return rows;
}

QByteArray TestSniBus::exportedIcon(const QString &item)
{
    const QDBusMessage reply = callOwnMenu(item, QStringLiteral("GetLayout"), {0, -1, QStringList()});
    if (reply.type() != QDBusMessage::ReplyMessage)
        return {};
    const QDBusArgument layout = reply.arguments().at(1).value<QDBusArgument>();
    int id = 0;
    QVariantMap properties;
    layout.beginStructure();
    layout >> id >> properties;
    layout.beginArray();
    if (layout.atEnd())
        return {};
    QDBusVariant child;
    layout >> child;
    const QDBusArgument entry = child.variant().value<QDBusArgument>();
    entry.beginStructure();
    entry >> id >> properties;
    return properties.value(QStringLiteral("icon-data")).toByteArray();
}

// An entry's icon goes to the host as the PNG of its 16 px pixmap, made once
// per icon: the same bytes while the gauge stays, the new gauge once it
// changes, in the layout and in the entry's own properties alike.
void TestSniBus::iconFollowsTheGauge()
{
    ownTrayBus();
    QPixmap drive(32, 32);
    drive.fill(Qt::darkGray);
    const QIcon driveIcon(drive);
    constexpr qint64 GB = 1000 * 1000 * 1000;
    const SpaceInfo roomy{100 * GB, 60 * GB};
    const SpaceInfo low{100 * GB, 1 * GB};
    const auto pixels = [](const QImage &image) { return image.convertToFormat(QImage::Format_ARGB32); };
    const auto drawn = [&](const SpaceInfo &space) {
        return pixels(UsageIcon(driveIcon, space).pixmap(QSize(16, 16), 1.0).toImage());
    };
    QVERIFY(drawn(roomy) != drawn(low));

    QMenu menu;
    QAction *entry = menu.addAction(QStringLiteral("Data (sdb1)"));
    entry->setIcon(UsageIcon(driveIcon, roomy));
    TrayIcon tray;
    const QString item = showOwnTray(tray, menu);
    QVERIFY(!item.isEmpty());
    QByteArray first;
    QTRY_VERIFY_WITH_TIMEOUT(!(first = exportedIcon(item)).isEmpty(), 10000);
    QCOMPARE(pixels(QImage::fromData(first, "PNG")), drawn(roomy));
    QCOMPARE(exportedIcon(item), first);

    entry->setIcon(UsageIcon(driveIcon, low));
    const QByteArray second = exportedIcon(item);
    QCOMPARE(pixels(QImage::fromData(second, "PNG")), drawn(low));
    int id = 0;
    {
        const QDBusMessage layout = callOwnMenu(item, QStringLiteral("GetLayout"), {0, -1, QStringList()});
        const QDBusArgument root = layout.arguments().at(1).value<QDBusArgument>();
        QVariantMap properties;
        root.beginStructure();
        root >> id >> properties;
        root.beginArray();
        QDBusVariant child;
        root >> child;
        const QDBusArgument row = child.variant().value<QDBusArgument>();
        row.beginStructure();
        row >> id;
    }
    const QDBusMessage property = callOwnMenu(item, QStringLiteral("GetProperty"), {id, QStringLiteral("icon-data")});
    QVERIFY2(property.type() == QDBusMessage::ReplyMessage, qPrintable(property.errorMessage()));
    QCOMPARE(property.arguments().constFirst().value<QDBusVariant>().variant().toByteArray(), second);

    // Back to the first figures: a new gauge again, drawn as the first was.
    entry->setIcon(UsageIcon(driveIcon, roomy));
    QCOMPARE(pixels(QImage::fromData(exportedIcon(item), "PNG")), drawn(roomy));
    tray.setContextMenu(nullptr);
}

// Hosts built on libdbusmenu-gtk (waybar, Xfce's panel) never send "opened":
// they ask AboutToShow (or AboutToShowGroup) of the root as the menu opens.
// That holds the rows as "opened" does; the same asked of an entry does not.
void TestSniBus::menuHeldFromAboutToShow_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<bool>("ofRoot");
    QTest::addRow("AboutToShow of the root") << QStringLiteral("AboutToShow") << true;
    QTest::addRow("AboutToShowGroup with the root") << QStringLiteral("AboutToShowGroup") << true;
    QTest::addRow("AboutToShow of an entry") << QStringLiteral("AboutToShow") << false;
}

void TestSniBus::menuHeldFromAboutToShow()
{
    QFETCH(QString, method);
    QFETCH(bool, ofRoot);
    ownTrayBus();
    QMenu menu;
    menu.addAction(QStringLiteral("First"));
    QAction *gone = menu.addAction(QStringLiteral("Gone"));
    menu.addAction(QStringLiteral("Last"));
    TrayIcon tray;
    const QString item = showOwnTray(tray, menu);
    QVERIFY(!item.isEmpty());
    QStringList shown;
    QTRY_COMPARE_WITH_TIMEOUT((shown = exportedRows(item)).size(), 3, 10000);
    const int id = ofRoot ? 0 : shown.at(0).section(u' ', 0, 0).toInt();
    const QVariant ids = method == u"AboutToShow" ? QVariant(id) : QVariant::fromValue(QList<int>{id});
    QCOMPARE(callOwnMenu(item, method, {ids}).type(), QDBusMessage::ReplyMessage);
    const int updates = m_layoutUpdates;

    menu.removeAction(gone);
    QCoreApplication::processEvents();
    if (!ofRoot) {
        QTRY_VERIFY_WITH_TIMEOUT(m_layoutUpdates > updates, 10000);
        QCOMPARE(exportedRows(item), (QStringList{shown.at(0), shown.at(2)}));
        return;
    }
    QCOMPARE(exportedRows(item), (QStringList{shown.at(0), shown.at(1) + QStringLiteral(" (disabled)"), shown.at(2)}));
    QCOMPARE(m_layoutUpdates, updates);
    tray.setContextMenu(nullptr);
}

// Between a host's "opened" and "closed" the exported rows stay as they were
// shown; a click on one whose entry went does nothing; "closed", or a host
// that stays silent too long, lets the menu catch up.
void TestSniBus::menuHeldWhileOpen()
{
    ownTrayBus();
    QMenu menu;
    QAction *first = menu.addAction(QStringLiteral("First"));
    QAction *gone = menu.addAction(QStringLiteral("Gone"));
    QAction *last = menu.addAction(QStringLiteral("Last"));
    QSignalSpy firstChosen(first, &QAction::triggered);
    QSignalSpy goneChosen(gone, &QAction::triggered);
    TrayIcon tray;
    const QString item = showOwnTray(tray, menu);
    QVERIFY(!item.isEmpty());

    const auto call = [&](const QString &method, const QVariantList &arguments) {
        return callOwnMenu(item, method, arguments);
    };
    const auto rows = [&] { return exportedRows(item); };
    const auto event = [&](int id, const QString &name) {
        return call(QStringLiteral("Event"), {id, name, QVariant::fromValue(QDBusVariant(0)), 0u}).type()
               == QDBusMessage::ReplyMessage;
    };

    QStringList shown;
    QTRY_COMPARE_WITH_TIMEOUT((shown = rows()).size(), 3, 10000);
    const int goneId = shown.at(1).section(u' ', 0, 0).toInt();
    const int firstId = shown.at(0).section(u' ', 0, 0).toInt();
    QVERIFY(event(0, QStringLiteral("opened")));
    const int updates = m_layoutUpdates;

    // A refresh while the host shows the menu: an entry goes, one comes, a text changes.
    menu.removeAction(gone);
    menu.addAction(QStringLiteral("New"));
    last->setText(QStringLiteral("Last, now"));
    QCoreApplication::processEvents();
    const QStringList held = rows();
    QCOMPARE(held.size(), 3);
    QCOMPARE(held.at(0), shown.at(0));
    QCOMPARE(held.at(1), shown.at(1) + QStringLiteral(" (disabled)"));
    QCOMPARE(held.at(2), shown.at(2).section(u' ', 0, 0) + QStringLiteral(" Last, now"));
    // A click on the gone entry does nothing; the next one runs its own.
    QVERIFY(event(goneId, QStringLiteral("clicked")));
    QVERIFY(event(firstId, QStringLiteral("clicked")));
    QTRY_COMPARE(firstChosen.size(), 1);
    QCOMPARE(goneChosen.size(), 0);
    QCOMPARE(m_layoutUpdates, updates);

    // Closed: the host is told, and reads the menu as it is.
    QVERIFY(event(0, QStringLiteral("closed")));
    QTRY_VERIFY_WITH_TIMEOUT(m_layoutUpdates > updates, 10000);
    QStringList now = rows();
    QCOMPARE(now.size(), 3);
    QCOMPARE(now.at(0), shown.at(0));
    QVERIFY2(now.at(1).endsWith(QStringLiteral(" Last, now")) && now.at(2).endsWith(QStringLiteral(" New")),
             qPrintable(now.join(u'\n')));

    // A host that never says "closed": the menu catches up after a while.
    QVERIFY(event(0, QStringLiteral("opened")));
    const int before = m_layoutUpdates;
    menu.removeAction(first);
    QCoreApplication::processEvents();
    QCOMPARE(rows().size(), 3);
    QTRY_VERIFY_WITH_TIMEOUT(m_layoutUpdates > before, 30000);
    QCOMPARE(rows().size(), 2);
    tray.setContextMenu(nullptr);
}

// However many ids a call names, the GUI thread does the work of each once,
// and a call that names more than any menu of ours has is refused. An
// "opened" for an id the menu does not have holds nothing back.
void TestSniBus::requestsAreBounded()
{
    QDBusConnection bus = ownTrayBus();
    QMenu menu;
    QAction *entry = menu.addAction(QStringLiteral("Entry"));
    // An icon, as a drive entry has: its PNG is what costs.
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::red);
    entry->setIcon(QIcon(pixmap));
    QSignalSpy chosen(entry, &QAction::triggered);
    TrayIcon tray;
    const QString item = showOwnTray(tray, menu);
    QVERIFY(!item.isEmpty());
    const auto call = [&](const QString &method, const QVariantList &arguments) {
        return callOwnMenu(item, method, arguments);
    };
    QDBusMessage layout;
    QTRY_VERIFY_WITH_TIMEOUT((layout = call(QStringLiteral("GetLayout"), {0, -1, QStringList()})).type()
                                 == QDBusMessage::ReplyMessage,
                             10000);
    int id = 0;
    {
        const QDBusArgument root = layout.arguments().at(1).value<QDBusArgument>();
        QVariantMap properties;
        root.beginStructure();
        root >> id >> properties;
        root.beginArray();
        QDBusVariant child;
        root >> child;
        const QDBusArgument first = child.variant().value<QDBusArgument>();
        first.beginStructure();
        first >> id;
    }
    QVERIFY(id > 0);

    // 10,000 copies of one id: its properties once.
    QElapsedTimer timer;
    timer.start();
    const QDBusMessage copies = call(QStringLiteral("GetGroupProperties"),
                                     {QVariant::fromValue(QList<int>(10000, id)), QStringList()});
    qInfo("GetGroupProperties with 10,000 copies of one id answered after %lld ms", timer.elapsed());
    QVERIFY2(copies.type() == QDBusMessage::ReplyMessage, qPrintable(copies.errorMessage()));
    const QDBusArgument list = copies.arguments().constFirst().value<QDBusArgument>();
    int answered = 0;
    list.beginArray();
    while (!list.atEnd()) {
        int answeredId = 0;
        QVariantMap properties;
        list.beginStructure();
        list >> answeredId >> properties;
        list.endStructure();
        QCOMPARE(answeredId, id);
        QCOMPARE(properties.value(QStringLiteral("label")).toString(), QStringLiteral("Entry"));
        QVERIFY(properties.contains(QStringLiteral("icon-data")));
        ++answered;
    }
    list.endArray();
    QCOMPARE(answered, 1);

    // More distinct ids than any menu has: refused, for properties and events alike.
    QList<int> many;
    for (int i = 1; i <= 100000; ++i)
        many << i;
    timer.restart();
    const QDBusMessage refused = call(QStringLiteral("GetGroupProperties"), {QVariant::fromValue(many), QStringList()});
    qInfo("GetGroupProperties with 100,000 ids answered after %lld ms", timer.elapsed());
    QCOMPARE(refused.type(), QDBusMessage::ErrorMessage);
    QCOMPARE(refused.errorName(), QStringLiteral("org.freedesktop.DBus.Error.LimitsExceeded"));

    // The same click many times in one group is one click.
    QDBusMessage group = QDBusMessage::createMethodCall(item, QStringLiteral("/MenuBar"), MenuInterface,
                                                        QStringLiteral("EventGroup"));
    QList<Event> clicks(1000, Event{id, 0u});
    for (Event &click : clicks)
        click.name = QStringLiteral("clicked");
    group << QVariant::fromValue(clicks);
    QDBusPendingCall pending = bus.asyncCall(group, 10000);
    QTRY_VERIFY(pending.isFinished());
    QCOMPARE(pending.reply().type(), QDBusMessage::ReplyMessage);
    QTRY_COMPARE(chosen.size(), 1);
    QTest::qWait(200);
    QCOMPARE(chosen.size(), 1);

    // "opened" for ids the menu does not have: the menu is not held back.
    for (const int unknown : {-1, 9999}) {
        QCOMPARE(call(QStringLiteral("Event"), {unknown, QStringLiteral("opened"), QVariant::fromValue(QDBusVariant(0)), 0u})
                     .type(),
                 QDBusMessage::ReplyMessage);
    }
    const int updates = m_layoutUpdates;
    menu.addAction(QStringLiteral("New"));
    QTRY_VERIFY_WITH_TIMEOUT(m_layoutUpdates > updates, 5000);
    tray.setContextMenu(nullptr);
}

QDBusConnection TestSniBus::ownTrayBus()
{
    m_program.reset();
    m_watcher.reset();
    qputenv("DBUS_SESSION_BUS_ADDRESS",
            m_session->environment().value(QStringLiteral("DBUS_SESSION_BUS_ADDRESS")).toUtf8());
    return m_session->bus();
}

QString TestSniBus::showOwnTray(TrayIcon &tray, QMenu &menu)
{
    m_statuses.clear();
    tray.setContextMenu(&menu);
    tray.setVisible(true);
    if (!QTest::qWaitFor([this] { return !m_statuses.isEmpty(); }, 10000))
        return {};
    QDBusConnection bus = m_session->bus();
    if (!bus.connect(m_statusSender, QStringLiteral("/MenuBar"), MenuInterface, QStringLiteral("LayoutUpdated"), this,
                     SLOT(onLayoutUpdated())))
        return {};
    return m_statusSender;
}

QDBusMessage TestSniBus::callOwnMenu(const QString &item, const QString &method, const QVariantList &arguments)
{
    QDBusMessage message = QDBusMessage::createMethodCall(item, QStringLiteral("/MenuBar"), MenuInterface, method);
    message.setArguments(arguments);
    QDBusPendingCall pending = m_session->bus().asyncCall(message, 10000);
    (void)QTest::qWaitFor([&] { return pending.isFinished(); }, 15000);
    pending.waitForFinished();
    return pending.reply();
}

// A host's first look at the exported menu, the moment the item registers
// (long before the first tick's drives): separator, "Preferences...",
// separator, "Quit", each a row that can be chosen.
void TestSniBus::firstLayoutHoldsTheFixedEntries()
{
    m_watcher = std::make_unique<ScriptedWatcher>(m_session->environment().value(QStringLiteral("DBUS_SESSION_BUS_ADDRESS")));
    const auto dropWatcher = qScopeGuard([&] { m_watcher.reset(); });
    m_watcher->askLayoutOnRegister();
    QVERIFY(m_watcher->start({}, true));
    const std::unique_ptr<HelperProcess> program = startProgram(QStringLiteral("first layout"));
    QVERIFY(program);
    const auto quit = qScopeGuard([&] { program->quit(); });
    QTRY_VERIFY_WITH_TIMEOUT(m_watcher->firstLayout() && m_watcher->firstLayout()->isFinished(), 20000);
    const QDBusMessage reply = m_watcher->firstLayout()->reply();
    QVERIFY2(reply.type() == QDBusMessage::ReplyMessage, qPrintable(reply.errorMessage()));

    QStringList rows;
    const QDBusArgument layout = reply.arguments().at(1).value<QDBusArgument>();
    int id = 0;
    QVariantMap properties;
    layout.beginStructure();
    layout >> id >> properties;
    layout.beginArray();
    while (!layout.atEnd()) {
        QDBusVariant child;
        layout >> child;
        const QDBusArgument entry = child.variant().value<QDBusArgument>();
        entry.beginStructure();
        entry >> id >> properties;
        rows << (properties.value(QStringLiteral("type")).toString() == u"separator"
                     ? QStringLiteral("-")
                     : properties.value(QStringLiteral("label")).toString()
                           + (properties.value(QStringLiteral("enabled"), true).toBool() ? QString()
                                                                                         : QStringLiteral(" (disabled)")));
        entry.beginArray();
        entry.endArray();
        entry.endStructure();
    }
    layout.endArray();
    layout.endStructure();
    QCOMPARE(rows, (QStringList{QStringLiteral("-"), QStringLiteral("Preferences..."), QStringLiteral("-"),
                                QStringLiteral("Quit")}));
}

void TestSniBus::onNewStatus(const QDBusMessage &message)
{
    m_statusSender = message.service();
    m_statuses << message.arguments().value(0).toString();
}

QTEST_MAIN(TestSniBus)

#include "tst_snibus.moc"
