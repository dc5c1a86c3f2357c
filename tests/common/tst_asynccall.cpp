#include "asynccall.h"

#include <QElapsedTimer>
#include <QSemaphore>
#include <QThread>
#include <QtTest>

#include <QDir>
#include <QFile>

#include <atomic>
#include <memory>

#include <unistd.h>

namespace {
// A call that blocks until released, as one on a share whose server stopped answering.
struct Gate
{
    QSemaphore open;
    std::atomic<int> entered{0};
    std::atomic<int> left{0};
};

AsyncCaller::Work hangingOn(const std::shared_ptr<Gate> &gate, int result)
{
    return [gate, result] {
        ++gate->entered;
        gate->open.acquire();
        ++gate->left;
        return QVariant(result);
    };
}
QByteArray threadName(const QString &task)
{
    QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(task));
    return comm.open(QIODevice::ReadOnly) ? comm.readAll() : QByteArray();
}

// The worker threads of this process: the threads other than the one running
// the test that carry its name, as threads it starts do (QtTest's watchdog
// has a name of its own).
QStringList otherThreads()
{
    const QString self = QString::number(::gettid());
    const QByteArray name = threadName(self);
    QStringList tasks;
    for (const QString &task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (task != self && threadName(task) == name)
            tasks << task;
    }
    return tasks;
}

// How often those threads have gone to sleep: each wake-up of a worker ends
// in one (it waits again), however short its call was.
qint64 otherThreadsSleeps()
{
    qint64 sleeps = 0;
    for (const QString &task : otherThreads()) {
        QFile status(QStringLiteral("/proc/self/task/%1/status").arg(task));
        if (!status.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray &line : status.readAll().split('\n')) {
            if (line.startsWith("voluntary_ctxt_switches:"))
                sleeps += line.mid(line.indexOf(':') + 1).trimmed().toLongLong();
        }
    }
    return sleeps;
}

// Asks one quick call and waits for its answer.
bool askAndWait(AsyncCaller &caller, const QString &key)
{
    bool answered = false;
    if (!caller.ask(key, [] { return QVariant(1); }, [&answered](const QVariant &) { answered = true; }))
        return false;
    return QTest::qWaitFor([&answered] { return answered; });
}

// Grows the pool to threads workers, all idle again at the end.
bool growTo(AsyncCaller &caller, int threads)
{
    auto gate = std::make_shared<Gate>();
    int answered = 0;
    for (int i = 0; i < threads; ++i)
        caller.ask(QStringLiteral("grow %1").arg(i), hangingOn(gate, i), [&answered](const QVariant &) { ++answered; });
    const bool grown = QTest::qWaitFor([&] { return gate->entered.load() == threads; });
    gate->open.release(threads);
    return QTest::qWaitFor([&] { return answered == threads; }) && grown && caller.threadCount() == threads;
}
} // namespace

class TestAsyncCall : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void answerOnTheAskingThread();
    void keyNotAskedAgainWhileOut();
    void threadsCapped_data();
    void threadsCapped();
    void suspectCallsLeaveThreadsFree();
    void cancelDropsQueuedCall();
    void destructionDoesNotWait();
    void sequentialCallsKeepOneThread();
    void queuedCallWakesOneWorker();
    void idleWorkerEnds();
};

void TestAsyncCall::answerOnTheAskingThread()
{
    AsyncCaller caller(4);
    QThread *asker = QThread::currentThread();
    QThread *ranOn = nullptr;
    QThread *answeredOn = nullptr;
    QVariant answer;
    QVERIFY(caller.ask(QStringLiteral("a"), [&ranOn] { ranOn = QThread::currentThread(); return QVariant(42); },
                       [&](const QVariant &value) { answeredOn = QThread::currentThread(); answer = value; }));
    // Nothing is handed back before the event loop runs.
    QVERIFY(!answer.isValid());
    QVERIFY(caller.isBusy(QStringLiteral("a")));
    QTRY_COMPARE(answer, QVariant(42));
    QVERIFY(ranOn && ranOn != asker);
    QCOMPARE(answeredOn, asker);
    QVERIFY(!caller.isBusy(QStringLiteral("a")));
    QCOMPARE(caller.busyCount(), 0);
}

