#include "usagegauge.h"

#include <QIconEngine>
#include <QLinearGradient>
#include <QPainter>

#include <limits>

namespace {

constexpr int GaugeSide = 32;

// The drive icon on a square canvas side pixels wide; a theme without a
// drive icon of that size gives a smaller one, centred.
QPixmap GaugeCanvas(const QIcon &driveIcon, int side)
{
    const QSize size(side, side);
    // In device pixels: the canvas is as many pixels as the gauge is drawn on.
    QPixmap pixmap = driveIcon.pixmap(size, 1.0, QIcon::Normal, QIcon::Off);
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

// The gauge of the drive's usage across the canvas's lower part: green, or
// red for a low drive; no bar for total 0. Drawn for 32 x 32; a canvas of
// another size gets the same drawing at its own size, painted there rather
// than scaled from 32 px.
void PaintGauge(QPixmap &canvas, const SpaceInfo &space)
{
    QPainter painter(&canvas);
    painter.setRenderHint(QPainter::Antialiasing);
    // The geometry below is in pixels of the 32 px canvas.
    const int side = qMin(canvas.width(), canvas.height());
    if (side != GaugeSide)
        painter.scale(qreal(side) / GaugeSide, qreal(side) / GaugeSide);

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
}

// Draws the drive icon and its gauge at the device-pixel size asked for;
// each size once, kept in a plain icon that also makes the disabled and
// selected looks from it as for any pixmap.
class GaugeIconEngine : public QIconEngine
{
public:
    GaugeIconEngine(const QIcon &driveIcon, const SpaceInfo &space) : m_driveIcon(driveIcon), m_space(space) {}

    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        const int side = qMin(size.width(), size.height());
        if (side <= 0)
            return {};
        if (!m_drawn.availableSizes().contains(QSize(side, side))) {
            QPixmap canvas = GaugeCanvas(m_driveIcon, side);
            PaintGauge(canvas, m_space);
            m_drawn.addPixmap(canvas);
        }
        return m_drawn.pixmap(QSize(side, side), 1.0, mode, state);
    }

    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State state) override
    {
        const qreal ratio = painter->device() ? painter->device()->devicePixelRatio() : 1.0;
        QPixmap drawn = pixmap(rect.size() * ratio, mode, state);
        drawn.setDevicePixelRatio(ratio);
        QRectF target(QPointF(0, 0), drawn.deviceIndependentSize());
        target.moveCenter(QRectF(rect).center());
        painter->drawPixmap(target.topLeft(), drawn);
    }

    QSize actualSize(const QSize &size, QIcon::Mode, QIcon::State) override
    {
        const int side = qMin(size.width(), size.height());
        return QSize(side, side);
    }

    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override { return {QSize(GaugeSide, GaugeSide)}; }
    QString key() const override { return QStringLiteral("GaugeIconEngine"); }
    QIconEngine *clone() const override { return new GaugeIconEngine(m_driveIcon, m_space); }

private:
    QIcon m_driveIcon;
    SpaceInfo m_space;
    // Each size drawn so far.
    QIcon m_drawn;
};

} // namespace


QIcon UsageIcon(const QIcon &driveIcon, const SpaceInfo &space)
{
    return QIcon(new GaugeIconEngine(driveIcon, space));
}
