#include "asynccall.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

// What the workers share with the caller. Each worker holds a reference, so
// it lives on past the caller while a call is stuck.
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
    int threads = 0;
    // Threads not running a call: waiting, or started and not yet waiting.
    int idle = 0;
    int running = 0;

    // Suspect calls that may start now.
    int suspectRoom() const
    {
        return std::clamp(maxThreads - keptFree - running, 0, int(suspectJobs.size()));
    }
    bool hasWork() const { return !jobs.empty() || suspectRoom() > 0; }

    // Starts threads for the calls that may start and find no idle thread.
    static void startWorkers(const std::shared_ptr<Shared> &self)
    {
        while (int(self->jobs.size()) + self->suspectRoom() > self->idle && self->threads < self->maxThreads) {
            try {
                std::thread(&Shared::loop, self).detach();
            } catch (const std::system_error &) {
                // Out of threads: the call waits for a worker that has one.
                return;
            }
            ++self->threads;
            ++self->idle;
        }
    }

    static void loop(const std::shared_ptr<Shared> &self)
    {
        std::unique_lock<std::mutex> lock(self->mutex);
        for (;;) {
            self->wake.wait(lock, [&] { return self->quit || self->hasWork(); });
            if (self->quit)
                return;
            std::deque<Job> &queue = self->jobs.empty() ? self->suspectJobs : self->jobs;
            Job job = std::move(queue.front());
            queue.pop_front();
            --self->idle;
            ++self->running;
            lock.unlock();
            QVariant result = job.work();
            job.work = nullptr; // its captures go before the result is handed over
            lock.lock();
            --self->running;
            ++self->idle;
            if (self->quit || !self->inbox)
                return;
            self->results.emplace_back(job.id, std::move(result));
            if (!self->posted) {
                self->posted = true;
                QCoreApplication::postEvent(self->inbox, new QEvent(QEvent::User));
            }
            // A suspect call may have waited for this thread's place.
            if (!self->suspectJobs.empty())
                self->wake.notify_all();
        }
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
    m_shared->wake.notify_all();
    // Waiting workers end now, running ones once their call returns.
    delete m_inbox;
}

int AsyncCaller::threadCount() const
{
    const std::lock_guard<std::mutex> lock(m_shared->mutex);
    return m_shared->threads;
}

int AsyncCaller::runningCount() const
{
    const std::lock_guard<std::mutex> lock(m_shared->mutex);
    return m_shared->running;
}

bool AsyncCaller::ask(const QString &key, Work work, Done done, bool suspect)
{
    if (m_busy.contains(key))
        return false;
    const quint64 id = ++m_lastId;
    {
        const std::lock_guard<std::mutex> lock(m_shared->mutex);
        (suspect ? m_shared->suspectJobs : m_shared->jobs).push_back({id, std::move(work)});
        Shared::startWorkers(m_shared);
    }
    m_shared->wake.notify_all();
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
