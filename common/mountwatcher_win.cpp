#include "mountwatcher.h"
#include "mountwatcher_p.h"

#include <windows.h>
#include <dbt.h>
#include <shlobj.h>

// Windows tells top-level windows, hidden ones too, of volumes that come and
// go (WM_DEVICECHANGE with a volume): USB drives, discs, mounted images. A
// message-only window does not get these broadcasts, so the watcher has a
// hidden top-level window of its own. Drive letters the shell adds or takes
// away without a device broadcast (a network drive mapped or disconnected)
// reach the same window as the shell's drive notices.
class MountWatcher::Private
{
public:
    explicit Private(MountWatcher *q) : m_batch([q] { Q_EMIT q->changed(); })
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
        if (!m_window)
            return;
        SHChangeNotifyEntry everywhere{};
        everywhere.pidl = nullptr;
        everywhere.fRecursive = TRUE;
        m_shellNotices = ::SHChangeNotifyRegister(
                m_window, SHCNRF_ShellLevel | SHCNRF_InterruptLevel | SHCNRF_NewDelivery,
                SHCNE_DRIVEADD | SHCNE_DRIVEREMOVED | SHCNE_MEDIAINSERTED | SHCNE_MEDIAREMOVED, ShellNotice, 1,
                &everywhere);
    }

    ~Private()
    {
        if (m_shellNotices)
            ::SHChangeNotifyDeregister(m_shellNotices);
        if (m_window)
            ::DestroyWindow(m_window);
    }

private:
    static constexpr const wchar_t *ClassName = L"KivvleMountWatcher";
    static constexpr UINT ShellNotice = WM_APP + 0x4b4;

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
            if ((wParam == DBT_DEVICEARRIVAL || wParam == DBT_DEVICEREMOVECOMPLETE) && isVolume(lParam))
                self->m_batch.note();
            return TRUE;
        }
        if (self && message == ShellNotice) {
            // The notice's data must be taken and given back, whatever it says.
            PIDLIST_ABSOLUTE *items = nullptr;
            LONG event = 0;
            if (HANDLE lock = ::SHChangeNotification_Lock(reinterpret_cast<HANDLE>(wParam), DWORD(lParam),
                                                          &items, &event))
                ::SHChangeNotification_Unlock(lock);
            self->m_batch.note();
            return 0;
        }
        return ::DefWindowProcW(window, message, wParam, lParam);
    }

    MountWatcherBatch m_batch;
    HWND m_window = nullptr;
    ULONG m_shellNotices = 0;
};

MountWatcher::MountWatcher(QObject *parent) : QObject(parent), d(std::make_unique<Private>(this))
{
}

MountWatcher::~MountWatcher() = default;
