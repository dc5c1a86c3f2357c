#include "sizeformat.h"

#include <QCoreApplication>
#include <QLocale>

#include <cmath>
#include <limits>

QString FormatSize(qint64 size)
{
    constexpr qint64 KiB = Q_INT64_C(1) << 10;
    constexpr qint64 MiB = Q_INT64_C(1) << 20;
    constexpr qint64 GiB = Q_INT64_C(1) << 30;
    constexpr qint64 TiB = Q_INT64_C(1) << 40;

    const QLocale locale;
    const char *pattern;
    QString number;
    // Scaling by exact powers of two keeps the shown value free of decimal rounding.
    if (size >= TiB) {
        pattern = QT_TRANSLATE_NOOP("Global", "%1 TB");
        number = locale.toString(std::ldexp(double(size), -40), 'f', 3);
    } else if (size >= GiB) {
        pattern = QT_TRANSLATE_NOOP("Global", "%1 GB");
        number = locale.toString(std::ldexp(double(size), -30), 'f', 2);
    } else if (size >= MiB) {
        pattern = QT_TRANSLATE_NOOP("Global", "%1 MB");
        number = locale.toString(std::ldexp(double(size), -20), 'f', 1);
    } else if (size >= KiB) {
        pattern = QT_TRANSLATE_NOOP("Global", "%1 KB");
        number = locale.toString(qlonglong(size >> 10));
    } else {
        pattern = QT_TRANSLATE_NOOP("Global", "%1 bytes");
        number = locale.toString(qlonglong(size));
    }
    return QCoreApplication::translate("Global", pattern).arg(number);
}

qint64 RoundUpTo4KiB(qint64 size)
{
    constexpr qint64 Block = 4096;
    // Counts above the last whole block that a qint64 holds would overflow
    // when rounded up; they stop at that block instead.
    constexpr qint64 LargestBlock = std::numeric_limits<qint64>::max() / Block * Block;
    if (size == 0)
        return 0;
    if (size > LargestBlock)
        return LargestBlock;
    // size - 1 would overflow for the smallest count; its neighbour gives the same result.
    if (size == std::numeric_limits<qint64>::min())
        ++size;
    return ((size - 1) / Block + 1) * Block;
}
