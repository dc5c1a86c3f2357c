#pragma once

#include <QObject>

#include <chrono>

class QTimer;

// What paces the drive refresh: once started, ticked() every interval. The
// program's runs a timer; a test owns one of its own and ticks when it says,
// so no tick of a real timer can come while it waits.
class RefreshClock : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    virtual void start(std::chrono::milliseconds interval);
    bool isStarted() const { return m_started; }

Q_SIGNALS:
    void ticked();

private:
    QTimer *m_timer = nullptr;
    bool m_started = false;

protected:
    void markStarted() { m_started = true; }
};
