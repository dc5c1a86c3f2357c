// The docked icon at the sizes trays give it: the real program in a real
// tray (trayer) of 24, 36 and 46 px at scale factors 1, 1.5 and 2 must fill
// its slot with the art drawn for that many pixels, not the 16 px art enlarged.
#include "helperprocess.h"
#include "app/helperapp.h"
#include "loopvolumes.h"
#include "virtualdesktop.h"

#include <QDir>
#include <QFileInfo>
#include <QPainter>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

#include <memory>

namespace {

// The art as the tray shows it: over the tray's background colour.
QImage overBackground(const QImage &art, QRgb background)
{
    QImage shown(art.size(), QImage::Format_RGB32);
    shown.fill(background);
    QPainter painter(&shown);
    painter.drawImage(0, 0, art);
    return shown;
}

// Mean difference per colour channel between the art and the part of the
// captured window at the given offset.
double meanDifference(const QImage &captured, const QImage &art, QPoint at)
{
    qint64 sum = 0;
    for (int y = 0; y < art.height(); ++y) {
        for (int x = 0; x < art.width(); ++x) {
            const QRgb p = captured.pixel(at.x() + x, at.y() + y), q = art.pixel(x, y);
            sum += qAbs(qRed(p) - qRed(q)) + qAbs(qGreen(p) - qGreen(q)) + qAbs(qBlue(p) - qBlue(q));
        }
    }
    return double(sum) / (3.0 * art.width() * art.height());
}

// The smallest mean difference over every place the art fits in the window:
// where the tray puts the icon within its slot is the tray's business.
double bestDifference(const QImage &captured, const QImage &art)
{
    double best = 255;
    for (int y = 0; y + art.height() <= captured.height(); ++y) {
        for (int x = 0; x + art.width() <= captured.width(); ++x)
            best = qMin(best, meanDifference(captured, art, QPoint(x, y)));
    }
    return best;
}

} // namespace

class TestTrayScale : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void dockedIconIsDrawnForItsSize_data();
    void dockedIconIsDrawnForItsSize();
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

void TestTrayScale::dockedIconIsDrawnForItsSize_data()
{
    QTest::addColumn<QString>("scale");
    QTest::addColumn<int>("trayHeight");
    QTest::addColumn<int>("artSize");
    QTest::addColumn<bool>("lowDrive");

    // Qt's embedded icon is 22 x 22 device-independent pixels: 22, 33 and
    // 44 real ones at these scales.
    QTest::addRow("scale 1, 24 px tray") << QStringLiteral("1") << 24 << 22 << false;
    QTest::addRow("scale 1.5, 36 px tray") << QStringLiteral("1.5") << 36 << 33 << false;
    QTest::addRow("scale 2, 46 px tray") << QStringLiteral("2") << 46 << 44 << false;
    QTest::addRow("warning image, scale 2, 46 px tray") << QStringLiteral("2") << 46 << 44 << true;
}

void TestTrayScale::dockedIconIsDrawnForItsSize()
{
    QFETCH(QString, scale);
    QFETCH(int, trayHeight);
    QFETCH(int, artSize);
    QFETCH(bool, lowDrive);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    std::unique_ptr<LoopVolumes> volumes;
    if (lowDrive) {
        if (::geteuid() != 0)
            QSKIP("loop-mounting a nearly full drive needs root");
        volumes = std::make_unique<LoopVolumes>(dir.path());
        const QString low = volumes->mount(QStringLiteral("ScaleLow"));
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
    helper.writeWarningSetting(false);
    QVERIFY2(helper.start() && helper.waitForIcon(), "the tray icon did not appear");

    // The slot: 22 device-independent pixels wide, as high as the tray makes it.
    const QRect slot = HelperProcess::geometry(helper.icon());
    QCOMPARE(slot.width(), artSize);
    QVERIFY2(slot.height() >= artSize && slot.height() <= trayHeight,
             qPrintable(QStringLiteral("%1 x %2").arg(slot.width()).arg(slot.height())));

    const QString variant = lowDrive ? QStringLiteral("_warning.png") : QStringLiteral(".png");
    const QImage art(QStringLiteral(":/tray/app%1%2").arg(artSize).arg(variant));
    const QImage art16(QStringLiteral(":/app16") + variant);
    QCOMPARE(art.size(), QSize(artSize, artSize));

    // What the tray shows, once the refresh has set the image this row is about.
    const auto capture = [&helper] {
        return QImage::fromData(VirtualDesktop::run(QStringLiteral("import"),
                                                    {QStringLiteral("-window"), helper.icon(), QStringLiteral("png:-")}))
            .convertToFormat(QImage::Format_RGB32);
    };
    QImage captured;
    double drawn = 255;
    QTRY_VERIFY2_WITH_TIMEOUT(
        [&] {
            captured = capture();
            // The art's corners are clear: the window's corner is the tray's background.
            const QRgb background = captured.isNull() ? 0 : captured.pixel(0, 0);
            drawn = captured.isNull() ? 255 : bestDifference(captured, overBackground(art, background));
            return drawn < 1.5;
        }(),
        qPrintable(QStringLiteral("the icon is not the %1 px art (mean difference %2)").arg(artSize).arg(drawn)), 20000);

    // ... and not another size made to fit: the 16 px art enlarged (what
    // the tray showed before there were other sizes), or the next larger
    // art reduced.
    const QRgb background = captured.pixel(0, 0);
    const QImage enlarged = art16.scaled(artSize, artSize, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    const double fromSmall = bestDifference(captured, overBackground(enlarged, background));
    const QImage larger(QStringLiteral(":/tray/app64") + variant);
    const double fromLarge = bestDifference(
        captured, overBackground(larger.scaled(artSize, artSize, Qt::IgnoreAspectRatio, Qt::SmoothTransformation), background));
    qInfo("mean difference per channel: %.2f to the %d px art, %.2f to the 16 px art enlarged, %.2f to the 64 px art "
          "reduced", drawn, artSize, fromSmall, fromLarge);
    QVERIFY2(fromSmall > 4 * drawn && fromSmall > 4, "the enlarged 16 px art is about as close");
    QVERIFY2(fromLarge > 2 * drawn && fromLarge > 2, "the reduced 64 px art is about as close");

    // For people: the tray's corner.
    const QString shots = QStringLiteral(KIVVLE_ARTEFACT_DIR);
    QVERIFY(QDir().mkpath(shots));
    const QString shot = QStringLiteral("%1/tst_trayscale-%2%3").arg(shots, scale, variant);
    QVERIFY(captured.save(shot));
    qInfo("icon: %s", qPrintable(shot));

    QCOMPARE(helper.handOff({QStringLiteral("-q")}), 0);
    QVERIFY2(helper.waitForExit(), "the program did not end");
}

QTEST_MAIN(TestTrayScale)
#include "tst_trayscale.moc"
