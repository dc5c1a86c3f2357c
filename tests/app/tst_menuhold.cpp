// The open menu keeps its rows: a plain QMenu, opened, pointed at and clicked
// while entries come and go through MenuHold.
#include "menuhold.h"

#include <QAction>
#include <QMenu>
#include <QPointer>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

namespace {

// The menu from the top, as it is laid out: texts, "-" for separators,
// "(x)" for a disabled entry; hidden entries are left out.
QStringList shownLayout(const QMenu *menu)
{
    QStringList layout;
    const QList<QAction *> actions = menu->actions();
    for (const QAction *action : actions) {
        if (!action->isVisible())
            continue;
        const QString text = action->isSeparator() ? QStringLiteral("-") : action->text();
        layout << (action->isEnabled() ? text : u'(' + text + u')');
    }
    return layout;
}

using Insertions = QList<QPair<QString, QString>>; // the new entry, the entry it goes before

} // namespace

class TestMenuHold : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void openMenuKeepsItsRows_data();
    void openMenuKeepsItsRows();
    void closedMenuChangesAtOnce();
    void menuOpenedEmptyIsFilled();
    void menuOpenedBeforeSettledIsFilled();
    void closingWithoutAChoiceCatchesUp();
    void reopenedAtOnceShowsTheChanges();

private:
    QAction *entry(const QString &text) const;
    void makeMenu(const QStringList &layout);
    QPoint centreOf(const QString &text) const;

    std::unique_ptr<QMenu> m_menu;
    std::unique_ptr<QObject> m_owner;
    std::unique_ptr<MenuHold> m_hold;
    QList<QPointer<QAction>> m_entries;
    QStringList m_triggered;
};

void TestMenuHold::init()
{
    m_owner = std::make_unique<QObject>();
    m_menu = std::make_unique<QMenu>();
    m_hold = std::make_unique<MenuHold>();
    m_hold->setMenu(m_menu.get());
    m_entries.clear();
    m_triggered.clear();
}

void TestMenuHold::cleanup()
{
    m_hold.reset();
    m_menu.reset();
    m_owner.reset();
}

QAction *TestMenuHold::entry(const QString &text) const
{
    for (QAction *action : m_entries) {
        if (action && action->text() == text)
            return action;
    }
    return nullptr;
}

// Entries and separators as the drive menu makes them: entries owned by
// another object, separators by the menu.
void TestMenuHold::makeMenu(const QStringList &layout)
{
    for (const QString &text : layout) {
        if (text == u"-") {
            m_hold->appendSeparator();
            continue;
        }
        auto *action = new QAction(text, m_owner.get());
        m_entries << action;
        m_hold->insert(nullptr, action);
    }
}

QPoint TestMenuHold::centreOf(const QString &text) const
{
    return m_menu->actionGeometry(entry(text)).center();
}

