// What a screen reader hears of the drive entries, and what a sighted user
// sees on hover, with the real program on X11: its own menu (embedded icon in
// trayer) read over AT-SPI as a screen reader reads it, the tool tip after a
// real hover, then, once a StatusNotifierItem host comes, the exported menu's
// accessible-desc and the item's status while a drive is low. Real
// loop-mounted drives and a FUSE share that never answers (root only).
#include "drivetexts.h"
#include "fuseshare.h"
#include "helperprocess.h"
#include "snitestbase.h"
#include "x11input.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QtTest>

#include <unistd.h>

#include <functional>
#include <memory>

namespace {

const QString ProgramName = QStringLiteral("Kivvle");
const QString ScreenReader = QStringLiteral(KIVVLE_SOURCE_DIR "/tests/support/screenreader.py");
const QString ItemPath = QStringLiteral("/StatusNotifierItem");
const QString ItemInterface = QStringLiteral("org.kde.StatusNotifierItem");
// A refreshing pass comes every 15 s; slack for a loaded machine on top.
constexpr int RefreshMs = 15000;
constexpr int SlackMs = 20000;

QJsonArray entriesOf(const QJsonObject &menu)
{
    return menu.value(QStringLiteral("entries")).toArray();
}

// The entry a screen reader hears with exactly that name, empty if none.
QJsonObject entryNamed(const QJsonArray &entries, const QString &name)
{
    for (const QJsonValue &entry : entries) {
        if (entry.toObject().value(QStringLiteral("name")).toString() == name)
            return entry.toObject();
    }
    return {};
}

QString describe(const QJsonArray &entries)
{
    QStringList lines;
    for (const QJsonValue &entry : entries) {
        const QJsonObject object = entry.toObject();
        lines << QStringLiteral("%1 \"%2\" [%3]")
                     .arg(object.value(QStringLiteral("role")).toString(),
                          object.value(QStringLiteral("name")).toString(),
                          object.value(QStringLiteral("description")).toString());
    }
    return lines.join(QStringLiteral("; "));
}

QRect rectOf(const QJsonObject &object)
{
    const QJsonArray rect = object.value(QStringLiteral("rect")).toArray();
    return rect.size() == 4 ? QRect(rect.at(0).toInt(), rect.at(1).toInt(), rect.at(2).toInt(), rect.at(3).toInt())
                            : QRect();
}

} // namespace

class TestAccessibility : public SniTestBase
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void screenReaderHearsEachEntry_data() { entries_data(); }
    void screenReaderHearsEachEntry();
    void hoverShowsTheDescription_data() { entries_data(); }
    void hoverShowsTheDescription();
    void exportedMenuSaysEachEntry_data() { entries_data(); }
    void exportedMenuSaysEachEntry();
    void itemNeedsAttentionWhileADriveIsLow();

private:
    void entries_data();
    X11Input x11() const { return X11Input(m_session->environment()); }
    // The next thing the screen reader hears that matches, empty after ms.
    QJsonObject nextHeard(const std::function<bool(const QJsonObject &)> &matches, int ms);
    // A real right click on the icon; the open menu as the screen reader
    // hears it announced, empty when none came.
    QJsonObject openMenu();
    // Escape, and every window of the program but its icon gone.
    bool closeMenu();
    // The applications and their top-level objects now, as the screen reader reads them.
    QJsonArray listedWindows() const;
    // The program's tool tip among them, empty while none shows.
    QJsonObject toolTip() const;
    // The menu opened until the entry is there as the row expects it, with
    // the fixed entries of the first tick (the share is "not answering" only
    // from the second tick on); the menu stays open.
    QJsonObject menuWithEntry(const QString &name);
    // The program's item, once a host has come and the item registered.
    QString item();

    std::unique_ptr<FuseShare> m_share;
    std::unique_ptr<HelperProcess> m_helper;
    QProcess m_reader;
    QString m_icon;
    QString m_item;
};

