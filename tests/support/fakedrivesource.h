#pragma once

#include "app/drivesource.h"

#include <QMap>
#include <QStringList>

// Drives that a test sets up tick by tick. Records which volume queries the
// refresh made, so a test can tell refreshing passes from plain ticks.
class FakeDriveSource : public DriveSource
{
public:
    struct Drive
    {
        QString label;
        qint64 total = 0;
        qint64 free = 0;
        bool listable = true;
        bool spaceQueryFails = false;
    };

    void set(const QString &drivePath, const Drive &drive)
    {
        if (!m_order.contains(drivePath))
            m_order << drivePath;
        m_drives[drivePath] = drive;
    }
    void remove(const QString &drivePath)
    {
        m_order.removeAll(drivePath);
        m_drives.remove(drivePath);
    }
    Drive &operator[](const QString &drivePath) { return m_drives[drivePath]; }

    QStringList drives() const override { return m_order; }
    bool hasEntries(const QString &drivePath) const override
    {
        return m_drives.value(drivePath).listable;
    }
    QVariantMap spaceInfo(const QString &nativeRoot) const override
    {
        spaceQueries << nativeRoot;
        const Drive drive = m_drives.value(driveOf(nativeRoot));
        if (drive.spaceQueryFails)
            return {};
        return {{QStringLiteral("TotalSpace"), qlonglong(drive.total)},
                {QStringLiteral("FreeSpace"), qlonglong(drive.free)}};
    }
    QString volumeName(const QString &nativeRoot) const override
    {
        labelQueries << nativeRoot;
        return m_drives.value(driveOf(nativeRoot)).label;
    }

    mutable QStringList spaceQueries;
    mutable QStringList labelQueries;

private:
    // Native roots use the platform's separators; drive paths use '/'.
    static QString driveOf(QString nativeRoot) { return nativeRoot.replace(u'\\', u'/'); }

    QStringList m_order;
    QMap<QString, Drive> m_drives;
};