void TestMenuHold::openMenuKeepsItsRows_data()
{
    QTest::addColumn<QString>("pointer");     // the entry the pointer rests on
    QTest::addColumn<QStringList>("goes");    // entries removed while the menu is open
    QTest::addColumn<Insertions>("comes");    // entries inserted while it is open
    QTest::addColumn<QString>("runs");        // the entry the click triggers; empty: none
    QTest::addColumn<QStringList>("after");   // the menu once closed

    QTest::addRow("an entry above the pointer goes")
        << QStringLiteral("C") << QStringList{QStringLiteral("B")} << Insertions() << QStringLiteral("C")
        << QStringList{QStringLiteral("A"), QStringLiteral("C"), QStringLiteral("-"), QStringLiteral("Preferences..."),
                       QStringLiteral("-"), QStringLiteral("Quit")};
    QTest::addRow("an entry below the pointer goes")
        << QStringLiteral("A") << QStringList{QStringLiteral("B")} << Insertions() << QStringLiteral("A")
        << QStringList{QStringLiteral("A"), QStringLiteral("C"), QStringLiteral("-"), QStringLiteral("Preferences..."),
                       QStringLiteral("-"), QStringLiteral("Quit")};
    QTest::addRow("the entry under the pointer goes")
        << QStringLiteral("B") << QStringList{QStringLiteral("B")} << Insertions() << QString()
        << QStringList{QStringLiteral("A"), QStringLiteral("C"), QStringLiteral("-"), QStringLiteral("Preferences..."),
                       QStringLiteral("-"), QStringLiteral("Quit")};
    // "Quit" would move up under the pointer.
    QTest::addRow("the last entry goes, the pointer on Preferences")
        << QStringLiteral("Preferences...") << QStringList{QStringLiteral("C")} << Insertions()
        << QStringLiteral("Preferences...")
        << QStringList{QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("-"), QStringLiteral("Preferences..."),
                       QStringLiteral("-"), QStringLiteral("Quit")};
    QTest::addRow("an entry comes above the pointer")
        << QStringLiteral("C") << QStringList() << Insertions{{QStringLiteral("N"), QStringLiteral("B")}}
        << QStringLiteral("C")
        << QStringList{QStringLiteral("A"), QStringLiteral("N"), QStringLiteral("B"), QStringLiteral("C"),
                       QStringLiteral("-"), QStringLiteral("Preferences..."), QStringLiteral("-"), QStringLiteral("Quit")};
    // One that comes and goes while the menu is open is never shown.
    QTest::addRow("entries come and go, the pointer on Quit")
        << QStringLiteral("Quit") << QStringList{QStringLiteral("A"), QStringLiteral("M")}
        << Insertions{{QStringLiteral("N"), QStringLiteral("-")}, {QStringLiteral("M"), QStringLiteral("A")}}
        << QStringLiteral("Quit")
        << QStringList{QStringLiteral("B"), QStringLiteral("C"), QStringLiteral("N"), QStringLiteral("-"),
                       QStringLiteral("Preferences..."), QStringLiteral("-"), QStringLiteral("Quit")};
}

void TestMenuHold::openMenuKeepsItsRows()
{
    QFETCH(QString, pointer);
    QFETCH(QStringList, goes);
    QFETCH(Insertions, comes);
    QFETCH(QString, runs);
    QFETCH(QStringList, after);

    const QStringList before = {QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C"), QStringLiteral("-"),
                                QStringLiteral("Preferences..."), QStringLiteral("-"), QStringLiteral("Quit")};
    makeMenu(before);
    QCOMPARE(shownLayout(m_menu.get()), before);
    for (QAction *action : std::as_const(m_entries))
        connect(action, &QAction::triggered, this, [this, action] { m_triggered << action->text(); });

    m_menu->popup(QPoint(100, 100));
    QVERIFY(QTest::qWaitForWindowExposed(m_menu.get()));
    const QRect opened = m_menu->geometry();
    QHash<QString, QRect> rows;
    for (QAction *action : std::as_const(m_entries))
        rows.insert(action->text(), m_menu->actionGeometry(action));
    const QPoint at = centreOf(pointer);
    QTest::mouseMove(m_menu.get(), at);
    QTRY_COMPARE(m_menu->activeAction(), entry(pointer));

    QList<QPointer<QAction>> gone; // shown entries that went
    for (const auto &[text, beforeText] : std::as_const(comes)) {
        auto *action = new QAction(text, m_owner.get());
        m_entries << action;
        connect(action, &QAction::triggered, this, [this, action] { m_triggered << action->text(); });
        QAction *next = beforeText == u"-" ? m_menu->actions().at(before.indexOf(beforeText)) : entry(beforeText);
        m_hold->insert(next, action);
    }
    QStringList neverShownLeft;
    for (const QString &text : std::as_const(goes)) {
        const QPointer<QAction> action = entry(text);
        QVERIFY(action);
        m_hold->remove(action);
        if (before.contains(text))
            gone << action;
        else if (action)
            neverShownLeft << text;
    }
    QCoreApplication::processEvents();

    // What the open menu shows now, and what a click where the pointer rests runs.
    const QStringList shown = shownLayout(m_menu.get());
    const QRect geometry = m_menu->geometry();
    QHash<QString, QRect> rowsNow;
    for (auto it = rows.cbegin(); it != rows.cend(); ++it)
        rowsNow.insert(it.key(), entry(it.key()) ? m_menu->actionGeometry(entry(it.key())) : QRect());
    bool goneKeptDisabled = true;
    for (const QPointer<QAction> &action : std::as_const(gone))
        goneKeptDisabled = goneKeptDisabled && action && !action->isEnabled() && m_hold->isGone(action);
    QTest::mouseClick(m_menu.get(), Qt::LeftButton, {}, at);

    // The pointed entry runs; nothing when it has gone.
    QCOMPARE(m_triggered, runs.isEmpty() ? QStringList() : QStringList{runs});
    // Nothing moved: gone entries keep their rows, disabled; new ones wait.
    QStringList held = before;
    for (const QString &text : std::as_const(goes)) {
        if (held.contains(text))
            held.replace(held.indexOf(text), u'(' + text + u')');
    }
    QCOMPARE(shown, held);
    QCOMPARE(geometry, opened);
    QCOMPARE(rowsNow, rows);
    QVERIFY(goneKeptDisabled);
    // One that was never shown takes no row and goes at once.
    QCOMPARE(neverShownLeft, QStringList());

    // A click on a disabled entry may leave the menu open.
    m_menu->hide();

    // Closed, it catches up, with no further change asked.
    QTRY_COMPARE(shownLayout(m_menu.get()), after);
    QCOMPARE(m_menu->actions().size(), after.size());
    for (const QPointer<QAction> &action : std::as_const(gone))
        QVERIFY(action.isNull());
    QVERIFY(!m_hold->isHolding());
}

