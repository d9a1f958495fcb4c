#pragma once

// Holding a transcription to the media files as the project recorded them when they were added:
// each file is probed again before its audio is read and checked again once it has been read,
// so that a file replaced, cut short or stripped of its sound since then is left out and named,
// instead of its new audio being placed on the timeline as if it were the old. Functions that
// open the files and block while they do: call them on a pool thread.

#include "model/records.h"
#include "transcription/audio_join.h"

#include <QList>
#include <QString>
#include <QUuid>

#include <stop_token>
#include <vector>

namespace vellora {

// A media file that is no longer the one the project recorded.
struct ChangedMediaFile
{
    enum class Change {
        // Its length differs from the recorded one.
        Length,
        // It had a sound track and has none now.
        AudioGone,
        // It has a sound track it did not have, or another one (other channels or rate).
        AudioChanged,
        // It was written to while its audio was being read.
        WhileRead,
    };
    QUuid fileId;
    QString name;
    Change change = Change::Length;
    double recordedSeconds = 0;
    // Its length now (Length only).
    double nowSeconds = 0;
};

// How far a file's probed length may lie from the recorded one and still be the same recording:
// the import and a later probe may differ by a frame of its audio. The mapping never holds more
// than the recorded length either way.
inline constexpr double kRecordedLengthTolerance = 0.2;

// What identifies a file's contents on disk without reading them: a write or a replacement
// changes it.
struct FileStamp
{
    quint64 device = 0;
    quint64 inode = 0;
    qint64 size = 0;
    qint64 modifiedNanoseconds = 0;
    qint64 changedNanoseconds = 0;

    friend bool operator==(const FileStamp &, const FileStamp &) = default;
};

// The files of a media list checked against what the project recorded of them.
struct MediaRecheck
{
    // The files as they were recorded, to be read, in list order. A file that cannot be opened
    // at all is among them: whoever reads it names it as unreadable.
    QList<MediaFile> unchanged;
    // Their stamps when they were checked, in the same order; absent for a file without one.
    std::vector<std::optional<FileStamp>> stamps;
    // The files that changed since they were added, in list order.
    QList<ChangedMediaFile> changed;
};

// Probes every file of `files` again and compares its length and sound track with the recorded
// ones (a file probed without facts when it was added is compared by length only).
MediaRecheck recheckMediaFiles(const QList<MediaFile> &files);

// The files of `checked.unchanged` that were written to or replaced since they were checked.
QList<ChangedMediaFile> filesChangedSince(const MediaRecheck &checked);

// The files and how each changed, for the user: "“a.wav” changed since it was added (it is
// now 11.33 s long, not 5.50 s) and “b.mp4” no longer has a sound track".
QString describeChangedFiles(const QList<ChangedMediaFile> &files);

// A join of the audio of `files` held to the files as recorded: the files changed since they
// were added are left out before it, the files written to while it read them are taken out of
// its mapping after it, and no entry of the mapping is longer than its file's recorded length,
// so no word can be placed past it. `changed` names the files left out, for the user.
struct CheckedAudioJoin
{
    AudioJoinOutcome outcome;
    QList<ChangedMediaFile> changed;
};
CheckedAudioJoin joinRecordedAudio(const QList<MediaFile> &files,
                                   const QString &outputPath,
                                   std::stop_token stop = {});

} // namespace vellora
