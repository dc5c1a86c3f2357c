#include "helperapp.h"
#include "usagegauge.h"
#include "appargs.h"
#include "fakedrivesource.h"
#include "imagedistance.h"
#include "ticks.h"
#include "usersettings.h"
#include "widgetpopupnotice.h"

#include <QAction>
#include <QApplication>
#include <QMetaMethod>
#include <QTimer>
#include <QtTest>

#include <cmath>
#include <optional>

namespace {
const QString LowDrive = QStringLiteral("/mnt/low/");

// The stored value under "Application/Settings" (invalid: a store without
// that key), or no store at all.
bool writeSettings(const std::optional<QVariant> &stored)
{
    return stored ? UserSettings::writeStored(*stored) : UserSettings::remove();
}

// Runs the event loop until the slot call either quits it or is done.
bool quitsEventLoop(HelperApp &app, const std::function<void()> &call)
{
    QTimer::singleShot(0, &app, call);
    QTimer::singleShot(50, &app, [&app] { app.exit(42); });
    return app.exec() == 0;
}

QRgb pixelAt(const QIcon &icon, int x, int y)
{
    return icon.pixmap(QSize(32, 32)).toImage().convertToFormat(QImage::Format_ARGB32).pixel(x, y);
}

enum class Hue { None, Red, Green };
Hue hueOf(QRgb pixel)
{
    const int r = qRed(pixel), g = qGreen(pixel);
    if (r - g > 40)
        return Hue::Red;
    if (g - r > 40)
        return Hue::Green;
    return Hue::None;
}
} // namespace

class TestHelperApp : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void settings_data();
    void settings();
    void quitFirstSkipsSetUp_data();
    void quitFirstSkipsSetUp();
    void handOffStartMakesNothing();
    void popupIsCreatedHidden();
    void messages_data();
    void messages();
    void slotTable();
    void lowSpaceRule_data();
    void lowSpaceRule();
    void usageGauge_data();
    void usageGauge();
    void usageGaugeAtEverySize_data();
    void usageGaugeAtEverySize();
    void drivesOkFollowsTheRefresh();
};

void TestHelperApp::settings_data()
{
    QTest::addColumn<std::optional<QVariant>>("stored");
    QTest::addColumn<bool>("warnings");

    const auto map = [](const QVariant &value) {
        return std::optional<QVariant>(QVariantMap{{UserSettings::WarningEntry, value}});
    };
    QTest::addRow("no settings store") << std::optional<QVariant>() << false;
    QTest::addRow("no Application/Settings key") << std::optional<QVariant>(QVariant()) << false;
    QTest::addRow("value is not a map") << std::optional<QVariant>(QStringLiteral("on")) << false;
    QTest::addRow("map without HelperWarning")
        << std::optional<QVariant>(QVariantMap{{QStringLiteral("Other"), true}}) << false;
    QTest::addRow("HelperWarning true") << map(true) << true;
    QTest::addRow("HelperWarning false") << map(false) << false;
    QTest::addRow("HelperWarning the text 0") << map(QStringLiteral("0")) << false;
    QTest::addRow("HelperWarning the text yes") << map(QStringLiteral("yes")) << true;
    QTest::addRow("HelperWarning the number 2") << map(2) << true;
    // As QVariant converts text: every text but "", "0" and "false" is on,
    // whatever the word says.
    QTest::addRow("HelperWarning the text no") << map(QStringLiteral("no")) << true;
    QTest::addRow("HelperWarning the text off") << map(QStringLiteral("off")) << true;
    QTest::addRow("HelperWarning the text maybe") << map(QStringLiteral("maybe")) << true;
    QTest::addRow("HelperWarning the text true") << map(QStringLiteral("true")) << true;
    QTest::addRow("HelperWarning the empty text") << map(QString()) << false;
    QTest::addRow("HelperWarning the text false") << map(QStringLiteral("false")) << false;
    QTest::addRow("HelperWarning the text FALSE") << map(QStringLiteral("FALSE")) << false;
}

void TestHelperApp::settings()
{
    QFETCH(std::optional<QVariant>, stored);
    QFETCH(bool, warnings);
    QVERIFY(writeSettings(stored));

    AppArgs args;
    HelperApp app(args.argc, args.argv.data());
    QVERIFY(app.isSetUp());
    app.Initialize();
    QCOMPARE(app.warningsOn(), warnings);
}