void TestMenuHold::closedMenuChangesAtOnce()
{
    makeMenu({QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("-"), QStringLiteral("Quit")});
    const QPointer<QAction> b = entry(QStringLiteral("B"));
    QVERIFY(!m_hold->isHolding());
    m_hold->remove(b);
    QVERIFY(b.isNull());
    auto *n = new QAction(QStringLiteral("N"), m_owner.get());
    m_hold->insert(m_menu->actions().at(1), n);
    QCOMPARE(shownLayout(m_menu.get()), (QStringList{QStringLiteral("A"), QStringLiteral("N"), QStringLiteral("-"),
                                                     QStringLiteral("Quit")}));
}

// In the first seconds the menu may be opened before it has any entry: it
// fills as they come, then holds like any open menu.
void TestMenuHold::menuOpenedEmptyIsFilled()
{
    m_menu->popup(QPoint(100, 100));
    QTRY_VERIFY(m_menu->isVisible());
    QVERIFY(!m_hold->isHolding());
    makeMenu({QStringLiteral("A")});
    // Opened again where it is, as the drive menu does with its first entries.
    m_menu->hide();
    m_menu->popup(QPoint(100, 100));
    QVERIFY(!m_hold->isHolding());
    QCoreApplication::processEvents();
    makeMenu({QStringLiteral("B"), QStringLiteral("-"), QStringLiteral("Quit")});
    QCOMPARE(shownLayout(m_menu.get()), (QStringList{QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("-"),
                                                     QStringLiteral("Quit")}));
    m_hold->settle();
    QVERIFY(m_hold->isHolding());
    m_hold->remove(entry(QStringLiteral("A")));
    m_hold->insert(m_menu->actions().at(2), new QAction(QStringLiteral("N"), m_owner.get()));
    QCOMPARE(shownLayout(m_menu.get()), (QStringList{QStringLiteral("(A)"), QStringLiteral("B"), QStringLiteral("-"),
                                                     QStringLiteral("Quit")}));
    m_menu->hide();
    QTRY_COMPARE(shownLayout(m_menu.get()), (QStringList{QStringLiteral("B"), QStringLiteral("N"), QStringLiteral("-"),
                                                         QStringLiteral("Quit")}));
}

