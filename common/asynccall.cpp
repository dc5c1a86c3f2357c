#include "asynccall.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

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
    std::vector<std::pair<quint64, QVariant>> results;
    // Set to null, under the lock, before the caller's side is destroyed.
    QObject *inbox = nullptr;
    bool posted = false;
    bool quit = false;
    int maxThreads = 1;
    int threads = 0;
    int waiting = 0;

    static void loop(const std::shared_ptr<Shared> &self)
    {
        std::unique_lock<std::mutex> lock(self->mutex);
        for (;;) {
            ++self->waiting;
            self->wake.wait(lock, [&] { return self->quit || !self->jobs.empty(); });
            --self->waiting;
            if (self->quit)
                return;
            Job job = std::move(self->jobs.front());
            self->jobs.pop_front();
            lock.unlock();
            QVariant result = job.work();
            job.work = nullptr; // its captures go before the result is handed over
            lock.lock();
            if (self->quit || !self->inbox)
                return;
            self->results.emplace_back(job.id, std::move(result));
            if (!self->posted) {
                self->posted = true;
                QCoreApplication::postEvent(self->inbox, new QEvent(QEvent::User));
            }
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

AsyncCaller::AsyncCaller(int maxThreads) : m_shared(std::make_shared<Shared>()), m_inbox(new Inbox(*this))
{
    m_shared->maxThreads = qMax(1, maxThreads);
    m_shared->inbox = m_inbox;
}

AsyncCaller::~AsyncCaller()
{
    std::deque<Shared::Job> dropped;
    {
        const std::lock_guard<std::mutex> lock(m_shared->mutex);
        m_shared->quit = true;
        m_shared->inbox = nullptr;
        dropped.swap(m_shared->jobs);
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

bool AsyncCaller::ask(const QString &key, Work work, Done done)
{
    if (m_busy.contains(key))
        return false;
    const quint64 id = ++m_lastId;
    {
        const std::lock_guard<std::mutex> lock(m_shared->mutex);
        m_shared->jobs.push_back({id, std::move(work)});
        if (qsizetype(m_shared->jobs.size()) > m_shared->waiting && m_shared->threads < m_shared->maxThreads) {
            try {
                std::thread(&Shared::loop, m_shared).detach();
                ++m_shared->threads;
            } catch (const std::system_error &) {
                // Out of threads: the call waits for a worker that has one.
            }
        }
    }
    m_shared->wake.notify_one();
    m_busy.insert(key, id);
    m_pending.insert(id, {key, std::move(done)});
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
