#pragma once

// The words both transcription roads deliver (the recogniser's result for the combined audio),
// the file mapping that ties the combined audio back to the media files, their JSON forms, and
// the error of the transcription roads. Plain values, safe on any thread.
//
// Times are seconds on the combined audio: 0 is the start of the first media file in it.

#include "platform/result.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QUuid>

#include <optional>

namespace vellora {

namespace settings_key {
// The file mapping of the last combined audio prepared for upload (compact JSON bytes).
inline constexpr char kLastFileMappingData[] = "lastFileMappingData";
} // namespace settings_key

struct WhisperXWord
{
    QString word;
    std::optional<double> start;
    std::optional<double> end;
    std::optional<double> confidence;

    friend bool operator==(const WhisperXWord &, const WhisperXWord &) = default;
};

struct WhisperXSegment
{
    QString text;
    double start = 0;
    double end = 0;

    friend bool operator==(const WhisperXSegment &, const WhisperXSegment &) = default;
};

struct WhisperXResult
{
    QString filename;
    QString language;
    QList<WhisperXWord> words;
    QList<WhisperXSegment> segments;
    double totalDuration = 0;

    friend bool operator==(const WhisperXResult &, const WhisperXResult &) = default;
};

// Where one media file's audio lies in the combined audio. Consecutive entries of a mapping
// touch; a file left out of the combined audio has no entry.
struct FileMappingEntry
{
    QUuid fileID;
    double startTime = 0;
    double endTime = 0;

    friend bool operator==(const FileMappingEntry &, const FileMappingEntry &) = default;
};

// Reading is strict: a required key that is missing, null or of the wrong JSON type fails the
// whole read, as does an optional value of the wrong type; unknown keys are ignored. Numbers
// written as strings are not numbers.
Result<WhisperXWord> whisperXWordFromJson(const QJsonValue &value);
Result<WhisperXSegment> whisperXSegmentFromJson(const QJsonValue &value);
Result<WhisperXResult> whisperXResultFromJson(const QJsonValue &value);
// Parses `json` as one JSON object and reads it as a result.
Result<WhisperXResult> whisperXResultFromJson(const QByteArray &json);

// Absent optional values are left out (no key, not null).
QJsonObject toJson(const WhisperXWord &word);
QJsonObject toJson(const WhisperXSegment &segment);
QJsonObject toJson(const WhisperXResult &result);

// The saved form of a mapping: a compact JSON array of {"fileID", "startTime", "endTime"}
// objects, the id in upper-case canonical form.
QByteArray encodeFileMapping(const QList<FileMappingEntry> &mapping);
// Fails on anything but an array of such objects with a valid UUID and numeric times.
Result<QList<FileMappingEntry>> decodeFileMapping(const QByteArray &data);

// The error of the transcription roads: a failure of the server upload, or a recogniser that
// returned no result. Platform and engine errors are passed on as they are, not wrapped here.
class TranscriptionError
{
public:
    enum class Kind { ModalExecutionError, OutputParsingError };

    static TranscriptionError modalExecutionError(QString message)
    {
        return TranscriptionError(Kind::ModalExecutionError, std::move(message));
    }
    static TranscriptionError outputParsingError()
    {
        return TranscriptionError(Kind::OutputParsingError, {});
    }

    Kind kind() const { return m_kind; }
    // The message of a modal execution error; empty for the other case.
    const QString &message() const { return m_message; }
    // What the user reads.
    QString errorDescription() const;
    // The description as the message of a failed Result.
    Failure toFailure() const { return fail(errorDescription()); }

    friend bool operator==(const TranscriptionError &, const TranscriptionError &) = default;

private:
    TranscriptionError(Kind kind, QString message) : m_kind(kind), m_message(std::move(message)) {}

    Kind m_kind;
    QString m_message;
};

} // namespace vellora
