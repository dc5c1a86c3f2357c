// Where the menu opens for a host's click on its bar: beside the bar, never
// over the point clicked or the bar itself.
#include "menuplacement.h"

#include <QAction>
#include <QGuiApplication>
#include <QMenu>
#include <QScreen>
#include <QtTest>

class TestMenuPlacement : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void besideBar_data();
    void besideBar();
    void growsAwayFromTheBar();
    void tallMenuScrollsOnTheScreen_data();
    void tallMenuScrollsOnTheScreen();
};

void TestMenuPlacement::besideBar_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QPoint>("at");
    QTest::addColumn<QRect>("screen");
    QTest::addColumn<QRect>("free");
    QTest::addColumn<QRect>("expected");
    const QRect screen(0, 0, 1024, 768);
    const QSize menu(300, 200);
    QTest::addRow("bar at the top, icon at its right end")
        << menu << QPoint(1011, 12) << screen << QRect(0, 24, 1024, 744) << QRect(724, 24, 300, 200);
    QTest::addRow("bar at the top, icon at its left end")
        << menu << QPoint(5, 2) << screen << QRect(0, 24, 1024, 744) << QRect(5, 24, 300, 200);
    QTest::addRow("bar at the bottom")
        << menu << QPoint(1011, 756) << screen << QRect(0, 0, 1024, 744) << QRect(724, 544, 300, 200);
    QTest::addRow("bar at the left")
        << menu << QPoint(12, 300) << screen << QRect(30, 0, 994, 768) << QRect(30, 300, 300, 200);
    QTest::addRow("bar at the right, icon low on it")
        << menu << QPoint(1010, 700) << screen << QRect(0, 0, 994, 768) << QRect(694, 568, 300, 200);
    QTest::addRow("bars at the top and the bottom, click on the top one")
        << menu << QPoint(1000, 10) << screen << QRect(0, 24, 1024, 720) << QRect(724, 24, 300, 200);
    QTest::addRow("a menu taller than the free part")
        << QSize(300, 900) << QPoint(1011, 12) << screen << QRect(0, 24, 1024, 744) << QRect(724, 24, 300, 744);
    QTest::addRow("a second screen to the right")
        << menu << QPoint(2290, 15) << QRect(1024, 0, 1280, 1024) << QRect(1024, 30, 1280, 994)
        << QRect(2004, 30, 300, 200);
    QTest::addRow("no bar known, a click in the upper half")
        << menu << QPoint(500, 100) << screen << QRect() << QRect(500, 101, 300, 200);
    QTest::addRow("no bar known, a click in the lower half at the right")
        << menu << QPoint(1011, 700) << screen << QRect() << QRect(724, 500, 300, 200);
    QTest::addRow("the point inside the free part (a hidden bar)")
        << menu << QPoint(400, 600) << screen << screen << QRect(400, 400, 300, 200);
    QTest::addRow("no bar known, a click at the top edge")
        << menu << QPoint(1023, 0) << screen << QRect() << QRect(724, 1, 300, 200);
    QTest::addRow("no bar known, little room above and below")
        << QSize(300, 700) << QPoint(600, 300) << screen << QRect() << QRect(600, 301, 300, 467);
}

void TestMenuPlacement::besideBar()
{
    QFETCH(QSize, size);
    QFETCH(QPoint, at);
    QFETCH(QRect, screen);
    QFETCH(QRect, free);
    QFETCH(QRect, expected);
    const QRect placed = MenuPlacement::besideBar(size, at, screen, free);
    QCOMPARE(placed, expected);
    // What every row must keep, whatever its figures.
    QVERIFY(!placed.contains(at));
    QVERIFY(screen.contains(placed));
    if (free.isValid())
        QVERIFY(free.contains(placed));
}

