#pragma once

#include <QHash>
#include <QString>
#include <QVariant>

#include <functional>
#include <memory>

// Runs calls that may block for long or for good (a slow network share, one
// whose server stopped answering, a disconnected mapped drive) on worker
// threads, and hands each result back on the thread that asked, through its
// event loop. The asking thread never waits.
//
// One thread (the GUI thread) asks and receives. At most one call per key is
// queued or running at a time, so the queue never holds more calls than
// there are keys. At most maxThreads threads ever run, however many calls are
// stuck. A call asked as suspect (its drive has been slow before) starts
// only while fewer than maxThreads - keptFree calls of any kind run, so
// suspect calls, and the calls that have hung meanwhile, never hold the last
// keptFree threads: calls of other keys always find one while fewer than
// maxThreads - keptFree calls are stuck. Neither destruction nor program
// exit waits for a call: the workers are never joined, and a call that
// returns after its caller is gone finds only memory the workers themselves
// keep alive.
//
// A queued call wakes one sleeping worker, and a thread starts only for a
// call that no worker, awake or already woken, is going to take. A worker
// that has had nothing to do for expiryTimeout() ends, so a burst of calls
// does not keep its threads for the rest of the run.
class AsyncCaller
{
public:
    using Work = std::function<QVariant()>;
    using Done = std::function<void(const QVariant &)>;

    // As QThreadPool's: an idle worker ends after 30 s.
    static constexpr int DefaultExpiryTimeout = 30000;

    explicit AsyncCaller(int maxThreads, int keptFree = 0);
    ~AsyncCaller();
    AsyncCaller(const AsyncCaller &) = delete;
    AsyncCaller &operator=(const AsyncCaller &) = delete;

    // Queues work; done later gets its result on this thread. False, and
    // nothing queued, while a call with the same key is queued or running.
    // work must own everything it touches.
    bool ask(const QString &key, Work work, Done done, bool suspect = false);
    // Drops the call with this key if it has not started; its done never
    // comes. False when there is none or it runs already.
    bool cancel(const QString &key);

    // True while a call with this key is queued or running.
    bool isBusy(const QString &key) const { return m_busy.contains(key); }
    // Calls queued or running.
    int busyCount() const { return int(m_busy.size()); }
    // Worker threads alive now, idle ones included; never more than maxThreads.
    int threadCount() const;

    // How long, in milliseconds, a worker waits for a call before it ends;
    // negative: it never ends. Takes effect from each worker's next wait.
    int expiryTimeout() const;
    void setExpiryTimeout(int msecs);

private:
    struct Shared;
    class Inbox;
    void deliver();

    std::shared_ptr<Shared> m_shared;
    Inbox *m_inbox = nullptr;
    quint64 m_lastId = 0;
    QHash<QString, quint64> m_busy;
    QHash<quint64, std::pair<QString, Done>> m_pending;
};
