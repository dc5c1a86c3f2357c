#pragma once

#include <QHash>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

// Runs calls that may block for good (a network share whose server stopped
// answering, a disconnected mapped drive) on worker threads, and waits for
// each at most a fixed bound. A call still running after the bound is left
// to finish on its own; until it does, every new call with the same key
// fails at once, so one stuck drive costs the caller one bounded wait.
//
// Not thread-safe itself: one thread (the GUI thread) makes all calls.
// Workers are never joined, so neither destruction nor program exit waits
// for a stuck call.
class BoundedCaller
{
public:
    explicit BoundedCaller(std::chrono::milliseconds bound = std::chrono::milliseconds(500));
    ~BoundedCaller();
    BoundedCaller(const BoundedCaller &) = delete;
    BoundedCaller &operator=(const BoundedCaller &) = delete;

    // True when work ran to its end within the bound. False when it did not,
    // or when an earlier call with the same key is still running (then work
    // does not run at all). work must own everything it touches.
    bool run(const QString &key, std::function<void()> work);

    // True while a call with this key has outlived its bound and not yet returned.
    bool isStuck(const QString &key);

    // Runs fn bounded; its result, or onFailure when it did not return in time.
    template <typename T, typename F>
    T call(const QString &key, F fn, T onFailure)
    {
        // The worker writes through its own reference, so a late result
        // lands in memory nobody reads any more rather than in freed memory.
        auto result = std::make_shared<T>(onFailure);
        if (!run(key, [result, fn] { *result = fn(); }))
            return onFailure;
        return *result;
    }

private:
    struct Worker;
    std::shared_ptr<Worker> idleWorker();
    void collectFinished();

    std::chrono::milliseconds m_bound;
    std::vector<std::shared_ptr<Worker>> m_idle;
    QHash<QString, std::shared_ptr<Worker>> m_stuck;
};
