#pragma once

#include <QObject>

#include <memory>

// Tells when the machine's drives may have changed: something was mounted or
// unmounted (Linux: the kernel's notice on /proc/self/mountinfo), a volume
// or a drive letter came or went (Windows: the volume arrival and removal
// broadcasts to a hidden window; the shell's change notices are not asked
// for, as under Wine they kept the icon from docking into a tray that
// restarted). A burst of changes gives one signal, or one every
// MountWatcherBatch::MostMs while it lasts. Lives on the GUI thread.
class MountWatcher : public QObject
{
    Q_OBJECT
public:
    explicit MountWatcher(QObject *parent = nullptr);
    ~MountWatcher() override;

Q_SIGNALS:
    void changed();
    // Windows: the media of these drives left while their letters stay (a
    // card pulled from a reader, a disc ejected), so the drive list itself
    // does not change.
    void mediaLeft(const QStringList &drivePaths);

private:
    class Private;
    std::unique_ptr<Private> d;
};