void TestAccessibility::initTestCase()
{
    if (::geteuid() != 0)
        QSKIP("loop-mounting the test drives and the FUSE share need root");
    const QString prepared =
        setUpDrivesAndProgram(QStringLiteral("kivvle-a11y"), {QStringLiteral("A11yOk"), QString()},
                              {QStringLiteral("A11yLow"), QString()});
    QVERIFY2(prepared.isEmpty(), qPrintable(prepared));
    // A share whose server never tells its size: its root lists, its space query hangs.
    m_share = std::make_unique<FuseShare>(m_dir->filePath(QStringLiteral("fuse")));
    QFile hang(m_share->control() + QStringLiteral("/hang-statfs"));
    QVERIFY(hang.open(QIODevice::WriteOnly));
    hang.close();
    const QString mounted = m_share->mount();
    QVERIFY2(mounted.isEmpty(), qPrintable(mounted));

    // An X11 desktop with an embedding tray and the accessibility bus; the
    // StatusNotifierItem host comes later.
    m_session = std::make_unique<SniSession>(SniSession::Kind::X11);
    const QString error = m_session->start(m_dir->filePath(QStringLiteral("session")),
                                           SniSession::Parts(SniSession::Part::EmbeddingTray)
                                               | SniSession::Part::AccessibilityBus);
    QVERIFY2(error.isEmpty(), qPrintable(error));

    // The screen reader listens before the program starts, as on a desktop.
    m_reader.setProcessEnvironment(m_session->environment());
    m_reader.start(QStringLiteral("/usr/bin/python3"), {ScreenReader});
    QVERIFY2(m_reader.waitForStarted(10000), "/usr/bin/python3 did not start");
    QVERIFY2(!nextHeard([](const QJsonObject &heard) {
                 return heard.value(QStringLiteral("role")).toString() == u"listening";
             }, 20000).isEmpty(),
             qPrintable(QStringLiteral("the screen reader did not listen (python3-pyatspi): ")
                        + QString::fromLocal8Bit(m_reader.readAllStandardError())));

    // Qt's bridge on, as a desktop with a screen reader running turns it on.
    m_helper = startProgram(QStringLiteral("reader"), false,
                            {{QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1")}});
    QVERIFY(m_helper);
    QVERIFY2(QTest::qWaitFor([this] {
                 const QStringList windows = x11().visibleWindows(QStringLiteral("KivvleHelper"));
                 m_icon = windows.size() == 1 ? windows.constFirst() : QString();
                 return !m_icon.isEmpty() && x11().windowGeometry(m_icon).width() == 22;
             }, 30000),
             "the program's icon did not dock in trayer");
    // A menu opened before the first tick has listed a drive is empty, and a
    // row must never be looked for there: the first tick is under way once
    // it asks the share for its space.
    QVERIFY2(QTest::qWaitFor([this] { return QFile::exists(m_share->control() + QStringLiteral("/entered-statfs")); },
                             60000),
             "the program never asked the share for its space");
}

void TestAccessibility::cleanupTestCase()
{
    // The program's stuck space query returns once the share answers; then
    // it can end, and the share is no longer busy.
    if (m_share)
        QFile::remove(m_share->control() + QStringLiteral("/hang-statfs"));
    if (m_helper)
        m_helper->quit();
    m_helper.reset();
    m_share.reset();
    if (m_reader.state() != QProcess::NotRunning) {
        m_reader.kill();
        m_reader.waitForFinished(5000);
    }
    m_session.reset();
    m_volumes.reset();
    m_dir.reset();
}

void TestAccessibility::init()
{
    const QString ended = m_session->endedParts();
    QVERIFY2(ended.isEmpty(), qPrintable(ended));
    QVERIFY2(m_reader.state() == QProcess::Running, "the screen reader ended");
}

void TestAccessibility::entries_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("words");
    const QString low = DriveDescription(m_lowMount);
    const QString ok = DriveDescription(m_okMount);
    // Not colour alone: the low drive says so, the other does not.
    QVERIFY2(low.endsWith(QStringLiteral(", low on space")), qPrintable(low));
    QVERIFY2(!ok.contains(QStringLiteral("low")), qPrintable(ok));
    QTest::addRow("low drive") << DriveEntryText(QStringLiteral("A11yLow"), m_lowMount) << low;
    QTest::addRow("drive not low") << DriveEntryText(QStringLiteral("A11yOk"), m_okMount) << ok;
    QTest::addRow("share not answering") << QStringLiteral(" (%1)  (not answering)").arg(m_share->mountPoint())
                                         << QStringLiteral("not answering");
}

QJsonObject TestAccessibility::nextHeard(const std::function<bool(const QJsonObject &)> &matches, int ms)
{
    QJsonObject found;
    const bool heard = QTest::qWaitFor([&] {
        while (found.isEmpty() && m_reader.canReadLine()) {
            const QJsonObject heard = QJsonDocument::fromJson(m_reader.readLine()).object();
            if (matches(heard))
                found = heard;
        }
        if (found.isEmpty() && m_reader.state() != QProcess::NotRunning)
            m_reader.waitForReadyRead(100);
        return !found.isEmpty() || m_reader.state() == QProcess::NotRunning;
    }, ms);
    return heard ? found : QJsonObject();
}

QJsonObject TestAccessibility::openMenu()
{
    // What was heard before the click is not this menu.
    m_reader.readAllStandardOutput();
    if (!x11().click(m_icon, QPoint(11, 11), 3))
        return {};
    const QJsonObject menu = nextHeard([](const QJsonObject &heard) {
        return heard.value(QStringLiteral("role")).toString() == u"popup menu";
    }, 15000);
    // Heard, and on the screen: the icon and the menu.
    if (menu.isEmpty()
        || !QTest::qWaitFor([this] { return x11().visibleWindows(QStringLiteral("KivvleHelper")).size() >= 2; },
                            10000))
        return {};
    return menu;
}

bool TestAccessibility::closeMenu()
{
    x11().keys({QStringLiteral("Escape")});
    // A tool tip goes with the menu or, at the latest, after its 10 s.
    return QTest::qWaitFor([this] { return x11().visibleWindows(QStringLiteral("KivvleHelper")).size() == 1; },
                           30000);
}

QJsonArray TestAccessibility::listedWindows() const
{
    QProcess reader;
    reader.setProcessEnvironment(m_session->environment());
    reader.start(QStringLiteral("/usr/bin/python3"), {ScreenReader, QStringLiteral("windows")});
    QJsonArray windows;
    if (!reader.waitForFinished(20000)) {
        reader.kill();
        reader.waitForFinished(5000);
    }
    if (reader.exitStatus() != QProcess::NormalExit || reader.exitCode() != 0)
        qWarning("the screen reader could not list the windows: %s", reader.readAllStandardError().constData());
    while (reader.canReadLine()) {
        windows << QJsonDocument::fromJson(reader.readLine()).object();
    }
    return windows;
}

QJsonObject TestAccessibility::toolTip() const
{
    const QJsonArray windows = listedWindows();
    for (const QJsonValue &window : windows) {
        if (window.toObject().value(QStringLiteral("application")).toString() == ProgramName
            && window.toObject().value(QStringLiteral("role")).toString() == u"tool tip")
            return window.toObject();
    }
    return {};
}

QJsonObject TestAccessibility::menuWithEntry(const QString &name)
{
    QJsonObject menu;
    const bool found = QTest::qWaitFor([&] {
        menu = openMenu();
        const QJsonArray entries = entriesOf(menu);
        if (!entryNamed(entries, name).isEmpty() && !entryNamed(entries, QStringLiteral("Quit")).isEmpty())
            return true;
        closeMenu();
        return false;
    }, 60000);
    if (!found)
        qWarning("the menu last heard: %s", qPrintable(describe(entriesOf(menu))));
    return found ? menu : QJsonObject();
}

// Each drive entry, announced with the menu: its text exactly as shown, and
// its state in words as the description.
void TestAccessibility::screenReaderHearsEachEntry()
{
    QFETCH(QString, name);
    QFETCH(QString, words);
    const QJsonObject menu = menuWithEntry(name);
    const auto close = qScopeGuard([this] { closeMenu(); });
    QVERIFY2(!menu.isEmpty(), qPrintable(QStringLiteral("no entry \"%1\" was heard").arg(name)));
    const QJsonObject entry = entryNamed(entriesOf(menu), name);
    QCOMPARE(entry.value(QStringLiteral("role")).toString(), QStringLiteral("menu item"));
    QCOMPARE(entry.value(QStringLiteral("description")).toString(), words);
    // The fixed entries have nothing to add.
    for (const QString &fixed : {QStringLiteral("Preferences..."), QStringLiteral("Quit")}) {
        const QJsonObject other = entryNamed(entriesOf(menu), fixed);
        QVERIFY2(!other.isEmpty(), qPrintable(describe(entriesOf(menu))));
        QCOMPARE(other.value(QStringLiteral("description")).toString(), QString());
    }
}

// A real hover on the entry's row: the tool tip shows its description, as a
// window of the program beside the menu, and a screen reader reads its text.
void TestAccessibility::hoverShowsTheDescription()
{
    QFETCH(QString, name);
    QFETCH(QString, words);
    const QJsonObject menu = menuWithEntry(name);
    const auto close = qScopeGuard([this] { closeMenu(); });
    QVERIFY2(!menu.isEmpty(), qPrintable(QStringLiteral("no entry \"%1\" was heard").arg(name)));
    const QRect row = rectOf(entryNamed(entriesOf(menu), name));
    QVERIFY2(row.isValid(), "the entry has no place on the screen");
    QVERIFY(x11().movePointer(row.center()));
    // The screen reader is asked again until the tool tip is there: a tool
    // tip is announced by no event.
    QJsonObject tip;
    const bool shown = QTest::qWaitFor([&] {
        tip = toolTip();
        return tip.value(QStringLiteral("name")).toString() == words;
    }, 30000);
    QVERIFY2(shown, qPrintable(QStringLiteral("tool tip: \"%1\"; the program's windows: %2; the screen reader lists: %3")
                                   .arg(tip.value(QStringLiteral("name")).toString())
                                   .arg(x11().visibleWindows(QStringLiteral("KivvleHelper")).size())
                                   .arg(describe(listedWindows()))));

    // The tool tip's own window: a visible window of the program that is
    // neither the icon nor the menu, where the screen reader says it is.
    const QRect menuArea = rectOf(menu);
    QStringList others;
    const QStringList windows = x11().visibleWindows(QStringLiteral("KivvleHelper"));
    for (const QString &window : windows) {
        const QRect area = x11().windowGeometry(window);
        if (window != m_icon && area != menuArea)
            others << QStringLiteral("%1 %2,%3 %4x%5")
                          .arg(window).arg(area.x()).arg(area.y()).arg(area.width()).arg(area.height());
        if (window != m_icon && area == rectOf(tip))
            others.prepend(QStringLiteral("tip"));
    }
    QVERIFY2(others.value(0) == u"tip", qPrintable(others.join(QStringLiteral("; "))));

    QDir().mkpath(QStringLiteral(KIVVLE_ARTEFACT_DIR));
    const QString shot = QStringLiteral(KIVVLE_ARTEFACT_DIR "/hover-%1.png")
                             .arg(QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'-'));
    QVERIFY2(m_session->screenshot(shot), qPrintable(shot));
    qInfo("screenshot: %s", qPrintable(shot));
}

QString TestAccessibility::item()
{
    if (!m_item.isEmpty())
        return m_item;
    for (const SniSession::Part part : {SniSession::Part::Watcher, SniSession::Part::Host}) {
        const QString error = m_session->startPart(part);
        if (!error.isEmpty())
            qWarning("%s", qPrintable(error));
    }
    // The program follows a watcher and host that come after it.
    m_item = m_session->waitForItem(m_helper->process(), 30000);
    return m_item;
}

// The menu a host draws: each drive entry's accessible-desc carries its text
// and the same words, as a host reads it in place of the label.
void TestAccessibility::exportedMenuSaysEachEntry()
{
    QFETCH(QString, name);
    QFETCH(QString, words);
    const QString service = item();
    QVERIFY2(!service.isEmpty(), "the program registered no item with the watcher that came");
    QList<Sni::MenuEntry> entries;
    int id = -1;
    QTRY_VERIFY2_WITH_TIMEOUT((id = Sni::entryFor(entries = Sni::menuLayout(m_session->bus(), service), name)) >= 0,
                              qPrintable(Sni::describe(entries)), 10000);
    for (const Sni::MenuEntry &entry : std::as_const(entries)) {
        if (entry.id == id)
            QCOMPARE(entry.accessibleDesc, name.trimmed() + QStringLiteral(", ") + words);
        else if (entry.label == u"Preferences..." || entry.label == u"Quit" || entry.type == u"separator")
            QCOMPARE(entry.accessibleDesc, QString());
    }
}

// While a drive is low the item needs attention and its tool tip names the
// drive under the title "Kivvle"; with none low, "Active" and no text. The
// tray image is the same as it always is for the state.
void TestAccessibility::itemNeedsAttentionWhileADriveIsLow()
{
    const QString service = item();
    QVERIFY2(!service.isEmpty(), "the program registered no item with the watcher that came");
    const QDBusConnection bus = m_session->bus();
    const auto status = [&] { return Sni::property(bus, service, ItemPath, ItemInterface, QStringLiteral("Status")).toString(); };
    const auto image = [&](const QString &resource) {
        return Sni::pictureDifference(Sni::iconPixmap(bus, service, QSize(16, 16)), resource);
    };
    const QString lowName = QStringLiteral("A11yLow (%1)").arg(m_lowMount);
    const QString okName = QStringLiteral("A11yOk (%1)").arg(m_okMount);
    const auto refill = qScopeGuard([this] { LoopVolumes::unfill(m_okMount); });

    QTRY_COMPARE_WITH_TIMEOUT(status(), QStringLiteral("NeedsAttention"), SlackMs);
    Sni::ToolTip tip = Sni::toolTip(bus, service);
    QCOMPARE(tip.title, ProgramName);
    if (tip.text != QStringLiteral("Low on space: ") + lowName)
        QSKIP(qPrintable(QStringLiteral("another drive of this machine is low: ") + tip.text));
    QCOMPARE(image(QStringLiteral(":/app16_warning.png")), QString());

    // The low drive gets its room back: at the next refreshing pass, as today.
    QVERIFY(LoopVolumes::unfill(m_lowMount));
    QTRY_COMPARE_WITH_TIMEOUT(status(), QStringLiteral("Active"), RefreshMs + SlackMs);
    tip = Sni::toolTip(bus, service);
    QCOMPARE(tip.title, ProgramName);
    QCOMPARE(tip.text, QString());
    QCOMPARE(image(QStringLiteral(":/app16.png")), QString());

    // Another drive fills up, and is named.
    QVERIFY(LoopVolumes::fillTo(m_okMount, 0.03));
    QTRY_COMPARE_WITH_TIMEOUT(status(), QStringLiteral("NeedsAttention"), RefreshMs + SlackMs);
    tip = Sni::toolTip(bus, service);
    QCOMPARE(tip.title, ProgramName);
    QCOMPARE(tip.text, QStringLiteral("Low on space: ") + okName);
    QCOMPARE(image(QStringLiteral(":/app16_warning.png")), QString());

    QVERIFY(LoopVolumes::unfill(m_okMount));
    QTRY_COMPARE_WITH_TIMEOUT(status(), QStringLiteral("Active"), RefreshMs + SlackMs);
    QCOMPARE(Sni::toolTip(bus, service).text, QString());
    QCOMPARE(image(QStringLiteral(":/app16.png")), QString());
}

QTEST_GUILESS_MAIN(TestAccessibility)

#include "tst_accessibility.moc"
