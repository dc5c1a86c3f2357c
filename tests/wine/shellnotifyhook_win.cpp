#include "shellnotifyhook_win.h"

#include <QMutex>
#include <QMutexLocker>

#include <iterator>

#include <windows.h>
#include <shellapi.h>

namespace ShellNotifyHook {
namespace {

using NotifyFunction = BOOL(WINAPI *)(DWORD, PNOTIFYICONDATAW);
NotifyFunction original = nullptr;
QMutex mutex;
QList<Call> recorded;

QString text(const wchar_t *characters, size_t capacity)
{
    size_t length = 0;
    while (length < capacity && characters[length])
        ++length;
    return QString::fromWCharArray(characters, int(length));
}

BOOL WINAPI recordingNotify(DWORD message, PNOTIFYICONDATAW data)
{
    Call call;
    call.message = message;
    if (data) {
        call.flags = data->uFlags;
        if (data->uFlags & NIF_TIP)
            call.tip = text(data->szTip, std::size(data->szTip));
        if ((data->uFlags & NIF_ICON) && data->hIcon)
            call.icon = QImage::fromHICON(data->hIcon);
        if (data->uFlags & NIF_INFO) {
            call.infoTitle = text(data->szInfoTitle, std::size(data->szInfoTitle));
            call.info = text(data->szInfo, std::size(data->szInfo));
            call.infoFlags = data->dwInfoFlags;
            call.timeout = data->uTimeout;
            call.hasBalloonIcon = data->hBalloonIcon != nullptr;
        }
    }
    {
        QMutexLocker lock(&mutex);
        recorded << call;
    }
    return original(message, data);
}

} // namespace

bool install()
{
    auto *base = reinterpret_cast<BYTE *>(::GetModuleHandleW(L"qwindows.dll"));
    if (!base)
        return false;
    const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
    const auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY &directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (!directory.VirtualAddress)
        return false;
    for (auto *module = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR *>(base + directory.VirtualAddress);
         module->Name; ++module) {
        if (::lstrcmpiA(reinterpret_cast<const char *>(base + module->Name), "shell32.dll") != 0)
            continue;
        auto *names = reinterpret_cast<const IMAGE_THUNK_DATA *>(base + module->OriginalFirstThunk);
        auto *addresses = reinterpret_cast<IMAGE_THUNK_DATA *>(base + module->FirstThunk);
        for (; names->u1.AddressOfData; ++names, ++addresses) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal))
                continue;
            const auto *byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME *>(base + names->u1.AddressOfData);
            if (::lstrcmpA(reinterpret_cast<const char *>(byName->Name), "Shell_NotifyIconW") != 0)
                continue;
            DWORD protection = 0;
            if (!::VirtualProtect(&addresses->u1.Function, sizeof(addresses->u1.Function), PAGE_READWRITE, &protection))
                return false;
            original = reinterpret_cast<NotifyFunction>(addresses->u1.Function);
            addresses->u1.Function = reinterpret_cast<ULONG_PTR>(&recordingNotify);
            ::VirtualProtect(&addresses->u1.Function, sizeof(addresses->u1.Function), protection, &protection);
            return true;
        }
    }
    return false;
}

QList<Call> calls()
{
    QMutexLocker lock(&mutex);
    return recorded;
}

void clear()
{
    QMutexLocker lock(&mutex);
    recorded.clear();
}

} // namespace ShellNotifyHook
