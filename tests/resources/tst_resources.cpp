#include "trayimage.h"

#include <QColorSpace>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QResource>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

namespace {

struct PngChunk
{
    QByteArray type;
    QByteArray data;
};

// Splits PNG bytes into their chunks; an empty list when the bytes are not a
// well-formed PNG.
QList<PngChunk> ParseChunks(const QByteArray &png)
{
    static const QByteArray signature("\x89PNG\r\n\x1a\n", 8);
    if (!png.startsWith(signature))
        return {};
    QList<PngChunk> chunks;
    qsizetype at = signature.size();
    while (at + 12 <= png.size()) {
        const quint32 length = qFromBigEndian<quint32>(png.constData() + at);
        if (at + 12 + qsizetype(length) > png.size())
            return {};
        chunks.append({png.mid(at + 4, 4), png.mid(at + 8, length)});
        at += 12 + length;
    }
    return at == png.size() ? chunks : QList<PngChunk>{};
}

QByteArray ReadAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

const char *const ImageNames[] = {"app16.png", "app16_warning.png"};

// Each tray image at every size: the 16 px one and those below "tray/".
QStringList AllImageFiles()
{
    QStringList files;
    for (const char *name : ImageNames) {
        files << QLatin1String(name);
        const QString variant = QLatin1String(name).mid(5);
        for (const int size : TrayImageSizes())
            files << QStringLiteral("tray/app%1%2").arg(size).arg(variant);
    }
    return files;
}

// Mean difference per channel of two images of one size, premultiplied, so
// that the colour of a pixel nobody sees does not count.
double MeanDifference(const QImage &a, const QImage &b)
{
    const QImage x = a.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const QImage y = b.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    if (x.size() != y.size() || x.isNull())
        return 255;
    qint64 sum = 0;
    for (int row = 0; row < x.height(); ++row) {
        for (int column = 0; column < x.width(); ++column) {
            const QRgb p = x.pixel(column, row), q = y.pixel(column, row);
            sum += qAbs(qRed(p) - qRed(q)) + qAbs(qGreen(p) - qGreen(q)) + qAbs(qBlue(p) - qBlue(q))
                   + qAbs(qAlpha(p) - qAlpha(q));
        }
    }
    return double(sum) / (4.0 * x.width() * x.height());
}

// The image read at the centre of each cell of the 16 px drawing: every
// band and edge of the larger drawings lies on whole pixels around where the
// 16 px one has it, so the centres land on the same part of the art.
QImage CellCentres(const QImage &image)
{
    QImage cells(16, 16, QImage::Format_ARGB32);
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x)
            cells.setPixel(x, y, image.pixel(int((x + 0.5) * image.width() / 16), int((y + 0.5) * image.height() / 16)));
    }
    return cells;
}

} // namespace

class TestResources : public QObject
{
    Q_OBJECT

private slots:
    void rootListsTheCollection();
    void storedUncompressed();
    void images_data();
    void images();
    void pngChunks_data();
    void pngChunks();
    void trayImages_data();
    void trayImages();
    void trayFolderListsEverySize();
    void trayIconHasEverySize_data();
    void trayIconHasEverySize();
    void styleSheet();
    void drawingScriptReproducesImages();
};

void TestResources::rootListsTheCollection()
{
    QCOMPARE(QDir(QStringLiteral(":/")).entryList(QDir::Files, QDir::Name),
             QStringList({QStringLiteral("app16.png"), QStringLiteral("app16_warning.png"),
                          QStringLiteral("mac.qss")}));
    // Beside them only the folder of the larger tray images, and Qt's own.
    QStringList folders = QDir(QStringLiteral(":/")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    folders.removeAll(QStringLiteral("qt-project.org"));
    folders.removeAll(QStringLiteral("qpdf"));
    QCOMPARE(folders, QStringList{QStringLiteral("tray")});
}

void TestResources::storedUncompressed()
{
    const QStringList files = AllImageFiles() + QStringList{QStringLiteral("mac.qss")};
    for (const QString &path : files) {
        const QResource resource(QStringLiteral(":/") + path);
        QVERIFY2(resource.isValid(), qPrintable(path));
        QCOMPARE(resource.compressionAlgorithm(), QResource::NoCompression);
    }
}

void TestResources::images_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("minHue");
    QTest::addColumn<int>("maxHue");

    // The face colour tells the normal image (yellow-green) from the warning
    // one (red) at a glance.
    QTest::addRow("normal") << QStringLiteral(":/app16.png") << 60 << 100;
    QTest::addRow("warning") << QStringLiteral(":/app16_warning.png") << -15 << 15;
}

