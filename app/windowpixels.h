#pragma once

#include <QSize>

class QWindow;

// The window's size in the display's own pixels, as the window system has
// it; invalid where that cannot be asked. Qt keeps sizes in
// device-independent pixels, rounded: at a fractional scale a window another
// program sized (a tray's slot) is up to a pixel off when multiplied back.
QSize WindowPixelSize(const QWindow *window);
