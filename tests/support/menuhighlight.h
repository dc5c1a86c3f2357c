#pragma once

#include "virtualdesktop.h"

#include <QApplication>
#include <QImage>
#include <QList>
#include <QMenu>
#include <QPalette>
#include <QRect>

// Reads the real program's open menu from the screen: which entry it shows
// highlighted, by the colour its style paints a highlighted entry with.
class MenuHighlight
{
public:
    // The highlight colours of a menu in the same style and theme on the
    // display the test uses. Call before the test makes its own application
    // object, if any (it makes and ends one).
    void probe(const char *testName)
    {
        int argc = 1;
        QByteArray name(testName);
        char *argv[] = {name.data(), nullptr};
        QApplication probe(argc, argv);
        const QPalette palette = QMenu().palette();
        m_colours = {palette.color(QPalette::Active, QPalette::Highlight).rgb(),
                     palette.color(QPalette::Inactive, QPalette::Highlight).rgb()};
    }

    // The window's pixels as the X server shows them.
    static QImage windowImage(const QString &window)
    {
        const QByteArray png = VirtualDesktop::run(QStringLiteral("import"),
                                                   {QStringLiteral("-window"), window, QStringLiteral("png:-")});
        return QImage::fromData(png).convertToFormat(QImage::Format_RGB32);
    }

    // The entry the open menu shows highlighted, in the menu window's
    // coordinates: the rows painted in the highlight colour across most of
    // the menu; empty when none is.
    QRect row(const QString &menu) const { return rowIn(windowImage(menu)); }

    // The same in an image of the menu taken some other way.
    QRect rowIn(const QImage &image) const
    {
        QRect row;
        for (int y = 0; y < image.height(); ++y) {
            int count = 0, left = image.width(), right = -1;
            for (int x = 0; x < image.width(); ++x) {
                if (m_colours.contains(image.pixel(x, y))) {
                    ++count;
                    left = qMin(left, x);
                    right = x;
                }
            }
            // Text and icon pixels cover some of a row, never most of it.
            if (count >= 40)
                row |= QRect(left, y, right - left + 1, 1);
        }
        return row;
    }

private:
    QList<QRgb> m_colours;
};
