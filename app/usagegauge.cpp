#include "usagegauge.h"

#include <QLinearGradient>
#include <QPainter>

#include <limits>

bool IsLowOnSpace(qint64 freeBytes, qint64 totalBytes)
{
    // Compared as integers: 5,000,000,001 bytes must not round down to the limit.
    // A NaN or infinite quotient (total 0) fails the first test.
    return double(freeBytes) / double(totalBytes) <= 0.05 && freeBytes <= Q_INT64_C(5000000000);
}

QPixmap GaugeCanvas(const QIcon &driveIcon)
{
    const QSize size(32, 32);
    QPixmap pixmap = driveIcon.pixmap(size, QIcon::Normal, QIcon::Off);
    if (pixmap.size() == size)
        return pixmap;
    // The gauge needs the full canvas, so centre what there is on one.
    QPixmap canvas(size);
    canvas.fill(Qt::transparent);
    QPainter iconPainter(&canvas);
    driveIcon.paint(&iconPainter, QRect(QPoint(0, 0), size));
    iconPainter.end();
    return canvas;
}

QIcon UsageIcon(QPixmap canvas, const SpaceInfo &space)
{
    QPainter painter(&canvas);
    painter.setRenderHint(QPainter::Antialiasing);

    QLinearGradient background(1, 22, 1, 30);
    background.setColorAt(0, QColor(Qt::gray));
    background.setColorAt(1, QColor(Qt::white));
    painter.setBrush(background);
    painter.setPen(QPen(QColor(Qt::gray), 0));
    painter.drawRoundedRect(QRect(1, 22, 30, 9), 4, 4, Qt::AbsoluteSize);

    if (space.total > 0) {
        const qint64 usedBytes = space.total - space.free;
        // Beyond about 300 PB the product would overflow; a double is exact enough there.
        const qint64 width = usedBytes <= std::numeric_limits<qint64>::max() / 30
                                 ? usedBytes * 30 / space.total
                                 : qint64(double(usedBytes) / double(space.total) * 30);
        QLinearGradient bar(1, 22, 1, 31);
        if (IsLowOnSpace(space)) {
            bar.setColorAt(0.0, QColor(216, 94, 82));
            bar.setColorAt(0.5, QColor(198, 76, 73));
            bar.setColorAt(1.0, QColor(175, 62, 54));
        } else {
            bar.setColorAt(0.0, QColor(104, 206, 82));
            bar.setColorAt(0.5, QColor(86, 188, 73));
            bar.setColorAt(1.0, QColor(72, 165, 54));
        }
        painter.setBrush(bar);
        painter.setPen(Qt::NoPen);
        painter.drawRoundedRect(QRect(1, 22, int(qBound(Q_INT64_C(0), width, Q_INT64_C(30))), 10), 4, 4,
                                Qt::AbsoluteSize);
    }

    painter.setBrush(QBrush());
    painter.setPen(QPen(QColor(Qt::black), 0));
    painter.drawRoundedRect(QRect(1, 22, 30, 9), 4, 4, Qt::AbsoluteSize);
    painter.end();
    return QIcon(canvas);
}
