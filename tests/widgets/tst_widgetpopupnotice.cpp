#include "widgetpopupnotice.h"

#include <QLabel>
#include <QLayout>
#include <QToolButton>
#include <QtTest>

class TestWidgetPopupNotice : public QObject
{
    Q_OBJECT

private slots:
    void constructedHiddenTopLevel();
    void warningIcon();
    void closeGlyph_data();
    void closeGlyph();
    void closeButtonHides();
    void longMessageWraps();

private:
    template<typename T> static T *child(const WidgetPopupNotice &notice, const char *name)
    {
        T *found = notice.findChild<T *>(QLatin1String(name));
        if (!found)
            qFatal("no child %s", name);
        return found;
    }
};

void TestWidgetPopupNotice::constructedHiddenTopLevel()
{
    const WidgetPopupNotice notice(nullptr);
    QVERIFY(notice.isWindow());
    QVERIFY(notice.isHidden());
    QCOMPARE(notice.windowFlags() & (Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
             Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    QCOMPARE(notice.windowTitle(), u"Form");
    QCOMPARE(notice.objectName(), u"WidgetPopupNotice");
    QCOMPARE(notice.metaObject()->className(), "WidgetPopupNotice");
    QCOMPARE(child<QLabel>(notice, "label")->text(),
             u"<b>Kivvle Warning</b><br />\nThe following disk space is low:");
    QCOMPARE(child<QLabel>(notice, "labelMessage")->text(), u"TextLabel");
}

void TestWidgetPopupNotice::warningIcon()
{
    const WidgetPopupNotice notice(nullptr);
    const QLabel *icon = child<QLabel>(notice, "labelIcon");
    QVERIFY(icon->text().isEmpty());
    const QPixmap pixmap = icon->pixmap();
    QVERIFY(!pixmap.isNull());
    QCOMPARE(pixmap.size(), QSize(32, 32));
}

void TestWidgetPopupNotice::closeGlyph_data()
{
    QTest::addColumn<QPoint>("pixel");
    QTest::addColumn<bool>("white");

    QTest::addRow("top left corner") << QPoint(0, 0) << false;
    QTest::addRow("bottom right corner") << QPoint(23, 23) << false;
    QTest::addRow("ring, top") << QPoint(11, 2) << true;
    QTest::addRow("ring, left") << QPoint(2, 12) << true;
    QTest::addRow("cross centre") << QPoint(12, 12) << true;
    QTest::addRow("inside the ring, off the cross") << QPoint(12, 6) << false;
}

void TestWidgetPopupNotice::closeGlyph()
{
    QFETCH(QPoint, pixel);
    QFETCH(bool, white);

    const WidgetPopupNotice notice(nullptr);
    const QToolButton *button = child<QToolButton>(notice, "toolButtonClose");
    QCOMPARE(button->iconSize(), QSize(24, 24));
    QVERIFY(button->text().isEmpty());
    QCOMPARE(button->icon().availableSizes(), QList<QSize>{QSize(24, 24)});

    const QImage image = button->icon().pixmap(24, 24).toImage();
    QCOMPARE(image.size(), QSize(24, 24));
    const QColor colour = image.pixelColor(pixel);
    QCOMPARE(colour.alpha(), 255);
    if (white)
        QVERIFY2(colour.red() > 200 && colour.green() > 200 && colour.blue() > 200,
                 qPrintable(colour.name()));
    else
        QCOMPARE(colour, QColor(Qt::black));
}

void TestWidgetPopupNotice::closeButtonHides()
{
    WidgetPopupNotice notice(nullptr);
    notice.SetMessage(QStringLiteral("D: is almost full"));
    notice.show();
    QVERIFY(QTest::qWaitForWindowExposed(&notice));

    // The layout fixes the size: not the form's design size, and not resizable.
    QCOMPARE(notice.size(), notice.sizeHint());
    QVERIFY(notice.size() != QSize(383, 124));
    QCOMPARE(notice.minimumSize(), notice.maximumSize());

    QTest::mouseClick(child<QToolButton>(notice, "toolButtonClose"), Qt::LeftButton);
    QVERIFY(notice.isHidden());

    notice.show();
    QVERIFY(QTest::qWaitForWindowExposed(&notice));
    QCOMPARE(child<QLabel>(notice, "labelMessage")->text(), u"D: is almost full");
}

void TestWidgetPopupNotice::longMessageWraps()
{
    WidgetPopupNotice notice(nullptr);
    QLabel *message = child<QLabel>(notice, "labelMessage");
    QVERIFY(message->wordWrap());

    notice.SetMessage(QStringLiteral("C: 1 GB free"));
    notice.show();
    QVERIFY(QTest::qWaitForWindowExposed(&notice));
    const int oneLine = message->height();

    QString text;
    for (int i = 0; i < 40; ++i)
        text += QStringLiteral("Drive %1 has little free space left. ").arg(i);
    notice.SetMessage(text);
    QTRY_VERIFY(message->height() > 3 * oneLine);
    QVERIFY(message->fontMetrics().horizontalAdvance(text) > 3 * message->width());
    QVERIFY(message->width() <= notice.width());
}

QTEST_MAIN(TestWidgetPopupNotice)
#include "tst_widgetpopupnotice.moc"
