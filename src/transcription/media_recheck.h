#pragma once

// Holding a transcription to the media files as the project recorded them when they were added:
// each file's bytes are compared with the recorded ones before its audio is read, and checked
// again once it has been read, so that a file replaced, cut short, damaged or stripped of
// its sound since then is left out and named, instead of its new audio being placed on the
// timeline as if it were the old. A file whose bytes are the recorded ones is that recording,
// whatever a newer reader measures of it. Functions that open the files and block while they do:
// call them on a pool thread.

#include "model/media_facts.h"
#include "model/records.h"
#include "transcription/audio_join.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QUuid>

#include <optional>
#include <stop_token>
#include <vector>

namespace vellora {

struct MediaProbe;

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
        // Its bytes are not the recorded ones, though its length and sound track look the same
        // (damaged in place, or rewritten).
        Bytes,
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

// How far the probed length of a file without recorded bytes may lie from the recorded one and
// still be the same recording: the import and a later probe may differ by a frame of its audio,
// and a newer reader may measure the same bytes otherwise than the version that saved the length
// by a small share of it (an MP3 without a frame count, 0.576 s of 28.51 s), never by another
// recording's worth. The mapping never holds more than the recorded length either way.
inline constexpr double kRecordedLengthTolerance = 0.2;
inline constexpr double kRemeasuredLengthShare = 0.025;

// How what a probe of `file` measures now differs from what the project recorded of it (its
// length, and its sound track when the project recorded one), if it does. The one judge of a
// file whose bytes the project did not record, at every opening and every transcription.
std::optional<ChangedMediaFile> changeFromRecorded(const MediaFile &file, const MediaProbe &probe);

// What to record of a file the project recorded no bytes of (saved by a version that recorded
// none, or unreadable when it was added): its bytes as they are now and the sound track a probe
// finds, when what the probe measures is the recording the project holds and the file was not
// written to while it was read. Absent otherwise, or when the file cannot be read (it is judged
// again at its next read) or `stop` is requested.
std::optional<RecordedMediaContent> contentToRecord(const MediaFile &file,
                                                    std::stop_token stop = {});

// A file as it was checked just before its audio was read: what the file system said of it and
// the bytes it held.
struct ReadMediaFile
{
    FileStamp stamp;
    FileContent content;
};

// The files of a media list checked against what the project recorded of them.
struct MediaRecheck
{
    // The files as they were recorded, to be read, in list order. A file that cannot be opened
    // at all is among them: whoever reads it names it as unreadable.
    QList<MediaFile> unchanged;
    // What was read of them when they were checked, in the same order; absent for a file that
    // could not be read.
    std::vector<std::optional<ReadMediaFile>> read;
    // The files that changed since they were added, in list order.
    QList<ChangedMediaFile> changed;
    // What to record of the unchanged files the project recorded no bytes of: what was read of
    // them and the sound track their probe found.
    QHash<QUuid, RecordedMediaContent> toRecord;
    // A stop request ended the check; the lists are incomplete.
    bool stopped = false;
};

// Compares the bytes of every file of `files` with the recorded ones, reading only a file that
// is not as the file system described it when they were recorded; a file that differs, or one
// without recorded bytes, is probed again and its length and sound track compared with the
// recorded ones.
MediaRecheck recheckMediaFiles(const QList<MediaFile> &files, std::stop_token stop = {});

// The files of `checked.unchanged` whose bytes differ from what was read of them when they were
// checked, but for `leftOut`, which the join left out already. A file that cannot be stated any
// more (moved away, or its folder closed off) is not among them: what the join read of it was
// the checked bytes, read whole.
QList<ChangedMediaFile> filesChangedSince(const MediaRecheck &checked,
                                          const QList<UnreadableMediaFile> &leftOut = {},
                                          std::stop_token stop = {});

// The files and how each changed, for the user: "“a.wav” changed since it was added (it is
// now 11.33 s long, not 5.50 s) and “b.mp4” no longer has a sound track".
QString describeChangedFiles(const QList<ChangedMediaFile> &files);

// A join of the audio of `files` held to the files as recorded: the files changed since they
// were added are left out before it, the files written to while it read them are taken out of
// its mapping after it, and no entry of the mapping is longer than its file's recorded length,
// so no word can be placed past it. `changed` names the files left out, for the user.
// `recorded` holds what to record of the files without recorded bytes that the join took in
// whole, as read and unchanged while it read them.
struct CheckedAudioJoin
{
    AudioJoinOutcome outcome;
    QList<ChangedMediaFile> changed;
    QHash<QUuid, RecordedMediaContent> recorded;
};
CheckedAudioJoin joinRecordedAudio(const QList<MediaFile> &files,
                                   const QString &outputPath,
                                   std::stop_token stop = {});

} // namespace vellora
