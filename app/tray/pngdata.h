#pragma once

#include <QByteArray>

class QImage;

// The image as PNG bytes (8-bit RGBA, not interlaced), as an exported menu
// sends an entry's icon. Written here rather than through QImageWriter,
// which loads every image format plugin installed to find a PNG writer it
// has built in.
QByteArray PngData(const QImage &image);
