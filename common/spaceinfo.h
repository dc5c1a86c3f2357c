#pragma once

#include <QMetaType>
#include <QVariantMap>
#include <QtGlobal>

// A volume's size and the bytes the user may still use. A failed query gives
// 0 and 0; a drive that has not answered yet has no SpaceInfo at all.
struct SpaceInfo
{
    qint64 total = 0;
    qint64 free = 0;
    // Nothing can be written, so nothing can be freed either (a DVD, an
    // image, a write-protected card, a file system the kernel made read-only).
    bool readOnly = false;

    // From the space-info map of GetSpaceInfo(); an absent key reads as 0
    // (as false for "ReadOnly").
    static SpaceInfo fromMap(const QVariantMap &map);
    // The space-info map: "TotalSpace" and "FreeSpace" as long long, and
    // "ReadOnly" (true) only for a read-only volume.
    QVariantMap toMap() const;

    friend bool operator==(const SpaceInfo &a, const SpaceInfo &b)
    {
        return a.total == b.total && a.free == b.free && a.readOnly == b.readOnly;
    }
    friend bool operator!=(const SpaceInfo &a, const SpaceInfo &b) { return !(a == b); }
};
Q_DECLARE_METATYPE(SpaceInfo)

// Low: at most 5 % free and at most 5,000,000,000 bytes free; never for total 0.
bool IsLowOnSpace(qint64 freeBytes, qint64 totalBytes);
// A read-only volume is never low: there is nothing the user could free on it.
inline bool IsLowOnSpace(const SpaceInfo &space) { return !space.readOnly && IsLowOnSpace(space.free, space.total); }
