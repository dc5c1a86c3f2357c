#pragma once

#include <QString>
#include <QVariantMap>

// The label of the volume whose root is given in native form; empty when the
// volume has none or the query fails.
QString GetVolumeName(const QString &root);

// "TotalSpace" and "FreeSpace" (bytes the calling user may use), as long long,
// of the volume holding path, and "ReadOnly" (true) when nothing can be
// written to it; an empty map when the query fails.
QVariantMap GetSpaceInfo(const QString &path);
