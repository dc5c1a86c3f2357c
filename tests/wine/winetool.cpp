// What the Wine tests do inside Wine besides running the program:
//
//   kivvle_wine_tool warning true|false   writes "HelperWarning" into the
//                                         settings map the program reads
//   kivvle_wine_tool warning remove       removes the settings map
//   kivvle_wine_tool remove-drive X:      takes a drive letter away, as
//                                         unplugging a drive does
//   kivvle_wine_tool end-shell            ends the process that owns the
//                                         taskbar (Wine's explorer.exe)
//   kivvle_wine_tool wait-shell           waits up to 60 s for a taskbar
//   kivvle_wine_tool taskbar-created      broadcasts "TaskbarCreated", as
//                                         Windows' Explorer does when it
//                                         has started again
//
// The settings go through QSettings with the program's organisation and
// application names, so they land where a Windows user's would: the
// registry key HKEY_CURRENT_USER\Software\Ardentile\Kivvle.
#include <QCoreApplication>
#include <QSettings>
#include <QStringList>

#include <cstdio>

#include <windows.h>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Ardentile"));
    QCoreApplication::setApplicationName(QStringLiteral("Kivvle"));
    const QStringList arguments = QCoreApplication::arguments().mid(1);
    const QString settingsKey = QStringLiteral("Application/Settings");

    if (arguments.size() == 2 && arguments.at(0) == QLatin1String("warning")) {
        QSettings settings;
        if (arguments.at(1) == QLatin1String("remove")) {
            settings.remove(settingsKey);
        } else if (arguments.at(1) == QLatin1String("true") || arguments.at(1) == QLatin1String("false")) {
            settings.setValue(settingsKey, QVariantMap{{QStringLiteral("HelperWarning"),
                                                        arguments.at(1) == QLatin1String("true")}});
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
    if (arguments == QStringList{QStringLiteral("end-shell")}) {
        DWORD pid = 0;
        const HWND taskbar = ::FindWindowW(L"Shell_TrayWnd", nullptr);
        if (!taskbar || !::GetWindowThreadProcessId(taskbar, &pid)) {
            std::fprintf(stderr, "no taskbar\n");
            return 1;
        }
        const HANDLE shell = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
        const bool ended = shell && ::TerminateProcess(shell, 1) && ::WaitForSingleObject(shell, 30000) == WAIT_OBJECT_0;
        if (shell)
            ::CloseHandle(shell);
        if (!ended) {
            std::fprintf(stderr, "cannot end the shell: %lu\n", ::GetLastError());
            return 1;
        }
        return 0;
    }
    if (arguments == QStringList{QStringLiteral("wait-shell")}) {
        for (int i = 0; i < 600 && !::FindWindowW(L"Shell_TrayWnd", nullptr); ++i)
            ::Sleep(100);
        return ::FindWindowW(L"Shell_TrayWnd", nullptr) ? 0 : 1;
    }
    if (arguments == QStringList{QStringLiteral("taskbar-created")}) {
        const UINT message = ::RegisterWindowMessageW(L"TaskbarCreated");
        DWORD_PTR result = 0;
        if (!message || !::SendMessageTimeoutW(HWND_BROADCAST, message, 0, 0, SMTO_ABORTIFHUNG, 30000, &result)) {
            std::fprintf(stderr, "broadcast failed: %lu\n", ::GetLastError());
            return 1;
        }
        return 0;
    }
    std::fprintf(stderr, "usage: kivvle_wine_tool warning true|false|remove | remove-drive X: | end-shell | wait-shell"
                         " | taskbar-created\n");
    return 2;
}
