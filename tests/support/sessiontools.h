#pragma once

// What the headless desktop sessions of the tests (SniSession,
// DesktopSession) share: starting their parts and asking their bus.

#include <QByteArray>
#include <QDBusConnection>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace SessionTools {

// Starts a part of a session. Its chatter goes to logDir/<program>.log (the
// process's object name), shown when it ends early; readOutput: the test
// reads what it prints (an address, a display) instead. A test killed by a
// time-out takes its parts along; ownSession: the part starts a session of its
// own (setsid), so it and what it starts can be ended together. Null when it
// did not start within ms. logName: the log's name when it is not the program's.
std::unique_ptr<QProcess> startPart(const QString &logDir, const QString &program, const QStringList &arguments,
                                    const QProcessEnvironment &environment, bool readOutput, bool ownSession, int ms,
                                    const QString &logName = QString());
// Reads one line a starting process prints (an address, a display number).
QByteArray readLine(QProcess *process, int ms);
// Runs a client of the session (gdbus, dunstctl, import); its output.
QByteArray runClient(const QProcessEnvironment &environment, const QString &program, const QStringList &arguments,
                     int *exitCode, int ms);
// A part's end: how it ended and the end of its log (the process's object name).
QString endOf(const QProcess &process);

const QString WatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString WatcherPath = QStringLiteral("/StatusNotifierWatcher");

bool hostRegistered(const QDBusConnection &bus);
// The items the watcher lists, as it lists them ("name", "name/path" or "name@/path").
QStringList registeredItems(const QDBusConnection &bus);
// The bus name in a watcher's entry.
QString serviceOf(const QString &item);
uint processOf(const QDBusConnection &bus, const QString &service);
// The bus names of the items the watcher lists for one process.
QStringList itemsOf(const QDBusConnection &bus, qint64 pid);
// The bus name of the process's one item, once the watcher lists it; empty
// when none came within ms, the process ended or it registered more than one.
QString waitForItem(const QDBusConnection &bus, QProcess &process, int ms);

} // namespace SessionTools
