#pragma once

#include <QString>

// A byte count as the short text shown beside a drive ("4.66 GB"), in the
// user's locale, 1024-based.
QString FormatSize(qint64 size);

// Rounds a byte count up to whole 4096-byte blocks, as every shown size is.
// Counts in the last partial block below 2^63 stop at the last whole one.
qint64 RoundUpTo4KiB(qint64 size);
