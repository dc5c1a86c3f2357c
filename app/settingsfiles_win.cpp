#include "settingsfiles.h"

// The native settings are the registry: no file to be anything but one.
bool SettingsFilesReadable()
{
    return true;
}
