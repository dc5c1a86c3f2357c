#pragma once

// The balloons of an in-process tray (HelperApp in the test itself): Qt draws
// its own balloon window on an XEmbed tray, a fresh one per message. Tests of
// the real program see the balloon as an X11 window instead
// (HelperProcess::otherWindows()), and a StatusNotifierItem's warning as a
// notification over D-Bus (SniSession::notifications()).

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QList>
#include <QObject>
#include <QString>
#include <QWidget>

class BalloonRecorder : public QObject
{
public:
    struct Balloon
    {
        QString title;
        QString message;
    };
    // Every balloon shown since the recorder was installed as the
    // application's event filter, oldest first.
    QList<Balloon> balloons;

    // The balloons on the screen now.
    static QList<Balloon> visible()
    {
        QList<Balloon> shown;
        const QWidgetList topLevels = QApplication::topLevelWidgets();
        for (QWidget *widget : topLevels) {
            if (isBalloon(widget) && widget->isVisible())
                shown << read(widget);
        }
        return shown;
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Show && isBalloon(watched))
            balloons << read(watched);
        return false;
    }

private:
    static bool isBalloon(const QObject *object)
    {
        return object->isWidgetType() && qstrcmp(object->metaObject()->className(), "QBalloonTip") == 0;
    }
    // The message is the text with line breaks, the title the other one.
    static Balloon read(const QObject *balloonTip)
    {
        Balloon balloon;
        const QList<QLabel *> labels = balloonTip->findChildren<QLabel *>();
        for (const QLabel *label : labels) {
            if (label->text().contains(u'\n'))
                balloon.message = label->text();
            else if (!label->text().isEmpty())
                balloon.title = label->text();
        }
        return balloon;
    }
};
