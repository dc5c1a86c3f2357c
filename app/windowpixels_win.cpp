#include "windowpixels.h"

// Windows draws the tray icon itself from the icon's pixmaps; nothing here
// paints into a window another program sized.
QSize WindowPixelSize(const QWindow *)
{
    return {};
}