void TestHelperApp::quitFirstSkipsSetUp_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addRow("-q alone") << QStringList{QStringLiteral("-q")};
    QTest::addRow("-q with more") << QStringList{QStringLiteral("-q"), QStringLiteral("-w"), QStringLiteral("0")};
}

void TestHelperApp::quitFirstSkipsSetUp()
{
    QFETCH(QStringList, arguments);
    // Stored as off: reading it would turn warnings off, so "on" proves no read.
    QVERIFY(UserSettings::writeWarning(false));

    AppArgs args(arguments);
    {
        HelperApp app(args.argc, args.argv.data());
        QVERIFY(!app.isSetUp());
        QVERIFY(app.warningsOn());
        QCOMPARE(app.popup(), nullptr);
        QVERIFY(app.findChildren<QAction *>().isEmpty());
        QCOMPARE(QCoreApplication::organizationName(), QStringLiteral("Ardentile"));
        QCOMPARE(QCoreApplication::applicationName(), QStringLiteral("Kivvle"));
    }
    // Destroyed without touching what was never made; nothing is left behind.
    QVERIFY(QApplication::topLevelWidgets().isEmpty());
}

void TestHelperApp::handOffStartMakesNothing()
{
    // Stored as off: reading it would turn warnings off, so "on" proves no read.
    QVERIFY(UserSettings::writeWarning(false));
    AppArgs args({QStringLiteral("-w"), QStringLiteral("1")});
    {
        // Until it knows it is the instance, a start makes nothing the
        // instance alone needs: a start that hands off never does.
        HelperApp app(args.argc, args.argv.data());
        QVERIFY(app.isSetUp());
        QVERIFY(app.warningsOn());
        QCOMPARE(app.popup(), nullptr);
        QCOMPARE(app.driveMenu(), nullptr);
        QVERIFY(app.findChildren<QAction *>().isEmpty());
        QVERIFY(QApplication::topLevelWidgets().isEmpty());
        // A warning asked for before then has nowhere to go and is dropped.
        app.ShowWarning(LowDrive, {});
    }
    QVERIFY(QApplication::topLevelWidgets().isEmpty());
}

void TestHelperApp::popupIsCreatedHidden()
{
    QVERIFY(UserSettings::remove());
    AppArgs args;
    HelperApp app(args.argc, args.argv.data());
    app.Initialize();
    QVERIFY(app.popup());
    QVERIFY(app.popup()->isWindow());
    QVERIFY(!app.popup()->isVisible());
    QTest::qWait(10);
    QVERIFY(!app.popup()->isVisible());
}

void TestHelperApp::messages_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("warningsBefore");
    QTest::addColumn<bool>("warningsAfter");
    QTest::addColumn<bool>("forgotten");
    QTest::addColumn<bool>("quits");

    QTest::addRow("-q quits") << QStringLiteral("-q") << true << true << false << true;
    QTest::addRow("-q with a blank after") << QStringLiteral("-q ") << true << true << false << false;
    QTest::addRow("-q with a blank before") << QStringLiteral(" -q") << true << true << false << false;
    QTest::addRow("-Q upper case") << QStringLiteral("-Q") << true << true << false << false;
    QTest::addRow("-q with more words") << QStringLiteral("-q -w 0") << true << true << false << false;
    QTest::addRow("-w 1 switches on") << QStringLiteral("-w 1") << false << true << false << false;
    QTest::addRow("-w 1 keeps warned drives") << QStringLiteral("-w 1") << true << true << false << false;
    QTest::addRow("-w 0 switches off and forgets") << QStringLiteral("-w 0") << true << false << true << false;
    QTest::addRow("leading and doubled blanks") << QStringLiteral("  -w   1") << false << true << false << false;
    QTest::addRow("empty argument between") << QStringLiteral("-w  1") << false << true << false << false;
    QTest::addRow("third word ignored") << QStringLiteral("-w 1 0") << false << true << false << false;
    QTest::addRow("true is not 1") << QStringLiteral("-w true") << true << false << true << false;
    QTest::addRow("yes is not 1") << QStringLiteral("-w yes") << true << false << true << false;
    QTest::addRow("-w alone") << QStringLiteral("-w") << true << true << false << false;
    QTest::addRow("-W upper case") << QStringLiteral("-W 0") << true << true << false << false;
    QTest::addRow("tab is no separator") << QStringLiteral("-w\t0") << true << true << false << false;
    QTest::addRow("empty") << QString() << true << true << false << false;
    QTest::addRow("blanks only") << QStringLiteral("   ") << true << true << false << false;
    QTest::addRow("wake up!") << QStringLiteral("wake up!") << true << true << false << false;
}