void TestAsyncCall::keyNotAskedAgainWhileOut()
{
    auto gate = std::make_shared<Gate>();
    AsyncCaller caller(4);
    QList<int> answers;
    const auto record = [&answers](const QVariant &value) { answers << value.toInt(); };
    QVERIFY(caller.ask(QStringLiteral("hung"), hangingOn(gate, 1), record));
    QTRY_COMPARE(gate->entered.load(), 1);
    QVERIFY(!caller.ask(QStringLiteral("hung"), [] { return QVariant(2); }, record));
    // Other keys go on meanwhile.
    QVERIFY(caller.ask(QStringLiteral("other"), [] { return QVariant(3); }, record));
    QTRY_COMPARE(answers, QList<int>{3});
    QVERIFY(!caller.ask(QStringLiteral("hung"), [] { return QVariant(2); }, record));

    gate->open.release();
    QTRY_COMPARE(answers, (QList<int>{3, 1}));
    QVERIFY(caller.ask(QStringLiteral("hung"), [] { return QVariant(4); }, record));
    QTRY_COMPARE(answers, (QList<int>{3, 1, 4}));
}

void TestAsyncCall::threadsCapped_data()
{
    QTest::addColumn<int>("maxThreads");
    QTest::addColumn<int>("hungCalls");
    QTest::addRow("one thread, one hung call") << 1 << 1;
    QTest::addRow("three threads, three hung calls") << 3 << 3;
    QTest::addRow("three threads, fifty hung calls") << 3 << 50;
}

// However many calls hang, no more threads start than the cap; calls beyond
// it wait their turn and all answer once the hang ends.
void TestAsyncCall::threadsCapped()
{
    QFETCH(int, maxThreads);
    QFETCH(int, hungCalls);
    auto gate = std::make_shared<Gate>();
    AsyncCaller caller(maxThreads);
    int answered = 0;
    for (int i = 0; i < hungCalls; ++i)
        QVERIFY(caller.ask(QStringLiteral("share %1").arg(i), hangingOn(gate, i), [&](const QVariant &) { ++answered; }));
    QTRY_COMPARE(gate->entered.load(), qMin(maxThreads, hungCalls));
    QTest::qWait(100);
    QCOMPARE(gate->entered.load(), qMin(maxThreads, hungCalls));
    QCOMPARE(caller.threadCount(), qMin(maxThreads, hungCalls));
    QCOMPARE(caller.busyCount(), hungCalls);

    gate->open.release(hungCalls);
    QTRY_COMPARE(answered, hungCalls);
    QCOMPARE(caller.threadCount(), qMin(maxThreads, hungCalls));
    QCOMPARE(caller.busyCount(), 0);
}

// Calls of keys that have been slow, however many hang, never take the
// last threads: other calls answer at once, and the suspect ones all run
// once the hang ends.
void TestAsyncCall::suspectCallsLeaveThreadsFree()
{
    auto gate = std::make_shared<Gate>();
    AsyncCaller caller(6, 2);
    int suspectAnswers = 0;
    for (int i = 0; i < 10; ++i) {
        QVERIFY(caller.ask(QStringLiteral("slow %1").arg(i), hangingOn(gate, i),
                           [&](const QVariant &) { ++suspectAnswers; }, true));
    }
    QTRY_COMPARE(gate->entered.load(), 4);
    QList<int> answers;
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 2; ++i) {
            QVERIFY(caller.ask(QStringLiteral("fresh %1").arg(i), [i] { return QVariant(i); },
                               [&](const QVariant &value) { answers << value.toInt(); }));
        }
        QTRY_COMPARE(answers.size(), 2 * (round + 1));
    }
    QCOMPARE(gate->entered.load(), 4);
    QVERIFY(caller.threadCount() <= 6);

    // Fresh calls that hang count too: with them, no suspect call starts.
    auto freshGate = std::make_shared<Gate>();
    QVERIFY(caller.ask(QStringLiteral("fresh hung"), hangingOn(freshGate, 0), [](const QVariant &) {}));
    QTRY_COMPARE(freshGate->entered.load(), 1);
    gate->open.release(1);
    QTRY_COMPARE(suspectAnswers, 1);
    QTest::qWait(100);
    QCOMPARE(gate->entered.load(), 4);

    gate->open.release(9);
    freshGate->open.release();
    QTRY_COMPARE(suspectAnswers, 10);
    QCOMPARE(gate->entered.load(), 10);
    QVERIFY(caller.threadCount() <= 6);
    QTRY_COMPARE(caller.busyCount(), 0);
}

