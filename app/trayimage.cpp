#include "trayimage.h"

#include "pngpixmap.h"
#include "windowpixels.h"

#include <QFileInfo>
#include <QHash>
#include <QIconEngine>
#include <QPainter>
#include <QWidget>
#include <QWindow>

#include <cmath>

namespace {

// The tray image as Qt's embedded icon paints it: into its whole window,
// whose size the tray chose. Qt would scale the art nearest in size to a
// rect of device-independent pixels and land it on half pixels at a
// fractional scale; this draws the largest art that fits the window's real
// pixels, pixel for pixel, centred on whole pixels. Pixmaps (menus, the
// StatusNotifierItem, Windows) come from the art as QIcon picks them.
class TrayImageEngine : public QIconEngine
{
public:
    explicit TrayImageEngine(const QIcon &art) : m_art(art) {}

    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State state) override
    {
        const QTransform toDevice = painter->deviceTransform();
        if (toDevice.type() > QTransform::TxScale) {
            m_art.paint(painter, rect, Qt::AlignCenter, mode, state);
            return;
        }
        // The pixels to fill: whole ones inside the rect, or the window's
        // own where the rect is the whole window.
        const QRectF mapped = toDevice.mapRect(QRectF(rect));
        QRect pixels(QPoint(int(std::ceil(mapped.left() - 0.01)), int(std::ceil(mapped.top() - 0.01))),
                     QPoint(int(std::floor(mapped.right() + 0.01)) - 1, int(std::floor(mapped.bottom() + 0.01)) - 1));
        const auto *widget = dynamic_cast<const QWidget *>(painter->device());
        if (widget && widget->isWindow() && rect == widget->rect()) {
            const QSize windowPixels = WindowPixelSize(widget->windowHandle());
            if (windowPixels.isValid())
                pixels.setSize(windowPixels);
        }
        int side = 0;
        for (const QSize &size : m_art.availableSizes(mode, state)) {
            if (size.width() == size.height() && size.width() <= qMin(pixels.width(), pixels.height()))
                side = qMax(side, size.width());
        }
        if (side == 0) {
            m_art.paint(painter, rect, Qt::AlignCenter, mode, state);
            return;
        }
        QPixmap art = m_art.pixmap(QSize(side, side), 1.0, mode, state);
        art.setDevicePixelRatio(1.0);
        const QPoint at = pixels.topLeft() + QPoint((pixels.width() - side) / 2, (pixels.height() - side) / 2);

        painter->save();
        // World coordinates in device pixels: the art is copied, not resampled.
        const qreal ratio = painter->device()->devicePixelRatio();
        painter->setWorldTransform(QTransform::fromScale(1 / ratio, 1 / ratio));
        const QPointF origin = painter->deviceTransform().map(QPointF(0, 0));
        painter->drawPixmap(at - origin.toPoint(), art);
        painter->restore();
    }

    // Any rect is filled: it is painted whole, the art centred in it.
    QSize actualSize(const QSize &size, QIcon::Mode, QIcon::State) override { return size; }

    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        return m_art.pixmap(size, 1.0, mode, state);
    }

    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override
    {
        return m_art.availableSizes(mode, state);
    }

    QString key() const override { return QStringLiteral("TrayImageEngine"); }
    QIconEngine *clone() const override { return new TrayImageEngine(m_art); }

private:
    QIcon m_art;
};

} // namespace

QList<int> TrayImageSizes()
{
    return {20, 22, 24, 28, 32, 33, 40, 44, 48, 64};
}

QIcon TrayImage(const QString &resource16)
{
    // One icon per image, so that setting the same image again is seen as such.
    static QHash<QString, QIcon> made;
    if (const auto found = made.constFind(resource16); found != made.cend())
        return *found;
    QIcon art;
    art.addPixmap(PngPixmap(resource16));
    // "app16.png" -> "app%1.png", "app16_warning.png" -> "app%1_warning.png"
    const QString variant = QFileInfo(resource16).fileName().mid(int(qstrlen("app16")));
    for (const int size : TrayImageSizes())
        art.addPixmap(PngPixmap(QStringLiteral(":/tray/app%1%2").arg(size).arg(variant)));
    return made[resource16] = QIcon(new TrayImageEngine(art));
}
