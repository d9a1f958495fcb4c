#pragma once

// The project file: the records written into a ".vellora" document, the writer that turns them
// into pretty-printed JSON with a fixed key order, and the tolerant reader that takes a document
// apart key by key, so that a damaged record costs only that record. Pure functions of their
// inputs; safe on any thread.

#include "model/records.h"
#include "platform/result.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>
#include <QUrl>
#include <QUuid>

#include <memory>
#include <optional>
#include <utility>

namespace vellora {

inline constexpr char kProjectFileExtension[] = "vellora";
inline constexpr char kProjectFormatVersion[] = "1.0";
inline constexpr char kInvalidProjectFileFormat[] = "Invalid project file format";

// Members of a document or of one of its records that this version does not know (written by a
// newer one, or by another program): each its name and its value as JSON text, kept as read so
// that a save writes them back unchanged.
using UnknownMembers = QList<std::pair<QString, QByteArray>>;

struct MediaFileData
{
    QUuid id;
    QUrl url;
    QString name;
    double duration = 0;
    bool isVideo = false;
    QDateTime creationDate;
    // Absent in a document of a version that recorded none.
    std::optional<RecordedMediaContent> recorded;
    // What the file's probe found, kept so that a file unchanged since its bytes were recorded
    // need not be probed again; absent in a document of a version that kept none.
    std::optional<MediaFacts> facts;
    // Written after the members above.
    UnknownMembers unknownMembers;
};

struct SilenceRegionData
{
    QUuid id;
    double startTime = 0;
    double endTime = 0;
};

struct RepetitionRegionData
{
    QUuid id;
    double startTime = 0;
    double endTime = 0;
    QString reason;
    double confidence = 0;
};

struct WordTimestampData
{
    QUuid id;
    QString word;
    double startTime = 0;
    double endTime = 0;
};

// The document as written, fields in writing order. Maps keyed by media-file id are kept as
// lists of pairs so that the written order is fixed.
struct ProjectData
{
    QUuid id;
    QString version = QString::fromLatin1(kProjectFormatVersion);
    QDateTime createdDate;
    QDateTime modifiedDate;
    // Written after every member this version knows, except those of a name already written.
    UnknownMembers unknownMembers;
    QList<MediaFileData> mediaFiles;
    QList<std::pair<QUuid, QList<SilenceRegionData>>> silenceRegionsPerFile;
    QList<RepetitionRegionData> aiEditRegions;
    // Written only when there are any.
    QList<RestoredSpan> restoredSpans;
    QList<std::pair<QUuid, QList<WordTimestampData>>> transcriptions;
    std::optional<QString> transcriptionId;
    std::optional<QString> publishedTranscriptionId;
    bool isAutoSkipEnabled = true;
    double silenceThreshold = -30.0;
    double minSilenceDuration = 0.5;
    qint64 cutBufferFramesBefore = 0;
    qint64 cutBufferFramesAfter = 0;
    double removeBlipsDuration = 0;
    double minKeepDuration = 0;
};

// The part of the editing state that a project keeps. The writer is given one; the reader
// returns one.
struct ProjectState
{
    // Reading: a new random id when the document has none, absent when its id is not a UUID.
    std::optional<QUuid> id;
    QList<MediaFile> mediaFiles;
    // Reading: absent when the document's value is not an array (the state keeps its own).
    std::optional<QHash<QUuid, QList<WordTimestamp>>> transcriptions;
    bool isAutoSkipEnabled = true;
    qint64 cutBufferFramesBefore = 0;
    qint64 cutBufferFramesAfter = 0;
    // Seconds; 0 (off) when the document holds none, as documents written before they were
    // kept do.
    double removeBlipsDuration = 0;
    double minKeepDuration = 0;
    // Reading: absent when the document's value is not an array of objects.
    std::optional<QList<RepetitionRegion>> aiEditRegions;
    // The words the user restored, timeline seconds. Reading: none when the document holds none,
    // as documents written before restores were kept all do.
    QList<RestoredSpan> restoredSpans;
    std::optional<QString> transcriptionId;
    std::optional<QString> publishedTranscriptionId;
    // Detected silences in timeline seconds. The document keeps them per media file, relative to
    // the file's start, so a silence of a file no longer in the media list is not written.
    // Reading: absent when the document holds none, as documents written before silences were
    // kept all do.
    std::optional<QList<SilenceRegion>> silenceRegions;
    // The settings the silences were detected with. Reading: taken only together with silences,
    // since older documents hold fixed values here that were never the user's.
    std::optional<double> silenceThreshold;
    std::optional<double> minimumSilenceDuration;

