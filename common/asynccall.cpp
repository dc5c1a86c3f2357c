#include "asynccall.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

// What the workers share with the caller. Each worker holds a reference, so
// it lives on past the caller while a call is stuck.
//
// Every thread is in one of four states, counted under the lock: awake (it
// looks at the queue before it sleeps again: just started, just woken, or
// just done with a call), running a call, woken (told to look, not yet
// awake) or idle (asleep, told nothing). A queued call that may start is
// covered by an awake or woken thread; only what is left wakes an idle
// one, and only what is left then starts a thread.
struct AsyncCaller::Shared
{
    struct Job
    {
        quint64 id;
        Work work;
    };

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Job> jobs;
    std::deque<Job> suspectJobs;
    std::vector<std::pair<quint64, QVariant>> results;
    // Set to null, under the lock, before the caller's side is destroyed.
    QObject *inbox = nullptr;
    bool posted = false;
    bool quit = false;
    int maxThreads = 1;
    int keptFree = 0;
    int expiryMs = DefaultExpiryTimeout;
    int threads = 0;
    int awake = 0;
    int running = 0;
    int woken = 0;
    int idle = 0;

    // Suspect calls that may start now.
    int suspectRoom() const
    {
        return std::clamp(maxThreads - keptFree - running, 0, int(suspectJobs.size()));
    }
    // Calls that may start now and no thread is on its way to.
    int uncovered() const { return int(jobs.size()) + suspectRoom() - awake - woken; }

    bool take(Job &job)
    {
        std::deque<Job> *queue = !jobs.empty() ? &jobs : suspectRoom() > 0 ? &suspectJobs : nullptr;
        if (!queue)
            return false;
        job = std::move(queue->front());
        queue->pop_front();
        return true;
    }

    // Wakes idle threads, then starts new ones, for the calls no thread is on
    // its way to. Called with the lock held; the wake-ups are sent once it
    // is released (notify()), so a woken thread does not run into a lock
    // its waker still holds.
    static int cover(const std::shared_ptr<Shared> &self)
    {
        int wakes = 0;
        while (self->uncovered() > 0 && self->idle > 0) {
            --self->idle;
            ++self->woken;
            ++wakes;
        }
        while (self->uncovered() > 0 && self->threads < self->maxThreads) {
            try {
                std::thread(&Shared::loop, self).detach();
            } catch (const std::system_error &) {
                // Out of threads: the call waits for a worker that has one.
                break;
            }
            ++self->threads;
            ++self->awake;
        }
        // Every sleeper has a call to look for: one broadcast does for all.
        return wakes > 1 && self->idle == 0 ? -1 : wakes;
    }
    void notify(int wakes)
    {
        if (wakes < 0) {
            wake.notify_all();
            return;
        }
        for (int i = 0; i < wakes; ++i)
            wake.notify_one();
    }

    static void loop(const std::shared_ptr<Shared> &self)
    {
        std::unique_lock<std::mutex> lock(self->mutex);
        for (;;) {
            if (self->quit)
                return;
            Job job;
            if (!self->take(job)) {
                if (!self->sleep(lock))
                    return;
                continue;
            }
            --self->awake;
            ++self->running;
            lock.unlock();
            QVariant result = job.work();
            job.work = nullptr; // its captures go before the result is handed over
            lock.lock();
            --self->running;
            ++self->awake;
            if (self->quit || !self->inbox)
                return;
            self->results.emplace_back(job.id, std::move(result));
            // A suspect call may have waited for this thread's place while
            // the thread itself takes a plain one.
            const int wakes = cover(self);
            // The post last: the asking thread, woken by it, then rarely
            // finds the lock still held. (Under the lock, since the inbox
            // is deleted once the caller has let go of it.)
            if (!self->posted) {
                self->posted = true;
                QCoreApplication::postEvent(self->inbox, new QEvent(QEvent::User));
            }
            if (wakes) {
                lock.unlock();
                self->notify(wakes);
                lock.lock();
            }
        }
    }

