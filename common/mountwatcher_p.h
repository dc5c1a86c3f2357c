#pragma once

#include <QTimer>

#include <functional>

// Turns a run of change notices into few calls: fire() comes QuietMs after
// the last notice of a burst, and at most MostMs after its first, so a stream
// that never pauses still gets through.
class MountWatcherBatch
{
public:
    static constexpr int QuietMs = 100;
    static constexpr int MostMs = 300;

    explicit MountWatcherBatch(std::function<void()> fire);
    MountWatcherBatch(const MountWatcherBatch &) = delete;
    MountWatcherBatch &operator=(const MountWatcherBatch &) = delete;

    void note();

private:
    void flush();

    std::function<void()> m_fire;
    QTimer m_quiet;
    QTimer m_most;
};
