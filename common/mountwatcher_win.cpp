#include "mountwatcher.h"
#include "mountwatcher_p.h"

#include "drives.h"

#include <windows.h>
#include <dbt.h>

// Windows tells top-level windows, hidden ones too, of volumes that come and
// go (WM_DEVICECHANGE with a volume): USB drives, discs, mounted images,
// network volumes. A message-only window does not get these broadcasts, so
// the watcher has a hidden top-level window of its own. The shell's change
// notices (SHChangeNotifyRegister) are left out: under Wine, registering for
// them kept the tray icon from docking into a tray that restarted (2 of 3
// runs against 0 of 6 without). A drive letter mapped without a broadcast
// is still found by the next 3 s tick.
class MountWatcher::Private
{
public:
    explicit Private(MountWatcher *q) : q(q), m_batch([q] { Q_EMIT q->changed(); })
    {
        const HINSTANCE instance = ::GetModuleHandleW(nullptr);
        static const ATOM windowClass = [instance] {
            WNDCLASSEXW wc{};
            wc.cbSize = sizeof(wc);
            wc.lpfnWndProc = &Private::windowProc;
            wc.hInstance = instance;
            wc.lpszClassName = ClassName;
            return ::RegisterClassExW(&wc);
        }();
        if (!windowClass)
            return; // the refresh timer alone follows the drives
        m_window = ::CreateWindowExW(WS_EX_TOOLWINDOW, ClassName, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                     instance, this);
    }

    ~Private()
    {
        if (m_window)
            ::DestroyWindow(m_window);
    }

private:
    static constexpr const wchar_t *ClassName = L"KivvleMountWatcher";

    static bool isVolume(LPARAM lParam)
    {
        const auto *header = reinterpret_cast<const DEV_BROADCAST_HDR *>(lParam);
        return header && header->dbch_devicetype == DBT_DEVTYP_VOLUME;
    }

    static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
    {
        if (message == WM_NCCREATE) {
            const auto *create = reinterpret_cast<const CREATESTRUCTW *>(lParam);
            ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        }
        auto *self = reinterpret_cast<Private *>(::GetWindowLongPtrW(window, GWLP_USERDATA));
        if (self && message == WM_DEVICECHANGE) {
            if ((wParam == DBT_DEVICEARRIVAL || wParam == DBT_DEVICEREMOVECOMPLETE) && isVolume(lParam)) {
                const auto *volume = reinterpret_cast<const DEV_BROADCAST_VOLUME *>(lParam);
                // Media gone from a drive whose letter stays: its root is
                // checked at once; a new letter is a change of the drive list.
                if (wParam == DBT_DEVICEREMOVECOMPLETE && (volume->dbcv_flags & DBTF_MEDIA))
                    Q_EMIT self->q->mediaLeft(DrivePathsOfUnitMask(volume->dbcv_unitmask));
                else
                    self->m_batch.note();
            }
            return TRUE;
        }
        return ::DefWindowProcW(window, message, wParam, lParam);
    }

    MountWatcher *q;
    MountWatcherBatch m_batch;
    HWND m_window = nullptr;
};

MountWatcher::MountWatcher(QObject *parent) : QObject(parent), d(std::make_unique<Private>(this))
{
}

MountWatcher::~MountWatcher() = default;
