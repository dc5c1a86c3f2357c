#include "pngdata.h"

#include <QImage>
#include <QtEndian>

#include <zlib.h>

namespace {

quint32 checksum(const QByteArray &data)
{
    return quint32(::crc32(::crc32(0, nullptr, 0), reinterpret_cast<const Bytef *>(data.constData()), uInt(data.size())));
}

// A zlib stream of data, with a window no larger than an icon needs: zlib's
// default one (what qCompress uses) costs more to set up than a 16 px icon
// takes to compress.
QByteArray deflated(const QByteArray &data)
{
    z_stream stream{};
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 10, 4, Z_DEFAULT_STRATEGY) != Z_OK)
        return {};
    QByteArray out(int(deflateBound(&stream, uLong(data.size()))), Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    stream.avail_in = uInt(data.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = uInt(out.size());
    const bool done = deflate(&stream, Z_FINISH) == Z_STREAM_END;
    out.resize(done ? qsizetype(stream.total_out) : 0);
    deflateEnd(&stream);
    return out;
}

void appendBigEndian(QByteArray &out, quint32 value)
{
    char bytes[4];
    qToBigEndian(value, bytes);
    out.append(bytes, 4);
}

// Length, type and data, then the CRC of type and data.
void appendChunk(QByteArray &out, const char *type, const QByteArray &data)
{
    const QByteArray typed = QByteArray(type, 4) + data;
    appendBigEndian(out, quint32(data.size()));
    out += typed;
    appendBigEndian(out, checksum(typed));
}

} // namespace

QByteArray PngData(const QImage &image)
{
    if (image.isNull())
        return {};
    const QImage rgba = image.convertToFormat(QImage::Format_RGBA8888);
    const int width = rgba.width();
    const int height = rgba.height();

    QByteArray header;
    appendBigEndian(header, quint32(width));
    appendBigEndian(header, quint32(height));
    header += char(8);  // bits per sample
    header += char(6);  // RGBA
    header += char(0);  // deflate
    header += char(0);  // adaptive filtering, each row "none" here
    header += char(0);  // not interlaced

    QByteArray rows;
    rows.reserve(height * (1 + 4 * width));
    for (int y = 0; y < height; ++y) {
        rows += char(0);
        rows.append(reinterpret_cast<const char *>(rgba.constScanLine(y)), 4 * width);
    }
    const QByteArray compressed = deflated(rows);
    if (compressed.isEmpty())
        return {};

    QByteArray png("\x89PNG\r\n\x1a\n", 8);
    appendChunk(png, "IHDR", header);
    appendChunk(png, "IDAT", compressed);
    appendChunk(png, "IEND", QByteArray());
    return png;
}
