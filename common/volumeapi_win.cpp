#include "volumeapi_win_p.h"

#include <windows.h>

#include <limits>

long long ClampedByteCount(std::uint64_t bytes)
{
    constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<long long>::max());
    return static_cast<long long>(bytes > most ? most : bytes);
}

bool QueryWin32VolumeLabel(const std::wstring &root, std::wstring &label)
{
    label.clear();
    wchar_t buffer[260] = {};
    if (!GetVolumeInformationW(root.c_str(), buffer, 260, nullptr, nullptr, nullptr, nullptr, 0))
        return false;
    label = buffer;
    return true;
}

bool QueryWin32SpaceInfo(const std::wstring &path, Win32SpaceInfo &space)
{
    space = {};
    ULARGE_INTEGER freeToCaller = {};
    ULARGE_INTEGER total = {};
    if (!GetDiskFreeSpaceExW(path.c_str(), &freeToCaller, &total, nullptr))
        return false;
    space.totalBytes = total.QuadPart;
    space.freeBytesForCaller = freeToCaller.QuadPart;
    // An optical drive counts as read-only even with a writable disc in a
    // burner: files are not freed on it as on a disk.
    DWORD flags = 0;
    space.readOnly = GetDriveTypeW(path.c_str()) == DRIVE_CDROM
                     || (GetVolumeInformationW(path.c_str(), nullptr, 0, nullptr, nullptr, &flags, nullptr, 0)
                         && (flags & FILE_READ_ONLY_VOLUME));
    return true;
}
