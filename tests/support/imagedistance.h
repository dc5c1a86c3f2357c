#pragma once

#include <QImage>
#include <QtGlobal>

// How far apart two images are by their pixels: the sum of the channel
// differences (alpha included) over the area both cover. Tray images are
// told apart with this and a little slack, as a round trip through a
// premultiplied pixmap moves translucent edge pixels by a step or two.
inline int imageDistance(const QImage &a, const QImage &b)
{
    int sum = 0;
    const int width = qMin(a.width(), b.width()), height = qMin(a.height(), b.height());
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            sum += qAbs(qRed(p) - qRed(q)) + qAbs(qGreen(p) - qGreen(q)) + qAbs(qBlue(p) - qBlue(q))
                   + qAbs(qAlpha(p) - qAlpha(q));
        }
    }
    return sum;
}
