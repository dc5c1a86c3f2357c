#pragma once

#include <QJsonArray>
#include <QPoint>
#include <QRect>
#include <QString>

#include <optional>

// A few questions to sway over its IPC socket ($SWAYSOCK, i3-ipc framing).
// Blocking, with a bound: sway answers these at once, and the program asks
// only before its application object exists and when a host opens the menu.
namespace SwayIpc {

// Whether one of sway's bars is swaybar with a tray: swaybar draws no menus
// and asks the program to show its own. False where sway does not answer. A bar run by another program that
// draws the exported menu itself (waybar) does not count.
bool barNeedsOwnMenu();
// The same from what sway says: its bars' configurations (GET_BAR_CONFIG,
// one object each) and the text of its configuration (GET_CONFIG). sway 1.7
// reports no bar's swaybar_command, so that is read from the text.
bool barNeedsOwnMenu(const QJsonArray &bars, const QString &configText);

// The output at a point, in sway's layout coordinates (XWayland's too), and
// the part of it its bars leave free: the rect of the workspace it shows.
struct Area {
    QRect output;
    QRect free;
};
std::optional<Area> areaAt(QPoint at);

} // namespace SwayIpc