    // Waits to be woken; false when the thread is to end (its idle time ran
    // out, or the caller went).
    bool sleep(std::unique_lock<std::mutex> &lock)
    {
        --awake;
        ++idle;
        const auto told = [this] { return quit || woken > 0; };
        if (expiryMs < 0)
            wake.wait(lock, told);
        else if (!wake.wait_for(lock, std::chrono::milliseconds(expiryMs), told)) {
            --idle;
            --threads;
            return false;
        }
        if (quit)
            return false;
        // Whoever woke counted this thread out of the idle ones already.
        --woken;
        ++awake;
        return true;
    }
};

class AsyncCaller::Inbox final : public QObject
{
public:
    explicit Inbox(AsyncCaller &caller) : m_caller(caller) {}

protected:
    bool event(QEvent *event) override
    {
        if (event->type() != QEvent::User)
            return QObject::event(event);
        m_caller.deliver();
        return true;
    }

private:
    AsyncCaller &m_caller;
};

AsyncCaller::AsyncCaller(int maxThreads, int keptFree)
    : m_shared(std::make_shared<Shared>()), m_inbox(new Inbox(*this))
{
    m_shared->maxThreads = qMax(1, maxThreads);
    m_shared->keptFree = qBound(0, keptFree, m_shared->maxThreads - 1);
    m_shared->inbox = m_inbox;
}

AsyncCaller::~AsyncCaller()
{
    std::deque<Shared::Job> dropped;
    std::deque<Shared::Job> droppedSuspect;
    {
        const std::lock_guard<std::mutex> lock(m_shared->mutex);
        m_shared->quit = true;
        m_shared->inbox = nullptr;
        dropped.swap(m_shared->jobs);
        droppedSuspect.swap(m_shared->suspectJobs);
    }
    // Every sleeper has something to do now: end.
    m_shared->wake.notify_all();
    // Waiting workers end now, running ones once their call returns.
    delete m_inbox;
}

int AsyncCaller::threadCount() const
{
    const std::lock_guard<std::mutex> lock(m_shared->mutex);
    return m_shared->threads;
}

int AsyncCaller::expiryTimeout() const
{
    const std::lock_guard<std::mutex> lock(m_shared->mutex);
    return m_shared->expiryMs;
}

void AsyncCaller::setExpiryTimeout(int msecs)
{
    const std::lock_guard<std::mutex> lock(m_shared->mutex);
    m_shared->expiryMs = msecs;
}

bool AsyncCaller::ask(const QString &key, Work work, Done done, bool suspect)
{
    if (m_busy.contains(key))
        return false;
    const quint64 id = ++m_lastId;
    int wakes = 0;
    {
        const std::lock_guard<std::mutex> lock(m_shared->mutex);
        (suspect ? m_shared->suspectJobs : m_shared->jobs).push_back({id, std::move(work)});
        wakes = Shared::cover(m_shared);
    }
    m_shared->notify(wakes);
    m_busy.insert(key, id);
    m_pending.insert(id, {key, std::move(done)});
    return true;
}

bool AsyncCaller::cancel(const QString &key)
{
    const auto busy = m_busy.constFind(key);
    if (busy == m_busy.cend())
        return false;
    const quint64 id = *busy;
    Work dropped;
    {
        const std::lock_guard<std::mutex> lock(m_shared->mutex);
        for (std::deque<Shared::Job> *queue : {&m_shared->jobs, &m_shared->suspectJobs}) {
            const auto it = std::find_if(queue->begin(), queue->end(), [id](const Shared::Job &job) { return job.id == id; });
            if (it != queue->end()) {
                dropped = std::move(it->work);
                queue->erase(it);
                break;
            }
        }
    }
    if (!dropped)
        return false;
    m_busy.erase(busy);
    m_pending.remove(id);
    return true;
}

void AsyncCaller::deliver()
{
    std::vector<std::pair<quint64, QVariant>> results;
    {
        const std::lock_guard<std::mutex> lock(m_shared->mutex);
        results.swap(m_shared->results);
        m_shared->posted = false;
    }
    for (auto &[id, value] : results) {
        auto pending = m_pending.take(id);
        m_busy.remove(pending.first);
        if (pending.second)
            pending.second(value);
    }
}
