#pragma once

#include <cstdint>
#include <string>

// The Windows volume queries in plain C++, so they can be built and tried
// without Qt; volumeinfo_win.cpp wraps them for the program.

struct Win32SpaceInfo {
    std::uint64_t totalBytes = 0;
    // Bytes the calling user may still use (quotas honoured), not the volume's free bytes.
    std::uint64_t freeBytesForCaller = 0;
    // Nothing can be written to the volume: the file system says so, or it is an optical drive.
    bool readOnly = false;
};

// A byte count as the space-info map holds it (signed 64-bit): counts beyond
// 2^63 - 1 become 2^63 - 1, as on Linux, never negative.
long long ClampedByteCount(std::uint64_t bytes);

// Reads the label of the volume whose root directory is given with its
// trailing backslash ("D:\"). False when the query fails; label is then empty.
bool QueryWin32VolumeLabel(const std::wstring &root, std::wstring &label);

// Reads the size of the volume holding path, and whether it is read-only.
// False when the query fails; space is then zero.
bool QueryWin32SpaceInfo(const std::wstring &path, Win32SpaceInfo &space);
