#include "sessionend.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>

#include <windows.h>

namespace {
QPointer<SessionEnd> current;

// A console's close, logoff or shutdown comes on a thread of its own; the GUI
// thread is told, and the process is given a moment to end by itself.
BOOL WINAPI onConsoleEvent(DWORD event)
{
    if (!current)
        return FALSE;
    QMetaObject::invokeMethod(current.data(), &SessionEnd::ended, Qt::QueuedConnection);
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
        ::Sleep(5000); // returning lets the system end the process at once
    return TRUE;
}
} // namespace

struct SessionEnd::Private : QAbstractNativeEventFilter
{
    explicit Private(SessionEnd *owner) : owner(owner) {}

    bool nativeEventFilter(const QByteArray &type, void *message, qintptr *) override
    {
        const MSG *msg = static_cast<const MSG *>(message);
        // Once every program has answered WM_ENDSESSION the session may end
        // any time: the instance goes while handling it.
        if (type == "windows_generic_MSG" && msg->message == WM_ENDSESSION && msg->wParam)
            emit owner->ended();
        return false;
    }

    SessionEnd *owner;
};

SessionEnd::SessionEnd(QObject *parent) : QObject(parent), d(std::make_unique<Private>(this))
{
    current = this;
    QCoreApplication::instance()->installNativeEventFilter(d.get());
    ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

SessionEnd::~SessionEnd()
{
    ::SetConsoleCtrlHandler(onConsoleEvent, FALSE);
    if (QCoreApplication::instance())
        QCoreApplication::instance()->removeNativeEventFilter(d.get());
    current = nullptr;
}
