#pragma once

// Joins the audio of media files end to end into one AAC file and re-encodes such a file to a
// small mono one. Functions of their inputs that block while they work: call them on a pool
// thread.

#include "model/records.h"
#include "transcription/temporary_audio_file.h"
#include "transcription/transcription_records.h"

#include <QList>
#include <QString>
#include <QUuid>

#include <optional>
#include <stop_token>

namespace vellora {

struct AudioJoinError
{
    // Where the failure came from ("FFmpeg") and its code; code 0 when there is none.
    QString domain;
    int code = 0;
    QString description;
};

// A media file left out of a join because it could not be read.
struct UnreadableMediaFile
{
    enum class Reason { NotFound, NoAccess, Damaged };
    QUuid fileId;
    QString name;
    Reason reason = Reason::Damaged;
    // The system's word for what kept the file closed ("Permission denied"); NoAccess only.
    QString systemReason{};
};

struct AudioJoinOutcome
{
    // One entry per file whose audio went in, in input order.
    QList<FileMappingEntry> fileMapping;
    // The files left out because they could not be read, in input order. They have no entry
    // in the mapping, so a result keeps their words as they were.
    QList<UnreadableMediaFile> unreadable;
    // Seconds of audio written.
    double totalSeconds = 0;
    std::optional<AudioJoinError> error;
};

inline constexpr int kCombinedAudioSampleRate = 44100;
inline constexpr int kCombinedAudioBitRate = 96000;

// Writes the first audio stream of every file to `outputPath` as mono AAC, each file's audio
// placed on the file's own timeline (a stream that starts late is preceded by silence) and
// exactly as long as the file's container duration (padded with silence or trimmed), and never
// longer than the `duration` it was imported with, so that the mapping holds for every word. A file
// that cannot be read (`unreadable` says which and why), has no audio or no positive duration is
// left out without leaving a hole; a file whose audio breaks off part-way (a damaged or truncated
// file) keeps the audio that arrived, and its entry ends there. On failure (a full disk, an encoder
// error) the output file is removed and the error says why. A stop request ends the decode promptly
// and fails the join the same way.
AudioJoinOutcome joinAudioFiles(const QList<MediaFile> &mediaFiles,
                                const QString &outputPath,
                                std::stop_token stop = {});

// The files and why they could not be read, for the user: "“a.wav” was not found, “b.wav”
// could not be opened (Permission denied) and “c.wav” is damaged".
QString describeUnreadableFiles(const QList<UnreadableMediaFile> &files);

// Decodes the first audio stream of `inputPath` and encodes it again as mono AAC at the given
// rate and bit rate, as long as the input, into a new temporary file. Empty on any failure,
// including a read error part-way through or a stop request, and then no file is left behind.
TemporaryAudioFile reencodeAudioLowBandwidth(const QString &inputPath,
                                             double targetSampleRate,
                                             int bitRate,
                                             std::stop_token stop = {});

} // namespace vellora