// Before the entries were first complete the menu holds only its fixed
// entries: opened then, it takes the entries in as they come, above them,
// and holds once settled. Opened again later, it holds from the start.
void TestMenuHold::menuOpenedBeforeSettledIsFilled()
{
    m_hold->fillUntilSettled();
    makeMenu({QStringLiteral("-"), QStringLiteral("Preferences..."), QStringLiteral("-"), QStringLiteral("Quit")});
    m_menu->popup(QPoint(100, 100));
    QVERIFY(QTest::qWaitForWindowExposed(m_menu.get()));
    const QSize opened = m_menu->size();
    QVERIFY(!m_hold->isHolding());
    auto *a = new QAction(QStringLiteral("A"), m_owner.get());
    m_hold->insert(m_menu->actions().constFirst(), a);
    auto *b = new QAction(QStringLiteral("B"), m_owner.get());
    m_hold->insert(m_menu->actions().at(1), b);
    QCOMPARE(shownLayout(m_menu.get()), (QStringList{QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("-"),
                                                     QStringLiteral("Preferences..."), QStringLiteral("-"),
                                                     QStringLiteral("Quit")}));
    // Still open, grown round the new rows.
    QVERIFY(m_menu->isVisible());
    QTRY_VERIFY(m_menu->height() > opened.height());
    m_hold->settle();
    QVERIFY(m_hold->isHolding());
    m_hold->insert(m_menu->actions().at(2), new QAction(QStringLiteral("N"), m_owner.get()));
    QCOMPARE(shownLayout(m_menu.get()).size(), 6);
    m_menu->hide();
    QTRY_COMPARE(shownLayout(m_menu.get()).size(), 7);
    m_menu->popup(QPoint(100, 100));
    QVERIFY(QTest::qWaitForWindowExposed(m_menu.get()));
    QVERIFY(m_hold->isHolding());
}

// Escape or a click elsewhere closes the menu with nothing chosen; nothing
// else happens after, yet the menu catches up, and a later opening holds again.
void TestMenuHold::closingWithoutAChoiceCatchesUp()
{
    makeMenu({QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("-"), QStringLiteral("Quit")});
    for (int opening = 0; opening < 2; ++opening) {
        m_menu->popup(QPoint(100, 100));
        QVERIFY(QTest::qWaitForWindowExposed(m_menu.get()));
        QVERIFY(m_hold->isHolding());
        const QPointer<QAction> first = m_menu->actions().constFirst();
        m_hold->remove(first);
        QCOMPARE(shownLayout(m_menu.get()).size(), 4);
        QTest::keyClick(m_menu.get(), Qt::Key_Escape);
        QTRY_VERIFY(!m_menu->isVisible());
        QTRY_VERIFY(first.isNull());
        QCOMPARE(shownLayout(m_menu.get()).size(), 3);
        m_hold->insert(m_menu->actions().constFirst(), new QAction(QStringLiteral("N%1").arg(opening), m_owner.get()));
        QCOMPARE(shownLayout(m_menu.get()).size(), 4);
    }
}

// Closed and opened again at once, before the close caught up: it opens
// with what changed meanwhile.
void TestMenuHold::reopenedAtOnceShowsTheChanges()
{
    makeMenu({QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("-"), QStringLiteral("Quit")});
    m_menu->popup(QPoint(100, 100));
    QVERIFY(QTest::qWaitForWindowExposed(m_menu.get()));
    m_hold->remove(entry(QStringLiteral("A")));
    m_hold->insert(m_menu->actions().at(2), new QAction(QStringLiteral("N"), m_owner.get()));
    m_menu->hide();
    m_menu->popup(QPoint(100, 100));
    QCOMPARE(shownLayout(m_menu.get()), (QStringList{QStringLiteral("B"), QStringLiteral("N"), QStringLiteral("-"),
                                                     QStringLiteral("Quit")}));
    QVERIFY(m_hold->isHolding());
    m_menu->hide();
}

QTEST_MAIN(TestMenuHold)

#include "tst_menuhold.moc"
