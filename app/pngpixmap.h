#pragma once

#include <QPixmap>
#include <QString>

// A PNG file (the program's art) as a pixmap, read as PNG without asking
// the image format plugins first: QPixmap and QIcon::addFile let every
// installed plugin (gif, ico, jpeg...) try a file before the PNG reader
// built into Qt, and so load them all into the process. Null when the file
// is missing or no PNG.
QPixmap PngPixmap(const QString &path);
