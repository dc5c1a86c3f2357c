#pragma once

#include "common/boundedcall.h"

#include <QString>
#include <QStringList>
#include <QVariantMap>

// Where the tray refresh learns about drives. The application uses the
// system's; tests replay ticks through their own.
class DriveSource
{
public:
    virtual ~DriveSource() = default;

    virtual QStringList drives() const = 0;
    virtual bool hasEntries(const QString &drivePath) const = 0;
    virtual QVariantMap spaceInfo(const QString &nativeRoot) const = 0;
    virtual QString volumeName(const QString &nativeRoot) const = 0;

    // The machine's own drives and volume queries.
    static const DriveSource &system();
};

// Puts every query that touches a drive's file system on a worker and waits
// for it at most the bound: a share whose server stopped answering must not
// freeze the tray. A query that does not return in time fails the way the
// query itself fails (no entries, an empty map, no label), and the drive gets
// no new query until the stuck one has returned. Listing the drives reads
// only the system's table of them and stays on the calling thread.
class BoundedDriveSource final : public DriveSource
{
public:
    // source must outlive every call made through this object, stuck ones included.
    explicit BoundedDriveSource(const DriveSource &source,
                                std::chrono::milliseconds bound = std::chrono::milliseconds(500))
        : m_source(source), m_calls(bound)
    {
    }

    QStringList drives() const override { return m_source.drives(); }
    bool hasEntries(const QString &drivePath) const override;
    QVariantMap spaceInfo(const QString &nativeRoot) const override;
    QString volumeName(const QString &nativeRoot) const override;

private:
    const DriveSource &m_source;
    mutable BoundedCaller m_calls;
};