void TestResources::images()
{
    QFETCH(QString, path);
    QFETCH(int, minHue);
    QFETCH(int, maxHue);

    const QImage image(path);
    QVERIFY(!image.isNull());
    QCOMPARE(image.size(), QSize(16, 16));
    QVERIFY(image.hasAlphaChannel());
    for (const QPoint corner : {QPoint(0, 0), QPoint(15, 0), QPoint(0, 15), QPoint(15, 15)})
        QCOMPARE(image.pixelColor(corner).alpha(), 0);
    // The embedded profile is read as sRGB.
    QCOMPARE(image.colorSpace(), QColorSpace(QColorSpace::SRgb));

    const QColor face = image.pixelColor(2, 6);
    QCOMPARE(face.alpha(), 255);
    int hue = face.hsvHue();
    if (hue > 180)
        hue -= 360;
    QVERIFY2(hue >= minHue && hue <= maxHue, qPrintable(face.name()));
}

void TestResources::pngChunks_data()
{
    QTest::addColumn<QString>("path");
    for (const char *name : ImageNames)
        QTest::addRow("%s", name) << QStringLiteral(":/") + QLatin1String(name);
}

void TestResources::pngChunks()
{
    QFETCH(QString, path);

    const QList<PngChunk> chunks = ParseChunks(ReadAll(path));
    QStringList types;
    for (const PngChunk &chunk : chunks)
        types.append(QString::fromLatin1(chunk.type));
    QCOMPARE(types, QStringList({QStringLiteral("IHDR"), QStringLiteral("pHYs"),
                                 QStringLiteral("iCCP"), QStringLiteral("cHRM"),
                                 QStringLiteral("IDAT"), QStringLiteral("IEND")}));

    // 16 x 16, 8 bits, RGBA, deflate, adaptive filtering, not interlaced.
    QCOMPARE(chunks[0].data, QByteArray::fromHex("00000010" "00000010" "08" "06" "00" "00" "00"));
    // 2835 pixels per metre (72 dpi) on both axes.
    QCOMPARE(chunks[1].data, QByteArray::fromHex("00000b13" "00000b13" "01"));
}

void TestResources::trayImages_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("path16");
    QTest::addColumn<QString>("other16");
    QTest::addColumn<int>("size");

    const QString normal = QStringLiteral(":/app16.png");
    const QString warning = QStringLiteral(":/app16_warning.png");
    for (const int size : TrayImageSizes()) {
        QTest::addRow("normal %d px", size) << QStringLiteral(":/tray/app%1.png").arg(size) << normal << warning << size;
        QTest::addRow("warning %d px", size)
            << QStringLiteral(":/tray/app%1_warning.png").arg(size) << warning << normal << size;
    }
}

void TestResources::trayImages()
{
    QFETCH(QString, path);
    QFETCH(QString, path16);
    QFETCH(QString, other16);
    QFETCH(int, size);

    QVERIFY(QResource(path).isValid());
    const QImage image(path);
    QVERIFY(!image.isNull());
    QCOMPARE(image.size(), QSize(size, size));
    QVERIFY(image.hasAlphaChannel());
    QCOMPARE(image.colorSpace(), QColorSpace(QColorSpace::SRgb));
    for (const QPoint corner : {QPoint(0, 0), QPoint(size - 1, 0), QPoint(0, size - 1), QPoint(size - 1, size - 1)})
        QCOMPARE(image.pixelColor(corner).alpha(), 0);

    // Written as the 16 px images are: the same chunks, only the size differs.
    const QList<PngChunk> chunks = ParseChunks(ReadAll(path));
    const QList<PngChunk> chunks16 = ParseChunks(ReadAll(path16));
    QCOMPARE(chunks.size(), chunks16.size());
    for (qsizetype i = 0; i < chunks.size(); ++i) {
        QCOMPARE(chunks[i].type, chunks16[i].type);
        if (chunks[i].type == "IHDR")
            QCOMPARE(chunks[i].data.mid(8), chunks16[i].data.mid(8));
        else if (chunks[i].type != "IDAT")
            QCOMPARE(chunks[i].data, chunks16[i].data);
    }

    // The same art: read at the 16 px cells' centres it is the 16 px image but
    // for the smoother gradients and edges, and far from the other image.
    const QImage reduced = CellCentres(image.convertToFormat(QImage::Format_ARGB32));
    const double same = MeanDifference(reduced, QImage(path16));
    const double other = MeanDifference(reduced, QImage(other16));
    QVERIFY2(same < 6 && other > 15,
             qPrintable(QStringLiteral("mean difference %1 to its 16 px image, %2 to the other").arg(same).arg(other)));
}

