#pragma once

// Media files whose headers the data contradicts, the ways a fuzzer and the field found: made
// with ffmpeg at test time, then cut short or given a header that claims another length. Each
// comes with the whole file it was made from; the length the data holds is what they import
// with.

#include "support/header_edit.h"
#include "support/media_factory.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include <random>
#include <vector>

namespace vellora::test {

struct DamagedMedia
{
    QString name;
    QString path;
    QString whole;
    // The length the data holds; with `shorter`, the whole file's length, of which it holds
    // less.
    double seconds = 0;
    bool shorter = false;
    // Cut short with a header that still declares the whole length: the log says it was cut.
    bool cut = false;
};

// A file of `path` keeping only its first `size` bytes, written beside it as `name`.
inline QString cutCopy(const QString &path, const QString &name, qint64 size)
{
    const QString cut = QFileInfo(path).dir().filePath(name);
    QFile::remove(cut);
    EXPECT_TRUE(QFile::copy(path, cut));
    truncateFile(cut, size);
    return cut;
}

inline QString editedCopy(const QString &path, const QString &name)
{
    const QString copy = QFileInfo(path).dir().filePath(name);
    QFile::remove(copy);
    EXPECT_TRUE(QFile::copy(path, copy));
    return copy;
}

inline QByteArray littleEndian16(uint16_t value)
{
    QByteArray bytes(2, '\0');
    bytes[0] = static_cast<char>(value & 0xFF);
    bytes[1] = static_cast<char>(value >> 8);
    return bytes;
}

inline std::vector<DamagedMedia> makeDamagedMedia(const QString &folder)
{
    const QDir dir(folder);
    std::vector<DamagedMedia> made;

    // A camera file with its index first, cut off part-way: the index promises 4 s of picture
    // and sound that are no longer there.
    const QString movie =
        makeMedia(dir.filePath("whole.mp4"),
                  {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=4", "-f", "lavfi",
                   "-i", "sine=frequency=440:duration=4", "-c:v", "libx264", "-preset", "ultrafast",
                   "-c:a", "aac", "-movflags", "+faststart"});
    made.push_back(
        {"cut mp4", cutCopy(movie, "cut.mp4", QFile(movie).size() * 6 / 10), movie, 4, true, true});

    // Ogg has no index and states no length but the last page's: a file cut short reads as a
    // whole shorter one, whether it stops inside a page or between two (the last page of
    // ffmpeg's Opus holds only the end of the last packet).
    const QString opus =
        makeMedia(dir.filePath("whole.opus"),
                  {"-f", "lavfi", "-i", "sine=frequency=440:duration=4", "-c:a", "libopus"});
    made.push_back({"ogg cut in a page", cutCopy(opus, "cut.opus", QFile(opus).size() * 6 / 10),
                    opus, 4, true});
    QFile opusFile(opus);
    EXPECT_TRUE(opusFile.open(QIODevice::ReadOnly));
    const qint64 lastPage = opusFile.readAll().lastIndexOf("OggS");
    made.push_back(
        {"ogg without its last page", cutCopy(opus, "cut-page.opus", lastPage), opus, 4});

    // A movie header claiming 1 ms for 2 s of sound; Matroska the same without stream lengths.
    const QString m4a = makeTone(dir.filePath("whole.m4a"), 2);
    const QString shortM4a = editedCopy(m4a, "short.m4a");
    editHeader(shortM4a, "mvhd", kMvhdTimescale, bigEndian32(1000));
    editHeader(shortM4a, "mvhd", kMvhdDuration, bigEndian32(1));
    made.push_back({"mp4 claiming 1 ms", shortM4a, m4a, 2});
    const QString mkv =
        makeMedia(dir.filePath("whole.mkv"), {"-f", "lavfi", "-i", "sine=frequency=440:duration=2",
                                              "-c:a", "aac", "-b:a", "128k"});
    const QString shortMkv = editedCopy(mkv, "short.mkv");
    editHeader(shortMkv, kMatroskaDuration, kMatroskaDurationValue, bigEndianDouble(1.0));
    made.push_back({"matroska claiming 1 ms", shortMkv, mkv, 2});

    // 33 channels have no speaker layout; they are mixed down at equal weights.
    const QString wav =
        makeMedia(dir.filePath("whole.wav"),
                  {"-f", "lavfi", "-i", "sine=duration=1:sample_rate=8000", "-c:a", "pcm_s16le"});
    const QString channels = editedCopy(wav, "33ch.wav");
    editHeader(channels, "fmt ", 10, littleEndian16(33));
    editHeader(channels, "fmt ", 16, littleEndian32(8000 * 2 * 33));
    editHeader(channels, "fmt ", 20, littleEndian16(2 * 33));
    made.push_back({"33-channel wave", channels, wav, 1.0 / 33});
    return made;
}

// Overwrites 1,500 bytes in the middle of the file at `path`, keeping its size, with the first of
// a series of random fills whose damage FFmpeg's command line reports as `report` ("patches
// welcome"); false when none of them does. The same file gets the same damage every time.
inline bool damageMiddle(const QString &path, const QString &report)
{
    QFile original(path);
    if (!original.open(QIODevice::ReadOnly))
        return false;
    const QByteArray whole = original.readAll();
    original.close();
    constexpr qsizetype kDamagedBytes = 1500;
    for (unsigned seed = 1; seed <= 200; ++seed) {
        QByteArray bytes = whole;
        std::mt19937 random(seed);
        for (qsizetype i = 0; i < kDamagedBytes && whole.size() / 2 + i < whole.size(); ++i)
            bytes[whole.size() / 2 + i] = static_cast<char>(random() & 0xFF);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            return false;
        file.close();
        QString out;
        runTool("ffmpeg", {"-v", "error", "-i", path, "-f", "null", "-"}, &out);
        if (out.contains(report))
            return true;
    }
    return false;
}

} // namespace vellora::test
