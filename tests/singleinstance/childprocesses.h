#pragma once

#include <QProcess>
#include <QtTest>

#include <map>
#include <memory>
#include <signal.h>
#include <vector>

// The processes a test starts: killed and reaped however the test ends,
// together with any process they left behind that the test adopted.
class Children
{
public:
    Children() = default;
    Children(const Children &) = delete;
    Children &operator=(const Children &) = delete;
    ~Children()
    {
        for (const auto &process : m_processes) {
            if (process->state() != QProcess::NotRunning) {
                process->kill(); // SIGKILL also ends a stopped process
                process->waitForFinished(5000);
            }
        }
        for (const qint64 pid : m_adopted)
            ::kill(pid_t(pid), SIGKILL);
    }

    QProcess *start(const QString &program, const QStringList &args, bool captureErrors = false)
    {
        auto process = std::make_unique<QProcess>();
        if (!captureErrors) {
            // Kept, not only forwarded: a failed check names why the program
            // ended (a sanitizer's report is on its stderr).
            QProcess *raw = process.get();
            QObject::connect(raw, &QProcess::readyReadStandardError, raw, [this, raw] {
                const QByteArray chunk = raw->readAllStandardError();
                m_errors[raw] += chunk;
                fwrite(chunk.constData(), 1, size_t(chunk.size()), stderr);
            });
        }
        process->start(program, args);
        m_processes.push_back(std::move(process));
        return m_processes.back().get();
    }

    // The program run as another user (nobody): a stranger on the same machine.
    QProcess *startAsNobody(const QString &program, const QStringList &args)
    {
        return start(QStringLiteral("setpriv"),
                     QStringList{QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                                 QStringLiteral("--clear-groups"), program}
                             + args);
    }

    // Exit code; -1 when the process did not end in time (it is killed then),
    // -2 when it crashed or was killed, -3 when it never started.
    static int finish(QProcess *process, int timeout = 30000)
    {
        if (process->state() == QProcess::Starting)
            process->waitForStarted(timeout);
        if (process->error() == QProcess::FailedToStart)
            return -3;
        // waitForFinished() is false for a process that has already ended.
        if (process->state() != QProcess::NotRunning && !process->waitForFinished(timeout)) {
            process->kill();
            process->waitForFinished(5000);
            return -1;
        }
        return process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -2;
    }

    bool waitForLine(QProcess *process, const QByteArray &line, int timeout = 15000)
    {
        QByteArray &out = m_output[process];
        const auto seen = [&] {
            out += process->readAllStandardOutput();
            return out.split('\n').contains(line);
        };
        if (!QTest::qWaitFor([&] { return seen() || process->state() == QProcess::NotRunning; }, timeout))
            return false;
        return seen();
    }

    QByteArray output(QProcess *process)
    {
        return m_output[process] += process->readAllStandardOutput();
    }

    // What a failed check says about a child: running or how it ended, and
    // what it wrote on stderr.
    QString describe(QProcess *process)
    {
        QString state;
        if (process->state() == QProcess::Starting)
            state = QStringLiteral("still starting");
        else if (process->state() == QProcess::Running)
            state = QStringLiteral("pid %1 still running").arg(process->processId());
        else if (process->error() == QProcess::FailedToStart)
            state = QStringLiteral("failed to start");
        else if (process->exitStatus() == QProcess::CrashExit)
            state = QStringLiteral("crashed (signal %1)").arg(process->exitCode());
        else
            state = QStringLiteral("exited with %1").arg(process->exitCode());
        QByteArray &errors = m_errors[process];
        errors += process->readAllStandardError();
        return state + QStringLiteral("; stderr:\n") + QString::fromLocal8Bit(errors);
    }

    void adopt(qint64 pid) { m_adopted.push_back(pid); }

private:
    std::map<QProcess *, QByteArray> m_errors; // outlives the processes that write to it
    std::vector<std::unique_ptr<QProcess>> m_processes;
    std::map<QProcess *, QByteArray> m_output;
    std::vector<qint64> m_adopted;
};
