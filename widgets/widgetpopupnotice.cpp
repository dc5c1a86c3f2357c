#include "widgetpopupnotice.h"

#include "ui_widgetpopupnotice.h"

#include <QIcon>
#include <QLineF>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>

namespace {

// The platform's own warning icon, taken from a message box that is never shown.
QPixmap WarningPixmap()
{
    const QMessageBox box(QMessageBox::Warning, QString(), QString(), QMessageBox::NoButton, nullptr,
                          Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
    return box.iconPixmap().scaled(32, 32, Qt::IgnoreAspectRatio, Qt::FastTransformation);
}

// A white ring with a cross on black, drawn so that it looks the same under
// every style.
QIcon CloseIcon()
{
    QPixmap pixmap(24, 24);
    pixmap.fill(Qt::black);
    {
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(QBrush(Qt::white, Qt::SolidPattern), 2.0, Qt::SolidLine, Qt::SquareCap,
                            Qt::BevelJoin));
        painter.drawEllipse(QRectF(2, 2, 20, 20));
        const QLineF down(9, 9, 15, 15);
        const QLineF up(9, 15, 15, 9);
        painter.drawLines(&down, 1);
        painter.drawLines(&up, 1);
    }
    return QIcon(pixmap);
}

} // namespace

WidgetPopupNotice::WidgetPopupNotice(QWidget *parent)
    : QWidget(parent)
    , ui(std::make_unique<Ui::WidgetPopupNotice>())
{
    ui->setupUi(this);
    setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    ui->labelIcon->setPixmap(WarningPixmap());
    ui->toolButtonClose->setIcon(CloseIcon());
}

WidgetPopupNotice::~WidgetPopupNotice() = default;

void WidgetPopupNotice::SetMessage(const QString &text)
{
    ui->labelMessage->setText(text);
}
