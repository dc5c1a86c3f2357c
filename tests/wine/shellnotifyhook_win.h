#pragma once

#include <QImage>
#include <QList>
#include <QString>

// Records what the program asks of the Windows notification area. Qt's
// windows platform plugin talks to it through shell32's Shell_NotifyIconW;
// install() points the plugin's import of that function at a recorder that
// notes each call and then passes it on, so the icon still shows.
namespace ShellNotifyHook {

struct Call
{
    unsigned long message = 0; // NIM_ADD, NIM_MODIFY, NIM_DELETE, NIM_SETVERSION
    unsigned flags = 0;        // NIF_*
    QString tip;               // with NIF_TIP
    QImage icon;               // with NIF_ICON
    QString infoTitle;         // with NIF_INFO
    QString info;
    unsigned long infoFlags = 0; // NIIF_*
    unsigned timeout = 0;
    bool hasBalloonIcon = false;
};

// False when the plugin is not loaded or does not import the function.
bool install();
QList<Call> calls();
void clear();

} // namespace ShellNotifyHook
