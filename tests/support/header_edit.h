#pragma once

// Damages real media files the way the field does: overwrites a header field found by its
// marker (an MP4 box name, a Matroska element id, a RIFF chunk name) with a new value.

#include <QByteArray>
#include <QFile>
#include <QString>

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>

namespace vellora::test {

// Overwrites the bytes at `offset` after the first occurrence of `marker` in the file at `path`
// with `value`. Fails the test when the marker is missing.
inline void
editHeader(const QString &path, const QByteArray &marker, qsizetype offset, const QByteArray &value)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite)) << path.toStdString();
    QByteArray bytes = file.readAll();
    const qsizetype at = bytes.indexOf(marker);
    ASSERT_GE(at, 0) << "no " << marker.toHex().toStdString() << " in " << path.toStdString();
    ASSERT_LE(at + offset + value.size(), bytes.size());
    bytes.replace(at + offset, value.size(), value);
    ASSERT_TRUE(file.seek(0));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// Keeps the first `size` bytes of the file.
inline void truncateFile(const QString &path, qint64 size)
{
    QFile file(path);
    ASSERT_TRUE(file.resize(size)) << path.toStdString();
}

inline QByteArray bigEndian32(uint32_t value)
{
    QByteArray bytes(4, '\0');
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<char>((value >> (24 - 8 * i)) & 0xFF);
    return bytes;
}

inline QByteArray bigEndianDouble(double value)
{
    const auto bits = std::bit_cast<uint64_t>(value);
    QByteArray bytes(8, '\0');
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<char>((bits >> (56 - 8 * i)) & 0xFF);
    return bytes;
}

inline QByteArray littleEndian32(uint32_t value)
{
    QByteArray bytes(4, '\0');
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    return bytes;
}

// MP4 movie header (version 0): the timescale and duration follow the box name, flags and two
// dates.
inline constexpr qsizetype kMvhdTimescale = 4 + 4 + 4 + 4;
inline constexpr qsizetype kMvhdDuration = kMvhdTimescale + 4;
// MP4 track header (version 0): the 3x3 display matrix after the name, flags, dates, ids,
// duration, layer, group and volume.
inline constexpr qsizetype kTkhdMatrix = 4 + 40;
// Matroska Segment Duration: element id 0x4489, size 0x88, then a big-endian double in
// timecode-scale units (milliseconds as ffmpeg writes it).
inline const QByteArray kMatroskaDuration("\x44\x89\x88", 3);
inline constexpr qsizetype kMatroskaDurationValue = 3;

} // namespace vellora::test
