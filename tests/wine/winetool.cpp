// What the Wine tests do inside Wine besides running the program:
//
//   kivvle_wine_tool warning true|false   writes "HelperWarning" into the
//                                         settings map the program reads
//   kivvle_wine_tool warning remove       removes the settings map
//   kivvle_wine_tool remove-drive X:      takes a drive letter away, as
//                                         unplugging a drive does
//   kivvle_wine_tool balloon-click        tells the program's tray icon that
//                                         the user clicked its balloon, as
//                                         Windows' shell does (Wine's never does)
//
// The settings go through QSettings with the program's organisation and
// application names, so they land where a Windows user's would: the
// registry key HKEY_CURRENT_USER\Software\Ardentile\Kivvle. Names and map
// are the Linux tests' (usersettings.h).
#include "usersettings.h"

#include <QCoreApplication>
#include <QSettings>
#include <QStringList>

#include <cstdio>

#include <windows.h>
#include <shellapi.h>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(UserSettings::Organization);
    QCoreApplication::setApplicationName(UserSettings::Application);
    const QStringList arguments = QCoreApplication::arguments().mid(1);

    if (arguments.size() == 2 && arguments.at(0) == QLatin1String("warning")) {
        QSettings settings;
        if (arguments.at(1) == QLatin1String("remove")) {
            settings.remove(UserSettings::MapKey);
        } else if (arguments.at(1) == QLatin1String("true") || arguments.at(1) == QLatin1String("false")) {
            UserSettings::setWarning(settings, arguments.at(1) == QLatin1String("true"));
        } else {
            std::fprintf(stderr, "warning: true, false or remove\n");
            return 2;
        }
        settings.sync();
        if (settings.status() != QSettings::NoError) {
            std::fprintf(stderr, "cannot write the settings\n");
            return 1;
        }
        return 0;
    }
    if (arguments.size() == 2 && arguments.at(0) == QLatin1String("remove-drive")) {
        const std::wstring device = arguments.at(1).toStdWString();
        if (!::DefineDosDeviceW(DDD_REMOVE_DEFINITION, device.c_str(), nullptr)) {
            std::fprintf(stderr, "DefineDosDevice failed: %lu\n", ::GetLastError());
            return 1;
        }
        return 0;
    }
    if (arguments.size() == 1 && arguments.at(0) == QLatin1String("balloon-click")) {
        // Qt's tray icon window and its callback message; the icon asks for
        // the shell's version 4 notices: the event in the low word, the
        // icon's id (0) in the high word.
        const HWND tray = ::FindWindowW(nullptr, L"QTrayIconMessageWindow");
        if (!tray) {
            std::fprintf(stderr, "no tray icon window\n");
            return 1;
        }
        return ::PostMessageW(tray, WM_APP + 101, 0, MAKELPARAM(NIN_BALLOONUSERCLICK, 0)) ? 0 : 1;
    }
    std::fprintf(stderr, "usage: kivvle_wine_tool warning true|false|remove | remove-drive X: | balloon-click\n");
    return 2;
}
