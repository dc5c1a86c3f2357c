// Sharp at every scale: the real program in a real tray (trayer) of 24 and
// 48 px at scale factors 1, 1.25, 1.5 and 2. Its docked icon is the art
// drawn for its slot's pixels, copied pixel for pixel, not another size
// resampled; the gauge of a drive in its real menu, opened by a real right
// click, is drawn at the menu's icon size in device pixels, not the 32 px
// drawing shrunk.
#include "helperprocess.h"
#include "helperapp.h"
#include "trayimage.h"
#include "usagegauge.h"
#include "volumeinfo.h"
#include "loopvolumes.h"
#include "virtualdesktop.h"

#include <QDir>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QPainter>
#include <QScopeGuard>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

#include <memory>

namespace {

// An image as the X server shows it: over a background colour.
QImage overBackground(const QImage &image, QRgb background)
{
    QImage shown(image.size(), QImage::Format_RGB32);
    shown.fill(background);
    QPainter painter(&shown);
    painter.drawImage(0, 0, image);
    return shown;
}

// How close an image is to the part of a capture where it fits best.
struct Match
{
    double mean = 255; // mean difference per colour channel
    int worst = 255;   // the largest difference of a channel there
    QPoint at;
};

// Where the image fits best within the area of the capture (all of it when
// empty): where a tray puts the icon in its slot, or where the menu has its
// icons, is the tray's and the style's business.
Match bestMatch(const QImage &captured, const QImage &image, QRect area = QRect())
{
    if (area.isEmpty())
        area = captured.rect();
    area &= captured.rect();
    Match best;
    const qint64 channels = 3 * qint64(image.width()) * image.height();
    for (int y = area.top(); y + image.height() <= area.bottom() + 1; ++y) {
        for (int x = area.left(); x + image.width() <= area.right() + 1; ++x) {
            qint64 sum = 0;
            int worst = 0;
            // Stops as soon as this place cannot be the best.
            const qint64 limit = qint64(best.mean * double(channels)) + 1;
            for (int v = 0; v < image.height() && sum < limit; ++v) {
                const QRgb *row = reinterpret_cast<const QRgb *>(captured.constScanLine(y + v)) + x;
                const QRgb *want = reinterpret_cast<const QRgb *>(image.constScanLine(v));
                for (int u = 0; u < image.width(); ++u) {
                    const int red = qAbs(qRed(row[u]) - qRed(want[u])), green = qAbs(qGreen(row[u]) - qGreen(want[u])),
                              blue = qAbs(qBlue(row[u]) - qBlue(want[u]));
                    sum += red + green + blue;
                    worst = qMax(worst, qMax(red, qMax(green, blue)));
                }
            }
            const double mean = double(sum) / double(channels);
            if (mean < best.mean)
                best = {mean, worst, QPoint(x, y)};
        }
    }
    return best;
}

QImage capture(const QString &window)
{
    return QImage::fromData(
               VirtualDesktop::run(QStringLiteral("import"), {QStringLiteral("-window"), window, QStringLiteral("png:-")}))
        .convertToFormat(QImage::Format_RGB32);
}

// The colour most of the image has: a menu's background.
QRgb mostCommonColour(const QImage &image)
{
    QHash<QRgb, int> counts;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x)
            ++counts[image.pixel(x, y)];
    }
    QRgb most = 0;
    int count = 0;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        if (it.value() > count) {
            count = it.value();
            most = it.key();
        }
    }
    return most;
}

QString describe(const Match &match)
{
    return QStringLiteral("mean difference %1, at most %2, at %3,%4")
        .arg(match.mean, 0, 'f', 2)
        .arg(match.worst)
        .arg(match.at.x())
        .arg(match.at.y());
}

// The gauge's drive: half full, so its bar is neither empty nor full.
const QString GaugeVolume = QStringLiteral("ScaleGauge");

} // namespace

class TestTrayScale : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void sharpAtScale_data();
    void sharpAtScale();
};

void TestTrayScale::initTestCase()
{
    // Before any thread starts: another test's nearly full volume must not
    // turn the tray image to the warning one here.
    if (::geteuid() == 0) {
        const QString isolated = LoopVolumes::isolateMounts(
            {QFileInfo(QStringLiteral(KIVVLE_HELPER_BIN)).path(), QCoreApplication::applicationDirPath()});
        QVERIFY2(isolated.isEmpty(), qPrintable(isolated));
    }
}