// A call that has not started can be taken back: it never runs and its
// answer never comes; one that runs cannot.
void TestAsyncCall::cancelDropsQueuedCall()
{
    auto gate = std::make_shared<Gate>();
    AsyncCaller caller(1);
    QList<int> answers;
    const auto record = [&answers](const QVariant &value) { answers << value.toInt(); };
    QVERIFY(caller.ask(QStringLiteral("running"), hangingOn(gate, 1), record));
    QTRY_COMPARE(gate->entered.load(), 1);
    QVERIFY(caller.ask(QStringLiteral("queued"), hangingOn(gate, 2), record));
    QVERIFY(caller.ask(QStringLiteral("kept"), [] { return QVariant(3); }, record));
    QVERIFY(!caller.cancel(QStringLiteral("running")));
    QVERIFY(caller.cancel(QStringLiteral("queued")));
    QVERIFY(!caller.cancel(QStringLiteral("queued")));
    QVERIFY(!caller.isBusy(QStringLiteral("queued")));
    QCOMPARE(caller.busyCount(), 2);

    gate->open.release(2);
    QTRY_COMPARE(answers, (QList<int>{1, 3}));
    QTest::qWait(100);
    QCOMPARE(gate->entered.load(), 1);
    QCOMPARE(answers, (QList<int>{1, 3}));
}

// The caller goes while a call hangs: it does not wait, and the call that
// returns later hands its result to nobody.
void TestAsyncCall::destructionDoesNotWait()
{
    auto gate = std::make_shared<Gate>();
    bool answered = false;
    {
        AsyncCaller caller(2);
        QVERIFY(caller.ask(QStringLiteral("hung"), hangingOn(gate, 1), [&](const QVariant &) { answered = true; }));
        QVERIFY(caller.ask(QStringLiteral("queued 1"), hangingOn(gate, 2), [&](const QVariant &) { answered = true; }));
        QVERIFY(caller.ask(QStringLiteral("queued 2"), hangingOn(gate, 3), [&](const QVariant &) { answered = true; }));
        QTRY_COMPARE(gate->entered.load(), 2);
    }
    gate->open.release(3);
    QTRY_COMPARE(gate->left.load(), 2);
    QTest::qWait(200);
    // The queued call never ran, and nothing was handed back.
    QCOMPARE(gate->entered.load(), 2);
    QVERIFY(!answered);
}

// Calls that come one after another never find all workers busy: the pool
// keeps the one thread it started.
void TestAsyncCall::sequentialCallsKeepOneThread()
{
    AsyncCaller caller(16);
    for (int i = 0; i < 50; ++i)
        QVERIFY(askAndWait(caller, QStringLiteral("drive %1").arg(i % 5)));
    QCOMPARE(caller.threadCount(), 1);
}

// With eight workers asleep, a call wakes one of them, not all eight; the
// pool does not grow for calls that idle workers take.
void TestAsyncCall::queuedCallWakesOneWorker()
{
    constexpr int Workers = 8, Calls = 40;
    AsyncCaller caller(16);
    // The workers of earlier tests' pools gone first.
    QTRY_COMPARE(otherThreads().size(), 0);
    QVERIFY(growTo(caller, Workers));
    QCOMPARE(otherThreads().size(), Workers);
    // Every worker asleep before counting.
    QTest::qWait(50);
    const qint64 before = otherThreadsSleeps();
    for (int i = 0; i < Calls; ++i)
        QVERIFY(askAndWait(caller, QStringLiteral("drive %1").arg(i)));
    const qint64 sleeps = otherThreadsSleeps() - before;
    // One sleep per call, with room for a worker that met the lock taken;
    // waking every worker would make it Workers per call.
    QVERIFY2(sleeps <= 3 * Calls, qPrintable(QStringLiteral("%1 sleeps for %2 calls").arg(sleeps).arg(Calls)));
    QCOMPARE(caller.threadCount(), Workers);
}

// A worker with nothing to do for the expiry time ends (its thread is
// gone); the next call starts one again.
void TestAsyncCall::idleWorkerEnds()
{
    AsyncCaller caller(8);
    QCOMPARE(caller.expiryTimeout(), AsyncCaller::DefaultExpiryTimeout);
    caller.setExpiryTimeout(200);
    QTRY_COMPARE(otherThreads().size(), 0);
    QVERIFY(growTo(caller, 3));
    QCOMPARE(otherThreads().size(), 3);
    QTRY_COMPARE(caller.threadCount(), 0);
    QTRY_COMPARE(otherThreads().size(), 0);

    QVERIFY(askAndWait(caller, QStringLiteral("again")));
    QCOMPARE(caller.threadCount(), 1);
    // A pool told never to shrink keeps it.
    caller.setExpiryTimeout(-1);
    QVERIFY(askAndWait(caller, QStringLiteral("kept")));
    QTest::qWait(400);
    QCOMPARE(caller.threadCount(), 1);
}

QTEST_GUILESS_MAIN(TestAsyncCall)

#include "tst_asynccall.moc"
