#pragma once

#include "drivesource.h"

#include <QMap>
#include <QMutex>
#include <QScopeGuard>
#include <QSemaphore>
#include <QThread>
#include <QStringList>

#include <atomic>
#include <memory>

// Drives that a test sets up tick by tick. Records which volume queries the
// refresh made, so a test can tell refreshing passes from plain ticks. The
// queries run on the program's worker threads, hence the lock.
class FakeDriveSource : public DriveSource
{
public:
    // A query that does not return until the test says so, as on a share
    // whose server stopped answering. Volume: space and label, as when
    // statfs hangs (the label query asks it too); Every: all three.
    enum class Query { None, Listing, Space, Label, Volume, Every };

    struct Drive
    {
        QString label;
        qint64 total = 0;
        qint64 free = 0;
        // A volume nothing can be written to: never low.
        bool readOnly = false;
        bool listable = true;
        bool spaceQueryFails = false;
        Query hangs = Query::None;
        // A query that takes this long each time, as on a slow share.
        Query slow = Query::None;
        int slowMs = 0;
        // What is mounted there; another value at the same path is another
        // volume mounted over it.
        QString mount{};
    };

    ~FakeDriveSource() override { releaseHung(); }

    // Empties the source; lets every hung query return first.
    void reset()
    {
        releaseHung();
        const QMutexLocker locker(&m_mutex);
        m_order.clear();
        m_drives.clear();
        spaceQueries.clear();
        labelQueries.clear();
        m_listings.clear();
    }

    void set(const QString &drivePath, const Drive &drive)
    {
        const QMutexLocker locker(&m_mutex);
        if (!m_order.contains(drivePath))
            m_order << drivePath;
        m_drives[drivePath] = drive;
    }
    void remove(const QString &drivePath)
    {
        const QMutexLocker locker(&m_mutex);
        m_order.removeAll(drivePath);
        m_drives.remove(drivePath);
    }
    Drive &operator[](const QString &drivePath) { return m_drives[drivePath]; }

    // Ends every hang and waits until the hung queries have returned.
    void releaseHung()
    {
        {
            const QMutexLocker locker(&m_mutex);
            for (Drive &drive : m_drives)
                drive.hangs = Query::None;
        }
        m_gate->release(m_hung.load());
        while (m_hung.load() > 0)
            QThread::msleep(1);
        m_gate->acquire(m_gate->available());
    }
    int hungQueries() const { return m_hung.load(); }
    // Queries that have begun and not yet returned.
    int queriesRunning() const { return m_running.load(); }
    int listings(const QString &drivePath) const
    {
        const QMutexLocker locker(&m_mutex);
        return int(m_listings.count(drivePath));
    }

    QStringList drives() const override
    {
        const QMutexLocker locker(&m_mutex);
        return m_order;
    }
    QList<MountedDrive> mountedDrives() const override
    {
        const QMutexLocker locker(&m_mutex);
        QList<MountedDrive> mounted;
        for (const QString &path : m_order)
            mounted.append({path, m_drives.value(path).mount});
        return mounted;
    }
    bool hasEntries(const QString &drivePath) const override
    {
        const Drive drive = record(nullptr, drivePath, Query::Listing);
        return drive.listable;
    }
    SpaceInfo spaceInfo(const QString &nativeRoot) const override
    {
        const Drive drive = record(&spaceQueries, nativeRoot, Query::Space);
        if (drive.spaceQueryFails)
            return {};
        return {drive.total, drive.free, drive.readOnly};
    }
    QString volumeName(const QString &nativeRoot) const override
    {
        return record(&labelQueries, nativeRoot, Query::Label).label;
    }

    mutable QStringList spaceQueries;
    mutable QStringList labelQueries;

private:
    // Native roots use the platform's separators; drive paths use '/'.
    static QString driveOf(QString nativeRoot) { return nativeRoot.replace(u'\\', u'/'); }

    Drive record(QStringList *queries, const QString &path, Query query) const
    {
        ++m_running;
        const auto done = qScopeGuard([this] { --m_running; });
        Drive drive;
        bool hangs = false;
        {
            const QMutexLocker locker(&m_mutex);
            if (queries)
                *queries << path;
            else
                m_listings << path;
            drive = m_drives.value(driveOf(path));
            hangs = drive.hangs == query || drive.hangs == Query::Every
                    || (drive.hangs == Query::Volume && (query == Query::Space || query == Query::Label));
            if (hangs)
                ++m_hung;
        }
        if (hangs) {
            m_gate->acquire();
            --m_hung;
        }
        if (drive.slow == query)
            QThread::msleep(drive.slowMs);
        return drive;
    }

    mutable QMutex m_mutex;
    mutable QStringList m_listings;
    mutable std::atomic<int> m_hung{0};
    mutable std::atomic<int> m_running{0};
    std::shared_ptr<QSemaphore> m_gate = std::make_shared<QSemaphore>();
    QStringList m_order;
    QMap<QString, Drive> m_drives;
};

// The drives the tick tables replay: three mount points; a labelled drive, a
// low one, the low one recovered, and another.
namespace SampleDrives {
inline const QString A = QStringLiteral("/mnt/a/");
inline const QString B = QStringLiteral("/mnt/b/");
inline const QString C = QStringLiteral("/mnt/c/");

inline const FakeDriveSource::Drive Ok{QStringLiteral("Alpha"), 100000000, 60000000};
inline const FakeDriveSource::Drive Low{QStringLiteral("Beta"), 100000000, 1000000};
inline const FakeDriveSource::Drive Recovered{QStringLiteral("Beta"), 100000000, 90000000};
inline const FakeDriveSource::Drive Other{QStringLiteral("Gamma"), 100000000, 50000000};
} // namespace SampleDrives