void TestTrayScale::sharpAtScale_data()
{
    QTest::addColumn<QString>("scale");
    QTest::addColumn<int>("trayHeight");
    QTest::addColumn<QSize>("slot");
    QTest::addColumn<int>("artSize");
    QTest::addColumn<bool>("lowDrive");

    // Qt's embedded icon is 22 device-independent pixels wide, rounded to
    // whole pixels of the display; trayer makes it 2 px less high than the
    // tray. The art is the largest drawing that fits.
    QTest::addRow("scale 1, 24 px tray") << QStringLiteral("1") << 24 << QSize(22, 22) << 22 << false;
    QTest::addRow("scale 1, 48 px tray") << QStringLiteral("1") << 48 << QSize(22, 46) << 22 << false;
    QTest::addRow("scale 1.25, 24 px tray") << QStringLiteral("1.25") << 24 << QSize(28, 22) << 22 << false;
    QTest::addRow("scale 1.25, 48 px tray") << QStringLiteral("1.25") << 48 << QSize(28, 46) << 28 << false;
    QTest::addRow("scale 1.5, 24 px tray") << QStringLiteral("1.5") << 24 << QSize(33, 22) << 22 << false;
    QTest::addRow("scale 1.5, 48 px tray") << QStringLiteral("1.5") << 48 << QSize(33, 46) << 33 << false;
    QTest::addRow("scale 2, 24 px tray") << QStringLiteral("2") << 24 << QSize(44, 22) << 22 << false;
    QTest::addRow("scale 2, 48 px tray") << QStringLiteral("2") << 48 << QSize(44, 46) << 44 << false;
    QTest::addRow("warning image, scale 1.5, 48 px tray") << QStringLiteral("1.5") << 48 << QSize(33, 46) << 33 << true;
}