    // Reading: the records the tolerant reader could not read and left out, by kind. A document
    // written from this state no longer holds them.
    struct LeftOut
    {
        // Also the records repeating the id of an earlier one.
        int mediaFiles = 0;
        int words = 0;
        int cuts = 0;
        int silences = 0;
        // Lists of the wrong type and map entries whose key or value is damaged.
        int other = 0;
        // Single values of a kind the reader cannot use (a count given as text, an id as a
        // number, a number beyond a double's range) or outside the range of the control that
        // sets them: the state holds a default, or the nearest value of the range, in their
        // place.
        int fields = 0;
        // Word, cut and silence records holding members this version does not know: the record
        // is read, those members are not kept.
        int unknownInRecords = 0;
        bool any() const
        {
            return mediaFiles + words + cuts + silences + other + fields + unknownInRecords > 0;
        }
    };
    LeftOut leftOut;

    // The members the reader does not know, of the document and of each media record by the
    // record's id; a document written from this state holds them again, unchanged.
    UnknownMembers unknownMembers;
    QHash<QUuid, UnknownMembers> unknownMediaMembers;
    // Reading: the format version the document states, when it is newer than the one this
    // program writes. Writing: written in place of this program's, so that the newer program
    // still knows the document for one of its own.
    std::optional<QString> newerVersion;
    // When the project was first saved; a write keeps it. Reading: absent when the document
    // holds no usable date. Writing: absent for a project never saved before.
    std::optional<QDateTime> createdDate;
};

// What a project file held when it was last read or written here. A save compares the file on
// disk with it first, so that what another program or window wrote meanwhile is never replaced
// unnoticed; a modification time cannot tell apart two writes within its resolution, the hash
// can. Only stamps taken by one process are compared.
struct ProjectFileStamp
{
    qint64 size = 0;
    size_t hash = 0;
    bool operator==(const ProjectFileStamp &) const = default;
};

ProjectFileStamp stampOf(const QByteArray &bytes);

// The stamp of the file at `path` as it is now; nullopt when there is no file there.
Result<std::optional<ProjectFileStamp>> stampProjectFile(const QString &path);

// Dates are stored as seconds since 2001-01-01 00:00:00 UTC.
double secondsSinceReferenceDate(const QDateTime &date);
QDateTime dateFromReferenceSeconds(double seconds);

// The document for `state` saved at `now`; created at `now` too unless the state keeps an
// earlier date. `state.id` must be set. Word lists follow the media
// order, then the lists of files no longer in the media list, by id.
ProjectData makeProjectData(const ProjectState &state, const QDateTime &now);

// UTF-8, pretty-printed, keys in field order, absent optionals left out. Fails on a number that
// JSON cannot hold (infinite or NaN).
Result<QByteArray> serializeProject(const ProjectData &data);

// Replaces the file at `path` by `bytes` through a temporary file in the same folder and an
// atomic rename: a crash or a full disk leaves the earlier file whole.
Result<void> writeProjectFile(const QString &path, const QByteArray &bytes);

// A document as the JSON reader left it, before its records are built: the two steps of
// parseProject() apart, so that each can be measured. Refers to nothing outside itself.
class ParsedProject
{
public:
    // The reader's own form, opaque outside it.
    struct Parsed;
    explicit ParsedProject(std::unique_ptr<Parsed> parsed);
    ParsedProject(ParsedProject &&) noexcept;
    ParsedProject &operator=(ParsedProject &&) noexcept;
    ~ParsedProject();

    const Parsed &parsed() const { return *m_parsed; }

private:
    std::unique_ptr<Parsed> m_parsed;
};

// The JSON step: fails when the text is not JSON or its top level is not an object ("Invalid
// project file format").
Result<ParsedProject> parseProjectJson(const QByteArray &bytes);
// The records of a parsed document, taken with the tolerance of the format.
Result<ProjectState> buildProjectState(const ParsedProject &parsed);

// Reads a document with the tolerance of the format: fails only when the text is not JSON or
// its top level is not an object ("Invalid project file format"). Media records are kept only
// with a local absolute "file:" URL.
Result<ProjectState> parseProject(const QByteArray &bytes);

// Reads and parses the file at `path`; a read error comes back as it is. `stamp`, when given,
// receives the stamp of the bytes read.
Result<ProjectState> readProjectFile(const QString &path, ProjectFileStamp *stamp = nullptr);

} // namespace vellora
