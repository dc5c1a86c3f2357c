#include "statusnotifieritem_linux_p.h"

#include "statusnotifieritemadaptor.h"

#include <QCoreApplication>
#include <QImage>
#include <QtEndian>

StatusNotifierItem::StatusNotifierItem(const QString &menuPath, QObject *parent)
    : QObject(parent), m_menuPath(menuPath)
{
    registerTrayDBusTypes();
    new StatusNotifierItemAdaptor(this);
}

void StatusNotifierItem::setIcon(const QIcon &icon)
{
    m_icon = icon;
    emit NewIcon();
    // A host that shows the attention icon shows the same tray image.
    emit NewAttentionIcon();
}

void StatusNotifierItem::setToolTip(const QString &text)
{
    m_toolTip = text;
    emit NewToolTip();
}

void StatusNotifierItem::setActive(bool active)
{
    if (m_active == active)
        return;
    m_active = active;
    emit NewStatus(status());
}

void StatusNotifierItem::setAttention(const QString &notice)
{
    if (m_attention == notice)
        return;
    const QString before = status();
    m_attention = notice;
    emit NewToolTip();
    if (status() != before)
        emit NewStatus(status());
}

QString StatusNotifierItem::status() const
{
    if (!m_active)
        return QStringLiteral("Passive");
    return m_attention.isEmpty() ? QStringLiteral("Active") : QStringLiteral("NeedsAttention");
}

QString StatusNotifierItem::id() const
{
    return QCoreApplication::applicationName();
}

// Every size the icon is drawn at, so a host picks the one that fits its panel.
SniPixmapList StatusNotifierItem::iconPixmap() const
{
    SniPixmapList pixmaps;
    if (m_icon.isNull())
        return pixmaps;
    QList<QSize> sizes = m_icon.availableSizes();
    if (sizes.isEmpty())
        sizes = {QSize(16, 16), QSize(22, 22), QSize(24, 24), QSize(32, 32), QSize(48, 48), QSize(64, 64)};
    for (const QSize &size : std::as_const(sizes)) {
        // The size itself, not scaled for the screen: the host scales.
        const QImage image = m_icon.pixmap(size, 1.0).toImage().convertToFormat(QImage::Format_ARGB32);
        if (image.isNull())
            continue;
        SniPixmap pixmap;
        pixmap.width = image.width();
        pixmap.height = image.height();
        pixmap.data.resize(qsizetype(image.width()) * image.height() * 4);
        auto *out = reinterpret_cast<quint32 *>(pixmap.data.data());
        for (int y = 0; y < image.height(); ++y) {
            const auto *line = reinterpret_cast<const quint32 *>(image.constScanLine(y));
            for (int x = 0; x < image.width(); ++x)
                *out++ = qToBigEndian<quint32>(line[x]);
        }
        pixmaps << pixmap;
    }
    return pixmaps;
}

void StatusNotifierItem::Activate(int x, int y)
{
    activate(QSystemTrayIcon::Trigger, QPoint(x, y));
}

void StatusNotifierItem::SecondaryActivate(int x, int y)
{
    activate(QSystemTrayIcon::MiddleClick, QPoint(x, y));
}

void StatusNotifierItem::ContextMenu(int x, int y)
{
    activate(QSystemTrayIcon::Context, QPoint(x, y));
}

void StatusNotifierItem::Scroll(int, const QString &)
{
}

void StatusNotifierItem::ProvideXdgActivationToken(const QString &)
{
}

void StatusNotifierItem::activate(QSystemTrayIcon::ActivationReason reason, QPoint at)
{
    // After the answer, from the event loop: what it starts may take a while.
    QMetaObject::invokeMethod(this, [this, reason, at] { emit activated(reason, at); }, Qt::QueuedConnection);
}