void TestTrayScale::sharpAtScale()
{
    QFETCH(QString, scale);
    QFETCH(int, trayHeight);
    QFETCH(QSize, slot);
    QFETCH(int, artSize);
    QFETCH(bool, lowDrive);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const bool root = ::geteuid() == 0;
    if (lowDrive && !root)
        QSKIP("loop-mounting a nearly full drive needs root");
    LoopVolumes volumes(dir.path());
    QString gaugeDrive;
    if (root) {
        gaugeDrive = volumes.mount(GaugeVolume);
        QVERIFY2(!gaugeDrive.isEmpty(), "mkfs.ext4 or mount failed");
        QVERIFY(LoopVolumes::fillTo(gaugeDrive, 0.5));
    }
    if (lowDrive) {
        const QString low = volumes.mount(QStringLiteral("ScaleLow"));
        QVERIFY2(!low.isEmpty(), "mkfs.ext4 or mount failed");
        QVERIFY(LoopVolumes::fillTo(low, 0.03));
        const QStorageInfo info(low);
        QVERIFY(HelperApp::IsLowOnSpace(info.bytesAvailable(), info.bytesTotal()));
    }

    VirtualDesktop desktop;
    const QString error = desktop.start(trayHeight);
    QVERIFY2(error.isEmpty(), qPrintable(error));

    HelperProcess helper(QStringLiteral(KIVVLE_HELPER_BIN), dir.filePath(QStringLiteral("state")), dir.path());
    helper.setEnvironmentVariable(QStringLiteral("QT_SCALE_FACTOR"), scale);
    QVERIFY(helper.writeWarningSetting(false));
    QVERIFY2(helper.start() && helper.waitForIcon(), "the tray icon did not appear");
    const auto quit = qScopeGuard([&] { helper.quit(); });
    QCOMPARE(HelperProcess::geometry(helper.icon()).size(), slot);

    // The docked icon, once the refresh has set the image this row is about:
    // the art exactly, over the tray's background (the art's corners are
    // clear, so the window's corner is that background).
    const QString variant = lowDrive ? QStringLiteral("_warning.png") : QStringLiteral(".png");
    const QImage art(QStringLiteral(":/tray/app%1%2").arg(artSize).arg(variant));
    QCOMPARE(art.size(), QSize(artSize, artSize));
    QImage docked;
    Match drawn;
    QTRY_VERIFY2_WITH_TIMEOUT(
        [&] {
            docked = capture(helper.icon());
            drawn = docked.isNull() ? Match() : bestMatch(docked, overBackground(art, docked.pixel(0, 0)));
            return drawn.mean < 0.5 && drawn.worst <= 2;
        }(),
        qPrintable(QStringLiteral("the icon is not the %1 px art: %2").arg(artSize).arg(describe(drawn))), 20000);

    // ... and not another size made to fit: the 16 px art enlarged, or the
    // 64 px art reduced.
    const QRgb trayBackground = docked.pixel(0, 0);
    const auto resized = [&](const QString &path) {
        return overBackground(QImage(path).scaled(artSize, artSize, Qt::IgnoreAspectRatio, Qt::SmoothTransformation),
                              trayBackground);
    };
    const Match fromSmall = bestMatch(docked, resized(QStringLiteral(":/app16") + variant));
    const Match fromLarge = bestMatch(docked, resized(QStringLiteral(":/tray/app64") + variant));
    qInfo("docked icon %dx%d: %s to the %d px art; %.2f to the 16 px art enlarged, %.2f to the 64 px art reduced",
          slot.width(), slot.height(), qPrintable(describe(drawn)), artSize, fromSmall.mean, fromLarge.mean);
    QVERIFY2(fromSmall.mean > 4, "the enlarged 16 px art is about as close");
    QVERIFY2(fromLarge.mean > 2, "the reduced 64 px art is about as close");

    if (gaugeDrive.isEmpty())
        QSKIP("loop-mounting the gauge's drive needs root; the docked icon is checked");

    // The menu, opened by a right click with the pointer then taken off it,
    // shows the drive's gauge drawn for its icon size in device pixels: 16
    // device-independent pixels, as Qt's styles size menu icons.
    const int gaugeSize = qRound(16 * scale.toDouble());
    const QVariantMap spaceInfo = GetSpaceInfo(gaugeDrive);
    QVERIFY(!spaceInfo.isEmpty());
    const QIcon gauge = UsageIcon(QFileIconProvider().icon(QAbstractFileIconProvider::Drive), SpaceInfo::fromMap(spaceInfo));
    const QImage reference = gauge.pixmap(QSize(gaugeSize, gaugeSize), 1.0).toImage();
    QCOMPARE(reference.size(), QSize(gaugeSize, gaugeSize));
    const QImage shrunk = gauge.pixmap(QSize(32, 32), 1.0)
                              .toImage()
                              .scaled(gaugeSize, gaugeSize, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);

    const QString menu = helper.openMenu();
    QVERIFY2(!menu.isEmpty(), "the menu did not open");

    // The entries come with the first refresh; the icons are at the left.
    QImage shown;
    QRgb menuBackground = 0;
    Match gaugeDrawn;
    QTRY_VERIFY2_WITH_TIMEOUT(
        [&] {
            shown = capture(menu);
            if (shown.isNull())
                return false;
            menuBackground = mostCommonColour(shown);
            gaugeDrawn = bestMatch(shown, overBackground(reference, menuBackground),
                                   QRect(0, 0, 4 * gaugeSize, shown.height()));
            return gaugeDrawn.mean < 0.5 && gaugeDrawn.worst <= 2;
        }(),
        qPrintable(QStringLiteral("the menu shows no gauge drawn at %1 px: %2").arg(gaugeSize).arg(describe(gaugeDrawn))),
        20000);
    const Match gaugeShrunk =
        bestMatch(shown, overBackground(shrunk, menuBackground), QRect(0, 0, 4 * gaugeSize, shown.height()));
    qInfo("gauge %d px: %s to its drawing at %d px; %.2f to the 32 px drawing shrunk", gaugeSize,
          qPrintable(describe(gaugeDrawn)), gaugeSize, gaugeShrunk.mean);
    // At scale 2 the menu asks for 32 px: then the two are the same.
    if (gaugeSize != 32)
        QVERIFY2(gaugeShrunk.mean > 4 * gaugeDrawn.mean && gaugeShrunk.mean > 1,
                 "the 32 px drawing shrunk is about as close");
    HelperProcess::keys({QStringLiteral("Escape")});
    QTRY_VERIFY_WITH_TIMEOUT(!helper.otherWindows().contains(menu), 10000);

    // For people: the tray's corner and the menu.
    const QString shots = QStringLiteral(KIVVLE_ARTEFACT_DIR);
    QVERIFY(QDir().mkpath(shots));
    const QString name = QStringLiteral("%1/tst_trayscale-%2-%3px").arg(shots, scale).arg(trayHeight);
    QVERIFY(docked.save(name + variant));
    QVERIFY(shown.save(name + QStringLiteral("-menu") + variant));
    qInfo("icon and menu: %s", qPrintable(name));

    QCOMPARE(helper.handOff({QStringLiteral("-q")}), 0);
    QVERIFY2(helper.waitForExit(), "the program did not end");
}

QTEST_MAIN(TestTrayScale)
#include "tst_trayscale.moc"
