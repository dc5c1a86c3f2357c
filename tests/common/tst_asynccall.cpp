#include "common/asynccall.h"

#include <QElapsedTimer>
#include <QSemaphore>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <memory>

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
} // namespace

class TestAsyncCall : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void answerOnTheAskingThread();
    void keyNotAskedAgainWhileOut();
    void threadsCapped_data();
    void threadsCapped();
    void destructionDoesNotWait();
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

QTEST_GUILESS_MAIN(TestAsyncCall)

#include "tst_asynccall.moc"