void TestResources::trayFolderListsEverySize()
{
    QStringList expected = AllImageFiles().filter(QStringLiteral("tray/"));
    expected.replaceInStrings(QStringLiteral("tray/"), QString());
    expected.sort();
    QCOMPARE(QDir(QStringLiteral(":/tray")).entryList(QDir::AllEntries, QDir::Name), expected);
}

void TestResources::trayIconHasEverySize_data()
{
    QTest::addColumn<QString>("path16");
    QTest::addColumn<QString>("variant");
    QTest::addRow("normal") << QStringLiteral(":/app16.png") << QStringLiteral(".png");
    QTest::addRow("warning") << QStringLiteral(":/app16_warning.png") << QStringLiteral("_warning.png");
}

void TestResources::trayIconHasEverySize()
{
    QFETCH(QString, path16);
    QFETCH(QString, variant);

    const QIcon icon = TrayImage(path16);
    QList<QSize> expected{QSize(16, 16)};
    for (const int size : TrayImageSizes())
        expected << QSize(size, size);
    QCOMPARE(icon.availableSizes(), expected);

    // Each size is that drawing exactly, not another one scaled.
    const auto pixels = [](const QImage &image) { return image.convertToFormat(QImage::Format_ARGB32_Premultiplied); };
    QCOMPARE(pixels(icon.pixmap(QSize(16, 16), 1.0).toImage()), pixels(QImage(path16)));
    for (const int size : TrayImageSizes()) {
        QCOMPARE(pixels(icon.pixmap(QSize(size, size), 1.0).toImage()),
                 pixels(QImage(QStringLiteral(":/tray/app%1%2").arg(size).arg(variant))));
    }
}

void TestResources::styleSheet()
{
    const QByteArray expected = "WidgetPopupNotice {\n"
                                "    background:transparent;\n"
                                "    }\n"
                                "\n"
                                "WidgetPopupNotice #frame\n"
                                "{\n"
                                "    background-color:black;\n"
                                "    border-color: white;\n"
                                "    border-width: 3px;\n"
                                "    border-style: solid;\n"
                                "    border-radius: 15px;\n"
                                "    opacity: 160;\n"
                                "}\n"
                                "\n"
                                "WidgetPopupNotice QLabel\n"
                                "{\n"
                                "    color: white;\n"
                                "    font-size: 12pt;\n"
                                "}\n"
                                "\n"
                                "WidgetPopupNotice QToolButton\n"
                                "{\n"
                                "    border-width: 0px;\n"
                                "    border-style: solid;\n"
                                "}\n"
                                "\n";
    QCOMPARE(ReadAll(QStringLiteral(":/mac.qss")), expected);
}

void TestResources::drawingScriptReproducesImages()
{
    const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    if (python.isEmpty())
        QSKIP("python3 is not installed; the drawing script cannot be run");

    QTemporaryDir out;
    QVERIFY(out.isValid());
    const QString sourceDir = QStringLiteral(KIVVLE_SOURCE_DIR "/resources/");
    QProcess script;
    script.start(python, {sourceDir + QStringLiteral("draw_icons.py"), out.path()});
    QVERIFY(script.waitForFinished(60000));
    QCOMPARE(script.exitStatus(), QProcess::NormalExit);
    QCOMPARE(script.exitCode(), 0);

    const QStringList files = AllImageFiles();
    for (const QString &file : files) {
        const QByteArray drawn = ReadAll(out.filePath(file));
        QVERIFY2(!drawn.isEmpty(), qPrintable(file));
        QVERIFY2(drawn == ReadAll(sourceDir + file), qPrintable(file));
        QVERIFY2(drawn == ReadAll(QStringLiteral(":/") + file), qPrintable(file));
    }
    // It draws exactly these.
    QStringList written = QDir(out.path()).entryList(QDir::Files);
    for (const QString &name : QDir(out.filePath(QStringLiteral("tray"))).entryList(QDir::Files))
        written << QStringLiteral("tray/") + name;
    written.sort();
    QStringList expected = files;
    expected.sort();
    QCOMPARE(written, expected);
}

QTEST_MAIN(TestResources)
#include "tst_resources.moc"
