#pragma once

// Probing a media file's facts once, when it enters the project, and reading what identifies its
// bytes. Functions that open the file and block while they read it: pool threads.

#include "model/records.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <optional>
#include <stop_token>

namespace vellora {

struct MediaProbe;

// The facts of the local file at `url`, from one open of the file; absent when it cannot be read.
std::optional<MediaFacts> probeMediaFacts(const QUrl &url);

// The facts an import's probe of the file holds.
MediaFacts mediaFactsFrom(const MediaProbe &probe);

// What a whole read of a file's bytes saw: their count and digest.
struct FileContent
{
    qint64 byteCount = 0;
    QByteArray sha1;

    friend bool operator==(const FileContent &, const FileContent &) = default;
};

// Reads every byte of the regular file at `path` once; absent when it cannot be opened or read,
// is no regular file, or `stop` is requested.
std::optional<FileContent> readFileContent(const QString &path, std::stop_token stop = {});

// What the file system says of the file at `path` now, following links; absent when it cannot
// be stated (gone, or in a folder closed to us).
std::optional<FileStamp> fileStampOf(const QString &path);

// What the project records of the local file at `url` as it enters: its bytes as they are now and
// the sound track `facts` describe. Absent when the file cannot be read. `probed` is the file as
// it was stated just before `facts` were probed: a file that is not so any more when its bytes
// have been read is recorded as bytes nobody has, so it is named as changed wherever it is
// compared. Without it the bytes are recorded as they are.
std::optional<RecordedMediaContent> recordMediaContent(const QUrl &url,
                                                       const std::optional<MediaFacts> &facts,
                                                       std::stop_token stop = {},
                                                       std::optional<FileStamp> probed = {});

// Whether `content` is the bytes the project recorded.
bool sameBytes(const RecordedMediaContent &recorded, const FileContent &content);

// Whether `now`, what the file system says of the file of `file`, is what it said when the
// recorded bytes were read, so that those bytes and the facts recorded with them still hold
// without a read.
bool unchangedSinceRecorded(const MediaFile &file, const std::optional<FileStamp> &now);
// The same, stating the file now.
bool unchangedSinceRecorded(const MediaFile &file);

} // namespace vellora