void TestHelperApp::messages()
{
    QFETCH(QString, message);
    QFETCH(bool, warningsBefore);
    QFETCH(bool, warningsAfter);
    QFETCH(bool, forgotten);
    QFETCH(bool, quits);

    QVERIFY(UserSettings::writeWarning(true));
    AppArgs args;
    HelperApp app(args.argc, args.argv.data());
    FakeDriveSource drives;
    drives.set(LowDrive, {QStringLiteral("Low"), 1000, 10});
    app.setDriveSource(&drives);
    app.Initialize();
    QVERIFY(TickAndSettle(app)); // warns about the low drive, so there is a record to forget
    QCOMPARE(app.warned().value(LowDrive), QVariant(true));
    if (!warningsBefore)
        app.OnMessageReceived(QStringLiteral("-w 0"));
    const QVariantMap warnedBefore = app.warned();

    QCOMPARE(quitsEventLoop(app, [&] { app.OnMessageReceived(message); }), quits);
    QCOMPARE(app.warningsOn(), warningsAfter);
    QCOMPARE(app.warned(), forgotten ? QVariantMap() : warnedBefore);
}

void TestHelperApp::slotTable()
{
    const QMetaObject *meta = &HelperApp::staticMetaObject;
    QCOMPARE(meta->className(), "HelperApp");
    QCOMPARE(meta->superClass(), &QtSingleApplication::staticMetaObject);

    const QList<QByteArray> expected = {
        "UpdateTrayIconMenu()",
        "OnStartKivvle()",
        "OnPreferences()",
        "Quit()",
        "OnMessageReceived(QString)",
        "ShowWarning(QString,QVariantMap)",
        "OnSystemTrayIconActivated(QSystemTrayIcon::ActivationReason)",
    };
    QList<QByteArray> signatures;
    for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
        const QMetaMethod method = meta->method(i);
        QCOMPARE(method.methodType(), QMetaMethod::Slot);
        QCOMPARE(method.access(), QMetaMethod::Public);
        signatures << method.methodSignature();
    }
    QCOMPARE(signatures, expected);
    QCOMPARE(meta->method(meta->methodOffset() + 4).parameterNames(), QList<QByteArray>{"msg"});
    QCOMPARE(meta->method(meta->methodOffset() + 5).parameterNames(),
             (QList<QByteArray>{"path", "spaceInfo"}));
    QCOMPARE(meta->method(meta->methodOffset() + 6).parameterNames(), QList<QByteArray>{"reason"});
    QCOMPARE(meta->propertyCount(), meta->propertyOffset());
    QCOMPARE(meta->enumeratorCount(), meta->enumeratorOffset());
}

void TestHelperApp::lowSpaceRule_data()
{
    QTest::addColumn<qint64>("total");
    QTest::addColumn<qint64>("free");
    QTest::addColumn<bool>("low");

    QTest::addRow("exactly 5 percent") << Q_INT64_C(1000) << Q_INT64_C(50) << true;
    QTest::addRow("just above 5 percent") << Q_INT64_C(1000) << Q_INT64_C(51) << false;
    QTest::addRow("5 percent of 100 GB is exactly 5e9") << Q_INT64_C(100000000000) << Q_INT64_C(5000000000) << true;
    QTest::addRow("5,000,000,001 free") << Q_INT64_C(1000000000000) << Q_INT64_C(5000000001) << false;
    QTest::addRow("3 percent but 6 GB free") << Q_INT64_C(200000000000) << Q_INT64_C(6000000000) << false;
    QTest::addRow("4 percent of 100 GB") << Q_INT64_C(100000000000) << Q_INT64_C(4000000000) << true;
    QTest::addRow("full drive") << Q_INT64_C(1000) << Q_INT64_C(0) << true;
    QTest::addRow("empty drive") << Q_INT64_C(1000) << Q_INT64_C(1000) << false;
    QTest::addRow("total 0, free 0") << Q_INT64_C(0) << Q_INT64_C(0) << false;
    QTest::addRow("total 0, free above 0") << Q_INT64_C(0) << Q_INT64_C(10) << false;
}

