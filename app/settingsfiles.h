#pragma once

// False when a file that the application's settings store would read is
// there but is not a regular file: a FIFO blocks its reader until someone
// writes, a device may never end. Such a store is read as holding no
// setting. True where the store is no file (the Windows registry). Asks
// after the organisation and application names set on the application.
bool SettingsFilesReadable();
