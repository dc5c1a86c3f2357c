#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QObject>
#include <QPoint>
#include <QRect>
#include <QString>

#include <optional>

class QSocketNotifier;

// A few questions to sway over its IPC socket ($SWAYSOCK, i3-ipc framing).
namespace SwayIpc {

// Whether one of sway's bars is swaybar with a tray: swaybar draws no menus
// and asks the program to show its own. False where sway does not answer
// within StartBoundMs. Asked before the application object exists (the
// answer picks Qt's platform), so it waits: there is no event loop yet.
bool barNeedsOwnMenu();
// How long that question may take in all, however slowly sway answers.
constexpr int StartBoundMs = 1000;
// The same from what sway says: its bars' configurations (GET_BAR_CONFIG,
// one object each) and the text of its configuration (GET_CONFIG). sway 1.7
// reports no bar's swaybar_command, so that is read from the text. A bar
// run by another program that draws the exported menu itself (waybar) does
// not count.
bool barNeedsOwnMenu(const QJsonArray &bars, const QString &configText);

// The output at a point, in sway's layout coordinates (XWayland's too), and
// the part of it its bars leave free: the rect of the workspace it shows.
struct Area {
    QRect output;
    QRect free;
};
// The same from what sway says: GET_OUTPUTS and GET_WORKSPACES.
std::optional<Area> areaAt(QPoint at, const QJsonArray &outputs, const QJsonArray &workspaces);

} // namespace SwayIpc

// The area at a point, asked of sway without waiting: the socket is
// non-blocking and read as it becomes readable, so the GUI thread goes on
// handling events while sway thinks. One question at a time.
class SwayAreaQuestion final : public QObject
{
    Q_OBJECT
public:
    explicit SwayAreaQuestion(QObject *parent = nullptr);
    ~SwayAreaQuestion() override;

    // Sends the question; answered() follows unless cancel() comes first.
    // False, with no signal, when sway's socket is not there to take it. A
    // question still out is dropped for the new one.
    bool ask(QPoint at);
    bool isAsking() const { return m_fd >= 0; }
    // Drops the question out, if any: no answered() for it.
    void cancel();

Q_SIGNALS:
    // No area when sway broke off or knows no output at the point.
    void answered(const std::optional<SwayIpc::Area> &area);

private:
    void readable();
    void writable();
    void finish(const std::optional<SwayIpc::Area> &area);

    int m_fd = -1;
    QSocketNotifier *m_reading = nullptr;
    QSocketNotifier *m_writing = nullptr;
    QPoint m_at;
    QByteArray m_out;
    QByteArray m_in;
    std::optional<QJsonArray> m_outputs;
};
