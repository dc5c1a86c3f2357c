#include "boundedcall.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

struct BoundedCaller::Worker
{
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable done;
    std::function<void()> task;
    bool busy = false;
    bool quit = false;

    // The thread owns a reference, so a worker outlives its caller while a
    // call is stuck in it.
    static void loop(const std::shared_ptr<Worker> &self)
    {
        std::unique_lock<std::mutex> lock(self->mutex);
        for (;;) {
            self->wake.wait(lock, [&] { return self->task || self->quit; });
            if (!self->task)
                return;
            std::function<void()> task = std::move(self->task);
            self->task = nullptr;
            lock.unlock();
            task();
            task = nullptr; // its captures go before the caller hears of the end
            lock.lock();
            self->busy = false;
            self->done.notify_all();
        }
    }

    bool isBusy()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return busy;
    }

    void stop()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            quit = true;
        }
        wake.notify_all();
    }
};

BoundedCaller::BoundedCaller(std::chrono::milliseconds bound) : m_bound(bound) {}

BoundedCaller::~BoundedCaller()
{
    // Idle workers end now, stuck ones once their call returns.
    for (const auto &worker : m_idle)
        worker->stop();
    for (const auto &worker : std::as_const(m_stuck))
        worker->stop();
}

void BoundedCaller::collectFinished()
{
    for (auto it = m_stuck.begin(); it != m_stuck.end();) {
        if ((*it)->isBusy()) {
            ++it;
            continue;
        }
        m_idle.push_back(*it);
        it = m_stuck.erase(it);
    }
    // One worker serves calls made one after another; a few spare ones
    // cover those freed by calls that came back late.
    while (m_idle.size() > 2) {
        m_idle.back()->stop();
        m_idle.pop_back();
    }
}

std::shared_ptr<BoundedCaller::Worker> BoundedCaller::idleWorker()
{
    if (!m_idle.empty()) {
        std::shared_ptr<Worker> worker = std::move(m_idle.back());
        m_idle.pop_back();
        return worker;
    }
    auto worker = std::make_shared<Worker>();
    try {
        std::thread(&Worker::loop, worker).detach();
    } catch (const std::system_error &) {
        return nullptr; // out of threads: the call fails like a stuck one
    }
    return worker;
}

bool BoundedCaller::isStuck(const QString &key)
{
    collectFinished();
    return m_stuck.contains(key);
}

bool BoundedCaller::run(const QString &key, std::function<void()> work)
{
    if (isStuck(key))
        return false;
    const std::shared_ptr<Worker> worker = idleWorker();
    if (!worker)
        return false;

    std::unique_lock<std::mutex> lock(worker->mutex);
    worker->task = std::move(work);
    worker->busy = true;
    worker->wake.notify_one();
    if (worker->done.wait_for(lock, m_bound, [&] { return !worker->busy; })) {
        lock.unlock();
        m_idle.push_back(worker);
        return true;
    }
    lock.unlock();
    m_stuck.insert(key, worker);
    return false;
}