void TestHelperApp::lowSpaceRule()
{
    QFETCH(qint64, total);
    QFETCH(qint64, free);
    QFETCH(bool, low);
    QCOMPARE(HelperApp::IsLowOnSpace(free, total), low);
}

void TestHelperApp::usageGauge_data()
{
    QTest::addColumn<qint64>("total");
    QTest::addColumn<qint64>("free");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("hue");

    QTest::addRow("full") << Q_INT64_C(1000) << Q_INT64_C(0) << 30 << int(Hue::Red);
    QTest::addRow("empty") << Q_INT64_C(1000) << Q_INT64_C(1000) << 0 << int(Hue::Green);
    QTest::addRow("28 wide, red") << Q_INT64_C(100000000000) << Q_INT64_C(4000000000) << 28 << int(Hue::Red);
    QTest::addRow("29 wide, green") << Q_INT64_C(200000000000) << Q_INT64_C(6000000000) << 29 << int(Hue::Green);
    QTest::addRow("exactly 5 percent, 28 wide") << Q_INT64_C(1000) << Q_INT64_C(50) << 28 << int(Hue::Red);
    QTest::addRow("half") << Q_INT64_C(1000) << Q_INT64_C(500) << 15 << int(Hue::Green);
    QTest::addRow("total 0: no bar") << Q_INT64_C(0) << Q_INT64_C(0) << 0 << int(Hue::None);
    QTest::addRow("beyond 300 PB, no overflow") << (Q_INT64_C(1) << 62) << (Q_INT64_C(1) << 61) << 15 << int(Hue::Green);
}

void TestHelperApp::usageGauge()
{
    QFETCH(qint64, total);
    QFETCH(qint64, free);
    QFETCH(int, width);
    QFETCH(int, hue);

    QVERIFY(UserSettings::remove());
    AppArgs args;
    HelperApp app(args.argc, args.argv.data());
    QPixmap transparent(32, 32);
    transparent.fill(Qt::transparent);

    const QVariantMap info = total || free
        ? QVariantMap{{QStringLiteral("TotalSpace"), qlonglong(total)}, {QStringLiteral("FreeSpace"), qlonglong(free)}}
        : QVariantMap();
    // The application's member and the drive menu's pure function paint alike.
    const QIcon icon = app.RenderUsageIcon(QIcon(transparent), info);
    const QIcon pure = UsageIcon(QIcon(transparent), SpaceInfo{total, free});
    QCOMPARE(icon.availableSizes(), QList<QSize>{QSize(32, 32)});
    QCOMPARE(icon.pixmap(QSize(32, 32)).toImage(), pure.pixmap(QSize(32, 32)).toImage());

    // The bar fills columns 1..width of row 27; the outline and the gray
    // background are never strongly red or green.
    for (int x = 2; x <= 29; ++x) {
        const Hue expected = x <= width ? Hue(hue) : Hue::None;
        QVERIFY2(hueOf(pixelAt(icon, x, 27)) == expected,
                 qPrintable(QStringLiteral("column %1: %2").arg(x).arg(pixelAt(icon, x, 27), 8, 16)));
    }
    // Above the gauge the drive's own icon is untouched.
    QCOMPARE(qAlpha(pixelAt(icon, 16, 10)), 0);
    // Red exactly where the low rule says so.
    QCOMPARE(hue == int(Hue::Red), IsLowOnSpace(SpaceInfo{total, free}));
}