// A menu that gets more entries while open beside a bottom bar grows upwards,
// still off the bar and the point.
void TestMenuPlacement::growsAwayFromTheBar()
{
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    const QRect free = screen.adjusted(0, 0, 0, -30);
    const QPoint at(screen.right() - 10, screen.bottom() - 15);
    QMenu menu;
    for (int i = 0; i < 2; ++i)
        menu.addAction(QStringLiteral("Entry %1").arg(i));
    MenuPlacement placement(&menu);
    placement.openBeside(at, free, false);
    QTRY_VERIFY(menu.isVisible());
    const QRect first = menu.geometry();
    QCOMPARE(first.bottom(), free.bottom());
    QCOMPARE(first.right(), free.right());
    for (int i = 2; i < 8; ++i)
        menu.addAction(QStringLiteral("Entry %1").arg(i));
    placement.fit();
    QTRY_VERIFY(menu.isVisible());
    QTRY_VERIFY(menu.geometry().height() > first.height());
    QCOMPARE(menu.geometry().bottom(), free.bottom());
    QVERIFY(!menu.geometry().contains(at));
    menu.close();
}

void TestMenuPlacement::tallMenuScrollsOnTheScreen_data()
{
    QTest::addColumn<bool>("grownWhileOpen");
    QTest::addRow("opened with its 300 entries") << false;
    QTest::addRow("opened with two, 300 more while open") << true;
}

// A menu far taller than the screen lies whole on it, one column that
// scrolls, also while entries change (QMenu resizes an open menu to all its
// entries on every change); keys bring its first and last entries into view.
void TestMenuPlacement::tallMenuScrollsOnTheScreen()
{
    QFETCH(bool, grownWhileOpen);
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    QMenu menu;
    QAction *quit = menu.addAction(QStringLiteral("Quit"));
    MenuPlacement placement(&menu);
    QList<QAction *> entries;
    for (int i = 0; i < 300; ++i)
        entries << new QAction(QStringLiteral("Entry %1").arg(i), &menu);
    if (!grownWhileOpen)
        menu.insertActions(quit, entries);
    menu.popup(QPoint(screen.right() - 10, 10));
    QTRY_VERIFY(menu.isVisible());
    if (grownWhileOpen) {
        menu.insertActions(quit, entries);
        placement.fit();
    }
    const auto describe = [&menu] {
        return QStringLiteral("%1,%2 %3x%4").arg(menu.x()).arg(menu.y()).arg(menu.width()).arg(menu.height());
    };
    QVERIFY(menu.sizeHint().height() > screen.height());
    QVERIFY2(screen.contains(menu.geometry()) && menu.height() > screen.height() - 30, qPrintable(describe()));
    QCOMPARE(menu.width(), menu.sizeHint().width());
    // Wider while open: moved back whole once fitted.
    entries.first()->setText(QStringLiteral("Entry 0, renamed while open"));
    placement.fit();
    QTRY_VERIFY2(screen.contains(menu.geometry()), qPrintable(describe()));
    QCOMPARE(menu.width(), menu.sizeHint().width());

    const auto reached = [&menu](int key, QAction *wanted) {
        QTest::keyClick(&menu, Qt::Key(key));
        return menu.activeAction() == wanted && menu.rect().contains(menu.actionGeometry(wanted));
    };
    QVERIFY(reached(Qt::Key_End, quit));
    QVERIFY(reached(Qt::Key_Home, entries.first()));
    QVERIFY(reached(Qt::Key_Up, quit));
    menu.setActiveAction(nullptr);
    QVERIFY(reached(Qt::Key_Down, entries.first()));
    menu.setActiveAction(nullptr);
    QVERIFY(reached(Qt::Key_Up, quit));
    placement.fit();
    QVERIFY2(screen.contains(menu.geometry()), qPrintable(describe()));
    QVERIFY(menu.rect().contains(menu.actionGeometry(quit)));
    menu.close();
}

QTEST_MAIN(TestMenuPlacement)

#include "tst_menuplacement.moc"
