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
    void styleSheet();
    void drawingScriptReproducesImages();
};

void TestResources::rootListsTheCollection()
{
    QCOMPARE(QDir(QStringLiteral(":/")).entryList(QDir::Files, QDir::Name),
             QStringList({QStringLiteral("app16.png"), QStringLiteral("app16_warning.png"),
                          QStringLiteral("mac.qss")}));
}

void TestResources::storedUncompressed()
{
    for (const QString &path : QDir(QStringLiteral(":/")).entryList(QDir::Files)) {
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

    for (const char *name : ImageNames) {
        const QString file = QLatin1String(name);
        const QByteArray drawn = ReadAll(out.filePath(file));
        QVERIFY2(!drawn.isEmpty(), name);
        QVERIFY2(drawn == ReadAll(sourceDir + file), name);
        QVERIFY2(drawn == ReadAll(QStringLiteral(":/") + file), name);
    }
}

QTEST_MAIN(TestResources)
#include "tst_resources.moc"