// Asked for another size in device pixels (a menu at scale 1.25 asks for
// 20), the gauge is that drawing painted at that size: the bar ends where
// the 32 px geometry scaled says, and it is not the 32 px image shrunk.
void TestHelperApp::usageGaugeAtEverySize_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<qint64>("free");
    QTest::addColumn<int>("width"); // of the bar at 32 px
    QTest::addColumn<int>("hue");

    QTest::addRow("16 px, half") << 16 << Q_INT64_C(1000) << Q_INT64_C(500) << 15 << int(Hue::Green);
    QTest::addRow("20 px, a third") << 20 << Q_INT64_C(3000) << Q_INT64_C(2000) << 10 << int(Hue::Green);
    QTest::addRow("24 px, low, 28 wide") << 24 << Q_INT64_C(100000000000) << Q_INT64_C(4000000000) << 28 << int(Hue::Red);
    QTest::addRow("48 px, half") << 48 << Q_INT64_C(1000) << Q_INT64_C(500) << 15 << int(Hue::Green);
    QTest::addRow("64 px, two thirds") << 64 << Q_INT64_C(3000) << Q_INT64_C(1000) << 20 << int(Hue::Green);
}

void TestHelperApp::usageGaugeAtEverySize()
{
    QFETCH(int, size);
    QFETCH(qint64, total);
    QFETCH(qint64, free);
    QFETCH(int, width);
    QFETCH(int, hue);

    AppArgs args;
    QApplication app(args.argc, args.argv.data());
    QPixmap transparent(32, 32);
    transparent.fill(Qt::transparent);
    const QIcon icon = UsageIcon(QIcon(transparent), SpaceInfo{total, free});
    // Drawn for 32 px, whatever else it is asked for.
    QCOMPARE(icon.availableSizes(), QList<QSize>{QSize(32, 32)});
    const QImage drawn = icon.pixmap(QSize(size, size), 1.0).toImage().convertToFormat(QImage::Format_ARGB32);
    QCOMPARE(drawn.size(), QSize(size, size));

    // Along the bar's middle row: the bar's hue from its start to its end,
    // none beyond, each with a pixel's slack for the edges.
    const double scale = size / 32.0;
    const int row = int(27 * scale);
    const int end = int((1 + width) * scale);
    for (int x = int(std::ceil(2 * scale)) + 1; x < int(30 * scale) - 1; ++x) {
        if (x >= end - 1 && x <= end + 1)
            continue;
        const Hue expected = x < end ? Hue(hue) : Hue::None;
        QVERIFY2(hueOf(drawn.pixel(x, row)) == expected,
                 qPrintable(QStringLiteral("column %1: %2").arg(x).arg(drawn.pixel(x, row), 8, 16)));
    }
    // Above the gauge the drive's own icon is untouched.
    QCOMPARE(qAlpha(drawn.pixel(size / 2, size / 3)), 0);

    // Not the 32 px image resized.
    const QImage resized = icon.pixmap(QSize(32, 32), 1.0)
                               .toImage()
                               .convertToFormat(QImage::Format_ARGB32)
                               .scaled(size, size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    // (Measured: 23 to 30 per pixel; a shrunk image is within 8.)
    const int distance = imageDistance(drawn, resized);
    QVERIFY2(distance > 12 * size * size, qPrintable(QStringLiteral("%1 per pixel").arg(double(distance) / (size * size))));
}

// allDrivesOk follows the drives refreshed since the tick began: false once
// a refreshing pass met a low drive, true again after one that met none,
// with warnings on or off.
void TestHelperApp::drivesOkFollowsTheRefresh()
{
    QVERIFY(UserSettings::remove());
    AppArgs args;
    HelperApp app(args.argc, args.argv.data());
    FakeDriveSource drives;
    drives.set(LowDrive, {QStringLiteral("Low"), 1000, 10});
    drives.set(QStringLiteral("/mnt/ok/"), {QStringLiteral("Ok"), 1000, 900});
    // The test brings the ticks itself.
    TestClock clock;
    app.setDriveSource(&drives);
    app.setRefreshClock(&clock);
    app.Initialize();
    QCOMPARE(clock.interval(), DriveScanner::TickInterval);
    QVERIFY(app.drivesOk());
    QVERIFY(TickAndSettle(app));
    QVERIFY(!app.drivesOk());
    QVERIFY(!app.warningsOn());
    QVERIFY(app.warned().isEmpty());

    drives.set(LowDrive, {QStringLiteral("Low"), 1000, 900});
    // Ticks 2 to 5 refresh nothing; tick 6 does.
    for (int tick = 2; tick <= 6; ++tick)
        QVERIFY(TickAndSettle(app));
    QVERIFY(app.drivesOk());
}

int main(int argc, char **argv)
{
    // Each test makes its own application object, so settings can differ.
    TestHelperApp test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_helperapp.moc"
