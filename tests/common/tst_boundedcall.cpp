// Calls that may never return run on workers with a bound. A call that could
// block the test forever is released only after the code under test has
// returned, so a missing bound shows as a hung test, never as a slow pass.
#include "common/boundedcall.h"

#include <QSemaphore>
#include <QtTest>

#include <atomic>
#include <memory>

using namespace std::chrono_literals;

namespace {
// A gate that a blocked call waits at; opened by the test. Shared, so a call
// that outlives the test's scope still finds it.
struct Gate
{
    QSemaphore entered;
    QSemaphore open;
    void block()
    {
        entered.release();
        open.acquire();
    }
};
} // namespace

class TestBoundedCall : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void quickCallsReturnTheirResult();
    void blockedCallFailsAndKeyStaysStuck();
    void otherKeysGoOnWhileOneIsStuck();
    void destructionDoesNotWaitForAStuckCall();
};

void TestBoundedCall::quickCallsReturnTheirResult()
{
    BoundedCaller caller(5s);
    for (int i = 0; i < 50; ++i)
        QCOMPARE(caller.call(QStringLiteral("/mnt/a/"), [i] { return i * 2; }, -1), i * 2);
    QCOMPARE(caller.call(QStringLiteral("/mnt/a/"), [] { return QStringLiteral("Data"); }, QString()),
             QStringLiteral("Data"));
    QVERIFY(!caller.isStuck(QStringLiteral("/mnt/a/")));
}

void TestBoundedCall::blockedCallFailsAndKeyStaysStuck()
{
    const auto gate = std::make_shared<Gate>();
    const QString key = QStringLiteral("/mnt/hung/");
    BoundedCaller caller(100ms);

    QCOMPARE(caller.call(key, [gate] { gate->block(); return 7; }, -1), -1);
    QVERIFY(gate->entered.tryAcquire(1, 10000));
    QVERIFY(caller.isStuck(key));

    // While the first call hangs, the key gets no new call at all.
    std::atomic<int> ran{0};
    for (int i = 0; i < 3; ++i)
        QCOMPARE(caller.call(key, [&ran] { return ++ran; }, -1), -1);
    QCOMPARE(ran.load(), 0);

    // Once it returns, the key is served again.
    gate->open.release();
    QTRY_VERIFY_WITH_TIMEOUT(!caller.isStuck(key), 10000);
    QCOMPARE(caller.call(key, [] { return 8; }, -1), 8);
}

void TestBoundedCall::otherKeysGoOnWhileOneIsStuck()
{
    const auto gate = std::make_shared<Gate>();
    BoundedCaller caller(100ms);
    QVERIFY(!caller.run(QStringLiteral("/mnt/hung/"), [gate] { gate->block(); }));
    QVERIFY(gate->entered.tryAcquire(1, 10000));

    // A second hung key costs one more worker, not the first one.
    const auto second = std::make_shared<Gate>();
    QVERIFY(!caller.run(QStringLiteral("/mnt/hung2/"), [second] { second->block(); }));
    QVERIFY(second->entered.tryAcquire(1, 10000));

    for (int i = 0; i < 20; ++i)
        QCOMPARE(caller.call(QStringLiteral("/"), [i] { return i; }, -1), i);
    gate->open.release();
    second->open.release();
    QTRY_VERIFY_WITH_TIMEOUT(!caller.isStuck(QStringLiteral("/mnt/hung/")), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(!caller.isStuck(QStringLiteral("/mnt/hung2/")), 10000);
}

void TestBoundedCall::destructionDoesNotWaitForAStuckCall()
{
    const auto gate = std::make_shared<Gate>();
    const auto finished = std::make_shared<std::atomic<bool>>(false);
    {
        BoundedCaller caller(100ms);
        QVERIFY(!caller.run(QStringLiteral("/mnt/hung/"), [gate, finished] {
            gate->block();
            *finished = true;
        }));
        QVERIFY(gate->entered.tryAcquire(1, 10000));
    }
    // Reached with the call still blocked: the caller is gone, its worker not.
    QVERIFY(!finished->load());
    gate->open.release();
    QTRY_VERIFY_WITH_TIMEOUT(finished->load(), 10000);
}

QTEST_APPLESS_MAIN(TestBoundedCall)

#include "tst_boundedcall.moc"
