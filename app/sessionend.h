#pragma once

#include <QObject>

#include <memory>

// Says when the session the instance runs in ends, so that it quits as on a
// "-q": on Linux SIGTERM, SIGHUP or SIGINT (a logout, systemd stopping the
// session, Ctrl+C in a terminal); on Windows the end of the logon session
// (WM_ENDSESSION) or the close of a console it runs in. One at a time.
class SessionEnd : public QObject
{
    Q_OBJECT
public:
    explicit SessionEnd(QObject *parent = nullptr);
    ~SessionEnd() override;

Q_SIGNALS:
    // Delivered on the GUI thread. On Windows the session may end as soon as
    // the handler returns, so whatever must happen happens inside it.
    void ended();

private:
    struct Private;
    std::unique_ptr<Private> d;
};
