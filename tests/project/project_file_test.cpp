/*
 * Tests how project documents are read, written and saved. Most tests build a ProjectState, stamp
 * it with a write time through makeProjectData, turn it into pretty-printed JSON bytes with
 * serializeProject, read those bytes back with parseProject and compare the two ends. Reading is
 * tolerant record by record: a damaged member is dropped, defaulted or clamped and counted in
 * leftOut, while unknown members are kept as raw text so they can be written back. Only text that
 * is not a JSON object is refused as a whole. writeProjectFile and readProjectFile are checked on
 * real temporary folders, including a write that fails partway inside a forked child.
 */
#include "project/project_file.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <functional>
#include <limits>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vellora {
namespace {

// Parses a UUID literal. Qt gives a null QUuid for text it cannot parse, so a typo here would show
// up as a mismatched id in a comparison rather than as a crash.
QUuid uuid(const char *text)
{
    return QUuid::fromString(QLatin1StringView(text));
}

// Parses an ISO 8601 time with optional milliseconds. The trailing Z makes the result UTC, which
// the date comparisons below depend on.
QDateTime utc(const char *iso)
{
    return QDateTime::fromString(QLatin1StringView(iso), Qt::ISODateWithMs);
}

// Two files with words, a manual and an assistant cut, both transcript ids and both buffers.
ProjectState sampleState()
{
    ProjectState s;
    s.id = uuid("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
    const QUuid video = uuid("11111111-2222-4333-8444-555555555555");
    const QUuid audio = uuid("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
    // The names hold a space and a '#' so the golden text shows how each is escaped: the URL turns
    // ' ' into %20 and '#' into %23, while the name is written exactly as given.
    s.mediaFiles = {
        {video, QUrl::fromLocalFile("/media/Interview One.mp4"), "Interview One.mp4", 12.5, true,
         utc("2023-01-02T03:04:05Z")},
        {audio, QUrl::fromLocalFile("/media/b-roll #2.m4a"), "b-roll #2.m4a", 30, false,
         utc("2023-01-02T03:04:06.500Z")},
    };
    // Keyed by media id. The audio word ends at the integer 3, which the writer puts out as 3.0,
    // and its id ends in a lowercase ab that comes out uppercase.
    s.transcriptions = QHash<QUuid, QList<WordTimestamp>>{
        {video,
         {{uuid("00000000-0000-4000-8000-000000000001"), "Hello", 0.0, 0.5},
          {uuid("00000000-0000-4000-8000-000000000002"), "world", 0.6, 1.1}}},
        {audio, {{uuid("00000000-0000-4000-8000-0000000000ab"), "say \"Grüße\"", 2.25, 3}}},
    };
    // A confidence of 1.0 and one of 0.875 show that both whole and fractional doubles round-trip.
    s.aiEditRegions = QList<RepetitionRegion>{
        {uuid("cccccccc-0000-4000-8000-000000000001"), 0.5, 0.6, "Manual cut", 1.0},
        {uuid("cccccccc-0000-4000-8000-000000000002"), 13.0, 14.25, "Repeated phrase", 0.875},
    };
    s.transcriptionId = "tr-123";
    // A UUID-shaped value held as a plain string. The golden text keeps it lowercase, while every
    // real UUID field is written uppercase.
    s.publishedTranscriptionId = "5f0c3e1a-9b7d-4c2e-8a6f-1d2c3b4a5e6f";
    // The reader's default for this flag is true, so reading back false proves the value came from
    // the text.
    s.isAutoSkipEnabled = false;
    // Nonzero buffers and durations are set so the round trip cannot pass on the reader's defaults
    // of 0.
    s.cutBufferFramesBefore = 2;
    s.cutBufferFramesAfter = 3;
    s.removeBlipsDuration = 0.25;
    s.minKeepDuration = 0.4;
    return s;
}

// The exact bytes expected for sampleState written at 2024-03-01T12:00:00.250Z: two-space
// indentation, keys in a fixed order, uppercase UUIDs, whole doubles with .0 and counts as bare
// integers. Dates are seconds since 2001-01-01 UTC, so both project dates carry the .25 of the
// write time. transcriptions and silenceRegionsPerFile are flat arrays alternating a media id with
// that file's records. The silence settings -30.0 and 0.5 appear even though the state holds none.
const char kGolden[] = R"({
  "id": "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D",
  "version": "1.0",
  "createdDate": 730987200.25,
  "modifiedDate": 730987200.25,
  "mediaFiles": [
    {
      "id": "11111111-2222-4333-8444-555555555555",
      "url": "file:///media/Interview%20One.mp4",
      "name": "Interview One.mp4",
      "duration": 12.5,
      "isVideo": true,
      "creationDate": 694321445.0
    },
    {
      "id": "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE",
      "url": "file:///media/b-roll%20%232.m4a",
      "name": "b-roll #2.m4a",
      "duration": 30.0,
      "isVideo": false,
      "creationDate": 694321446.5
    }
  ],
  "silenceRegionsPerFile": [],
  "aiEditRegions": [
    {
      "id": "CCCCCCCC-0000-4000-8000-000000000001",
      "startTime": 0.5,
      "endTime": 0.6,
      "reason": "Manual cut",
      "confidence": 1.0
    },
    {
      "id": "CCCCCCCC-0000-4000-8000-000000000002",
      "startTime": 13.0,
      "endTime": 14.25,
      "reason": "Repeated phrase",
      "confidence": 0.875
    }
  ],
  "transcriptions": [
    "11111111-2222-4333-8444-555555555555",
    [
      {
        "id": "00000000-0000-4000-8000-000000000001",
        "word": "Hello",
        "startTime": 0.0,
        "endTime": 0.5
      },
      {
        "id": "00000000-0000-4000-8000-000000000002",
        "word": "world",
        "startTime": 0.6,
        "endTime": 1.1
      }
    ],
    "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE",
    [
      {
        "id": "00000000-0000-4000-8000-0000000000AB",
        "word": "say \"Grüße\"",
        "startTime": 2.25,
        "endTime": 3.0
      }
    ]
  ],
  "transcriptionId": "tr-123",
  "publishedTranscriptionId": "5f0c3e1a-9b7d-4c2e-8a6f-1d2c3b4a5e6f",
  "isAutoSkipEnabled": false,
  "silenceThreshold": -30.0,
  "minSilenceDuration": 0.5,
  "cutBufferFramesBefore": 2,
  "cutBufferFramesAfter": 3,
  "removeBlipsDuration": 0.25,
  "minKeepDuration": 0.4
}
)";

// Compares the six fields a media record is written with, one by one. ASSERT_EQ on the sizes
// returns only from this helper, so the calling test carries on with its other checks.
void expectSameMedia(const QList<MediaFile> &actual, const QList<MediaFile> &expected)
{
    ASSERT_EQ(actual.size(), expected.size());
    for (qsizetype i = 0; i < actual.size(); ++i) {
        EXPECT_EQ(actual[i].id, expected[i].id);
        EXPECT_EQ(actual[i].url, expected[i].url);
        EXPECT_EQ(actual[i].name, expected[i].name);
        EXPECT_EQ(actual[i].duration, expected[i].duration);
        EXPECT_EQ(actual[i].isVideo, expected[i].isVideo);
        EXPECT_EQ(actual[i].creationDate, expected[i].creationDate);
    }
}

// Compares words in order by id, text and both times. Order matters, so a reader that reordered
// words would fail here.
void expectSameWords(const QList<WordTimestamp> &actual, const QList<WordTimestamp> &expected)
{
    ASSERT_EQ(actual.size(), expected.size());
    for (qsizetype i = 0; i < actual.size(); ++i) {
        EXPECT_EQ(actual[i].id, expected[i].id);
        EXPECT_EQ(actual[i].word, expected[i].word);
        EXPECT_EQ(actual[i].startTime, expected[i].startTime);
        EXPECT_EQ(actual[i].endTime, expected[i].endTime);
    }
}

TEST(ProjectFile, WritesTheDocumentByteForByteAndReadsItBack)
{
    const ProjectState state = sampleState();
    // sampleState has never been written, so the write time given here becomes both createdDate
    // and modifiedDate in the golden text.
    const auto bytes = serializeProject(makeProjectData(state, utc("2024-03-01T12:00:00.250Z")));
    ASSERT_TRUE(bytes) << bytes.error().toStdString();
    // Compared as std::string so that a mismatch prints both documents in full.
    EXPECT_EQ(bytes->toStdString(), std::string(kGolden));

    // Reading the exact same bytes back must return every field the state held.
    const auto read = parseProject(*bytes);
    ASSERT_TRUE(read) << read.error().toStdString();
    EXPECT_EQ(read->id, state.id);
    expectSameMedia(read->mediaFiles, state.mediaFiles);
    ASSERT_TRUE(read->transcriptions);
    ASSERT_EQ(read->transcriptions->size(), 2);
    // Walks the expected map and looks each key up in what was read. value() gives an empty list
    // for a missing key, which the size check in expectSameWords then catches.
    for (auto it = state.transcriptions->cbegin(); it != state.transcriptions->cend(); ++it)
        expectSameWords(read->transcriptions->value(it.key()), it.value());
    EXPECT_EQ(read->aiEditRegions, state.aiEditRegions);
    EXPECT_EQ(read->transcriptionId, state.transcriptionId);
    EXPECT_EQ(read->publishedTranscriptionId, state.publishedTranscriptionId);
    // Checks that false survives the round trip rather than the reader's default of true.
    EXPECT_EQ(read->isAutoSkipEnabled, false);
    EXPECT_EQ(read->cutBufferFramesBefore, 2);
    EXPECT_EQ(read->cutBufferFramesAfter, 3);
    EXPECT_EQ(read->removeBlipsDuration, 0.25);
    EXPECT_EQ(read->minKeepDuration, 0.4);
}

// What identifies a file's bytes and what its probe found come back as written, the file system's
// numbers bit for bit (a nanosecond time is beyond what a double holds), and bytes that changed
// before they were read whole stay bytes nobody has. A damaged part costs only that part: the
// file is then read or probed again.
TEST(ProjectFile, KeepsWhatIdentifiesAFileAndWhatItsProbeFound)
{
    ProjectState state = sampleState();
    MediaFile &video = state.mediaFiles[0];
    // The second value, 2^63 + 5, uses the top bit of an unsigned 64-bit number. The last two,
    // near 1.765e18, lie far beyond 2^53, where a double stops holding every integer, so only
    // exact integer handling brings them back equal. The third exceeds 32 bits.
    const FileStamp stamp{0xfd01, (quint64(1) << 63) + 5, 4'000'000'123, 1'765'000'000'123'456'789,
                          1'765'000'001'987'654'321};
    // A 20-byte sha1 of repeated 0x7f sits beside the stamp. The damage cases below expect the
    // sha1 to survive even when the stamp does not.
    video.recorded =
        RecordedMediaContent{4'000'000'123, QByteArray(20, '\x7f'), true, 2, 48000, stamp};
    MediaFacts facts;
    facts.startTime = 0.042;
    facts.frameRate = 23.976;
    facts.frameRateNumerator = 24000;
    facts.frameRateDenominator = 1001;
    facts.videoTrack = VideoTrackFacts{1920, 1080, 0, 1};
    facts.hasAudioTrack = true;
    facts.audioChannels = 2;
    facts.audioSampleRate = 48000;
    facts.startTimecode = "01:00:00:00";
    // Two pairs of numbers. One damage case below breaks this list by putting a string in front of
    // its first pair.
    facts.soundShifts = {{10.0, 20.0}, {31.5, 0.25}};
    video.facts = facts;
    MediaFile &audio = state.mediaFiles[1];
    // Built from five values, leaving the stamp at its default. The facts are present but all
    // default, and both must come back exactly that way.
    audio.recorded = RecordedMediaContent{1000, {}, true, 1, 44100};
    audio.facts = MediaFacts{};

    const auto bytes = serializeProject(makeProjectData(state, utc("2024-03-01T12:00:00Z")));
    ASSERT_TRUE(bytes) << bytes.error().toStdString();
    const auto read = parseProject(*bytes);
    ASSERT_TRUE(read) << read.error().toStdString();
    ASSERT_EQ(read->mediaFiles.size(), 2);
    // Whole-record equality checks every nested field, including the large integers bit for bit.
    EXPECT_EQ(read->mediaFiles[0].recorded, video.recorded);
    EXPECT_EQ(read->mediaFiles[0].facts, video.facts);
    EXPECT_EQ(read->mediaFiles[1].recorded, audio.recorded);
    EXPECT_EQ(read->mediaFiles[1].facts, audio.facts);

    // Each case replaces one member's text in the written bytes and states which optional part
    // should survive. Damage to a stamp member costs only the stamp, damage to a facts member
    // costs only the facts, and the sha1 survives all four.
    const struct
    {
        const char *name;
        const char *member;
        const char *damaged;
        bool stampKept;
        bool factsKept;
    } cases[] = {
        {"a time that is no whole number", "\"fileChangedNanoseconds\": 1765000001987654321",
         "\"fileChangedNanoseconds\": 1.5", false, true},
        {"a start that is no number", "\"startTime\": 0.042", "\"startTime\": \"soon\"", true,
         false},
        {"a frame size below zero", "\"videoWidth\": 1920", "\"videoWidth\": -1920", true, false},
        {"a sound shift that is no pair of numbers", "\"soundShifts\": [",
         "\"soundShifts\": [\"x\", ", true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy per case, so damage never builds up across cases.
        QByteArray text = *bytes;
        // Guards the replacement: if the writer's formatting changed, the search text would not
        // match and the case would silently test nothing.
        ASSERT_TRUE(text.contains(c.member));
        text.replace(c.member, c.damaged);
        const auto damaged = parseProject(text);
        // One damaged member must never make the whole document unreadable.
        ASSERT_TRUE(damaged) << damaged.error().toStdString();
        ASSERT_EQ(damaged->mediaFiles.size(), 2);
        const MediaFile &file = damaged->mediaFiles[0];
        ASSERT_TRUE(file.recorded);
        EXPECT_EQ(file.recorded->sha1, video.recorded->sha1);
        EXPECT_EQ(file.recorded->stamp.has_value(), c.stampKept);
        EXPECT_EQ(file.facts.has_value(), c.factsKept);
    }
}

TEST(ProjectFile, LeavesAbsentIdsOutAndWritesWordsOfFilesNoLongerListed)
{
    ProjectState state = sampleState();
    // Both ids are made absent to check that they are left out of the text entirely. The check for
    // "null" below covers every member at once.
    state.transcriptionId.reset();
    state.publishedTranscriptionId.reset();
    // A media id that no media record has. Its words must still be written and read back.
    const QUuid orphan = uuid("ffffffff-0000-4000-8000-000000000000");
    state.transcriptions->insert(orphan, {{QUuid::createUuid(), "gone", 1, 2}});
    const auto bytes = serializeProject(makeProjectData(state, QDateTime::currentDateTimeUtc()));
    ASSERT_TRUE(bytes);
    EXPECT_FALSE(bytes->contains("transcriptionId"));
    EXPECT_FALSE(bytes->contains("publishedTranscriptionId"));
    EXPECT_FALSE(bytes->contains("null"));

    const auto read = parseProject(*bytes);
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->transcriptionId);
    EXPECT_FALSE(read->publishedTranscriptionId);
    EXPECT_EQ(read->transcriptions->value(orphan).size(), 1);
}

// Silences live on the timeline in the state and per file in the document: the file a silence
// starts in holds it, relative to its own start, and the settings travel with them.
TEST(ProjectFile, KeepsDetectedSilencesPerFileWithTheirSettings)
{
    ProjectState state = sampleState();
    const QUuid first = uuid("dddddddd-0000-4000-8000-000000000001");
    const QUuid second = uuid("dddddddd-0000-4000-8000-000000000002");
    const QUuid third = uuid("dddddddd-0000-4000-8000-000000000003");
    // The video is 12.5 s long: the last two silences lie in the audio file.
    state.silenceRegions =
        QList<SilenceRegion>{{first, 1.25, 2.5}, {second, 12.5, 13.75}, {third, 40.0, 42.5}};
    // Settings different from the writer's defaults of -30 and 0.5, so the round trip proves they
    // travel.
    state.silenceThreshold = -47.5;
    state.minimumSilenceDuration = 0.75;
    const auto bytes = serializeProject(makeProjectData(state, QDateTime::currentDateTimeUtc()));
    ASSERT_TRUE(bytes) << bytes.error().toStdString();

    // Inspects the raw JSON to check the per-file layout: each file's id is followed by the array
    // of silences that start in it.
    const QJsonObject doc = QJsonDocument::fromJson(*bytes).object();
    const QJsonArray perFile = doc.value("silenceRegionsPerFile").toArray();
    // The video keeps the first silence. The audio file, which starts at the video's 12.5 s, takes
    // the other two shifted back: 12.5–13.75 becomes 0–1.25 and 40–42.5 becomes 27.5–30.
    ASSERT_EQ(perFile.size(), 4);
    EXPECT_EQ(perFile[0].toString(), "11111111-2222-4333-8444-555555555555");
    EXPECT_EQ(perFile[1].toArray().size(), 1);
    EXPECT_EQ(perFile[2].toString(), "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE");
    const QJsonArray inAudio = perFile[3].toArray();
    ASSERT_EQ(inAudio.size(), 2);
    // A silence starting exactly at 12.5 belongs to the audio file, so a boundary counts as the
    // start of the later file.
    EXPECT_EQ(inAudio[0].toObject().value("id").toString(), "DDDDDDDD-0000-4000-8000-000000000002");
    EXPECT_EQ(inAudio[0].toObject().value("startTime").toDouble(), 0.0);
    EXPECT_EQ(inAudio[1].toObject().value("endTime").toDouble(), 30.0);
    EXPECT_EQ(doc.value("silenceThreshold").toDouble(), -47.5);
    EXPECT_EQ(doc.value("minSilenceDuration").toDouble(), 0.75);

    // Reading adds each file's start back to its silences, giving the original three timeline
    // regions.
    const auto read = parseProject(*bytes);
    ASSERT_TRUE(read) << read.error().toStdString();
    EXPECT_EQ(read->silenceRegions, state.silenceRegions);
    EXPECT_EQ(read->silenceThreshold, -47.5);
    EXPECT_EQ(read->minimumSilenceDuration, 0.75);

    // A document of an older writer: the empty map and fixed settings leave the state's own.
    state.silenceRegions = QList<SilenceRegion>{};
    // With the silence list emptied, the text holds an empty map. The reader then leaves the
    // silences and both settings unset, even though the state still held -47.5 and 0.75.
    const auto older =
        parseProject(*serializeProject(makeProjectData(state, QDateTime::currentDateTimeUtc())));
    ASSERT_TRUE(older);
    EXPECT_FALSE(older->silenceRegions);
    EXPECT_FALSE(older->silenceThreshold);
    EXPECT_FALSE(older->minimumSilenceDuration);
}

// A damaged silence costs only itself; silences of a file the project no longer lists are not
// placed on the timeline.
TEST(ProjectFile, ReadsDamagedSilencesRecordByRecord)
{
    // File a lasts 10 s and file b 5 s, so b starts at 10 on the timeline. b's second silence
    // lacks an endTime, the ffff… id matches no media file, and minSilenceDuration is a string.
    const QByteArray doc =
        R"({"mediaFiles":[{"id":"11111111-2222-4333-8444-555555555555",)"
        R"("url":"file:///a.mp4","name":"a","duration":10,"isVideo":true,)"
        R"("creationDate":1},{"id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee",)"
        R"("url":"file:///b.wav","name":"b","duration":5,"isVideo":false,)"
        R"("creationDate":2}],"silenceRegionsPerFile":[)"
        R"("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee",[)"
        R"({"id":"dddddddd-0000-4000-8000-000000000001","startTime":1,"endTime":2},)"
        R"({"id":"dddddddd-0000-4000-8000-000000000002","startTime":3}],)"
        R"("ffffffff-0000-4000-8000-000000000000",[)"
        R"({"id":"dddddddd-0000-4000-8000-000000000003","startTime":1,"endTime":2}],)"
        R"("11111111-2222-4333-8444-555555555555",[)"
        R"({"id":"dddddddd-0000-4000-8000-000000000004","startTime":4,"endTime":5}]],)"
        R"("silenceThreshold":-50,"minSilenceDuration":"long"})";
    const auto read = parseProject(doc);
    ASSERT_TRUE(read) << read.error().toStdString();
    // Expected in timeline order, not document order: a's silence at 4–5 first, then b's 1–2
    // shifted by a's 10 s to 11–12.
    const QList<SilenceRegion> expected{{uuid("dddddddd-0000-4000-8000-000000000004"), 4, 5},
                                        {uuid("dddddddd-0000-4000-8000-000000000001"), 11, 12}};
    EXPECT_EQ(read->silenceRegions, expected);
    // A usable threshold is kept even though its sibling setting is damaged; the string duration
    // alone is left unset.
    EXPECT_EQ(read->silenceThreshold, -50);
    EXPECT_FALSE(read->minimumSilenceDuration);
}

// An integer beyond 64 bits reads as the number it is, and is refused only where an exact integer
// is needed; nesting deeper than usual inside a key nobody reads does not refuse the document.
TEST(ProjectFile, HugeIntegersAndDeepNestingCostOnlyTheirValue)
{
    // duration and cutBufferFramesBefore hold a 30-digit integer, and extra wraps 2000 nested
    // arrays inside a member the reader does not know.
    const QByteArray doc = R"({"mediaFiles":[{"id":"11111111-2222-4333-8444-555555555555",)"
                           R"("url":"file:///a.mp4","name":"a","duration":)"
                           R"(123456789012345678901234567890,"isVideo":true,"creationDate":1}],)"
                           R"("cutBufferFramesBefore":123456789012345678901234567890,)"
                           R"("cutBufferFramesAfter":7,"extra":)" +
                           QByteArray(2000, '[') + QByteArray(2000, ']') + "}";
    const auto read = parseProject(doc);
    ASSERT_TRUE(read) << read.error().toStdString();
    ASSERT_EQ(read->mediaFiles.size(), 1);
    // A duration is a double, so the huge integer reads as its nearest double.
    EXPECT_EQ(read->mediaFiles[0].duration, 123456789012345678901234567890.0);
    // A frame count needs an exact integer, so this one falls back to the default 0 instead of
    // being clamped as an in-range overshoot would be.
    EXPECT_EQ(read->cutBufferFramesBefore, 0);
    EXPECT_EQ(read->cutBufferFramesAfter, 7);
    // Nested too deep to be written out again, the unknown member is counted as left out.
    EXPECT_TRUE(read->unknownMembers.isEmpty());
    EXPECT_EQ(read->leftOut.other, 1);
}

TEST(ProjectFile, RefusesToWriteANumberJsonCannotHold)
{
    ProjectState state = sampleState();
    // JSON has no token for infinity, so serialization must fail rather than produce text the
    // reader would refuse.
    state.mediaFiles[0].duration = std::numeric_limits<double>::infinity();
    const auto bytes = serializeProject(makeProjectData(state, QDateTime::currentDateTimeUtc()));
    EXPECT_FALSE(bytes);
}

TEST(ProjectFile, FailsOnTextThatIsNotAJsonObject)
{
    // Numbers that are no JSON numbers fail too, however far beyond a double or 64 bits they reach.
    for (const char *text :
         {"", "not json", "{\"id\": ", "[1, 2]", "\"text\"", "null", "42", "{\"x\": 1e400e5}",
          "{\"x\": 0123456789012345678901234567890}", "{\"x\": -1e400.5}",
          // A number is never a member's name, whatever reading it takes.
          "{\"id\": \"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D\", 1e400: \"top\"}",
          "{\"x\": {123456789012345678901234567890: \"a\"}}",
          "{\"x\": [1e400, {-98765432109876543210987654321\r\n\t : 1}]}"}) {
        // Covers text that is not JSON, JSON whose top level is not an object, malformed numbers
        // (a second exponent, a leading zero, a fraction after an exponent) and numbers used as
        // member names. All of these must come back as the same single error message.
        const auto read = parseProject(QByteArray(text));
        ASSERT_FALSE(read) << text;
        EXPECT_EQ(read.error(), "Invalid project file format") << text;
    }
}

// A document around `members` (JSON object members without the braces).
QByteArray doc(const std::string &members)
{
    // Wraps bare members in braces; empty members give the empty object {}.
    return QByteArray::fromStdString("{" + members + "}");
}

// Two well-formed media ids shared by the damaged-document and write-back cases.
const char kFileA[] = "11111111-1111-4111-8111-111111111111";
const char kFileB[] = "22222222-2222-4222-8222-222222222222";

// A media record with all six required members, valid except possibly the url. extra is spliced in
// before the closing brace and must begin with a comma.
std::string mediaJson(const char *id, const std::string &url, const std::string &extra = {})
{
    std::string m = std::string(R"({"id":")") + id + R"(","url":")" + url +
                    R"(","name":"n","duration":1.5,"isVideo":false,"creationDate":0)";
    return m + extra + "}";
}

// One scenario: a name for SCOPED_TRACE, the members that doc wraps into a document, and the
// checks run on the state that parseProject returns.
struct DamagedCase
{
    const char *name;
    std::string members;
    std::function<void(const ProjectState &)> check;
};

TEST(ProjectFile, ReadsDamagedDocumentsRecordByRecord)
{
    // A complete word record, the baseline the damaged words below are measured against.
    const std::string w1 = R"({"id":"00000000-0000-4000-8000-000000000001","word":"one",)"
                           R"("startTime":0,"endTime":1})";
    const std::string noId = R"({"word":"two","startTime":1,"endTime":2})";
    // A word whose id is a string but not a UUID.
    const std::string badId = R"({"id":"word-3","word":"three","startTime":2,"endTime":3})";
    // A word with a valid id but no endTime.
    const std::string noEnd = R"({"id":"00000000-0000-4000-8000-000000000004","word":"four",)"
                              R"("startTime":3})";
    const std::string region = R"({"id":"cccccccc-0000-4000-8000-000000000001","startTime":1,)"
                               R"("endTime":2,"reason":"Manual cut","confidence":1})";
    // A region identical to the first one except that it lacks a reason.
    const std::string regionNoReason =
        R"({"id":"cccccccc-0000-4000-8000-000000000002","startTime":1,"endTime":2,)"
        R"("confidence":1})";
    // Quoted ids for building the alternating id-then-records arrays.
    const std::string a = std::string("\"") + kFileA + "\"";
    const std::string b = std::string("\"") + kFileB + "\"";

    const QList<DamagedCase> cases = {
        {"empty transcriptions", R"("transcriptions":[])",
         [](const ProjectState &s) {
             // An empty array gives a present but empty map, unlike the unset map a non-array
             // gives.
             ASSERT_TRUE(s.transcriptions);
             EXPECT_TRUE(s.transcriptions->isEmpty());
         }},
        {"single element", R"("transcriptions":[")" + std::string(kFileA) + R"("])",
         [](const ProjectState &s) { EXPECT_TRUE(s.transcriptions->isEmpty()); }},
        {"trailing fifth element ignored",
         R"("transcriptions":[)" + a + ",[" + w1 + "]," + b + ",[" + w1 + "]," + a + "]",
         [](const ProjectState &s) {
             // Four elements form two pairs. The fifth, a lone id with no records after it, is
             // ignored, so A keeps its one word.
             EXPECT_EQ(s.transcriptions->size(), 2);
             EXPECT_EQ(s.transcriptions->value(uuid(kFileA)).size(), 1);
         }},
        {"words: fresh ids for missing or malformed ones, incomplete ones dropped",
         R"("transcriptions":[)" + a + ",[" + w1 + "," + noId + "," + badId + "," + noEnd + "]]",
         [](const ProjectState &s) {
             const QList<WordTimestamp> words = s.transcriptions->value(uuid(kFileA));
             // Four words in, three out: w1 keeps its id, the word with no id and the word with a
             // bad id get fresh ids, and the word without an endTime is dropped.
             ASSERT_EQ(words.size(), 3);
             EXPECT_EQ(words[0].id, uuid("00000000-0000-4000-8000-000000000001"));
             EXPECT_EQ(words[1].word, "two");
             EXPECT_FALSE(words[1].id.isNull());
             EXPECT_EQ(words[2].word, "three");
             EXPECT_FALSE(words[2].id.isNull());
             // Two words given fresh ids must still differ from each other.
             EXPECT_NE(words[1].id, words[2].id);
         }},
        {"a word array holding a non-object skips only that pair",
         R"("transcriptions":[)" + a + ",[" + w1 + ",\"x\"]," + b + ",[" + w1 + "]]",
         [](const ProjectState &s) {
             // A's array holds a string, so A's whole pair is dropped while B's pair reads
             // normally.
             EXPECT_FALSE(s.transcriptions->contains(uuid(kFileA)));
             EXPECT_TRUE(s.transcriptions->contains(uuid(kFileB)));
         }},
        {"a malformed file id skips the pair",
         R"("transcriptions":["nope",[)" + w1 + "]," + b + ",[" + w1 + "]]",
         [](const ProjectState &s) { EXPECT_EQ(s.transcriptions->size(), 1); }},
        {"the later of two pairs for one file wins",
         R"("transcriptions":[)" + a + ",[" + w1 + "]," + a + ",[" + noId + "," + badId + "]]",
         [](const ProjectState &s) { EXPECT_EQ(s.transcriptions->value(uuid(kFileA)).size(), 2); }},
        {"transcriptions that are not an array are left out", R"("transcriptions":{})",
         [](const ProjectState &s) { EXPECT_FALSE(s.transcriptions); }},
        {"media: a bad url or a missing date drops only that file",
         R"("mediaFiles":[)" + mediaJson(kFileA, "file:///m/a.mp4") + "," + R"({"id":")" + kFileB +
             R"(","url":5,"name":"n","duration":1,"isVideo":true,"creationDate":0},)" +
             R"({"id":"33333333-3333-4333-8333-333333333333","url":"file:///m/c.mp4",)"
             R"("name":"c","duration":12,"isVideo":true},)" +
             mediaJson("44444444-4444-4444-8444-444444444444", "file:///m/d.mp4") + "]",
         [](const ProjectState &s) {
             // Of four records, B has a numeric url and the third lacks a creationDate. The other
             // two remain, in document order.
             ASSERT_EQ(s.mediaFiles.size(), 2);
             EXPECT_EQ(s.mediaFiles[0].id, uuid(kFileA));
             EXPECT_EQ(s.mediaFiles[0].url, QUrl::fromLocalFile("/m/a.mp4"));
             EXPECT_EQ(s.mediaFiles[1].id, uuid("44444444-4444-4444-8444-444444444444"));
         }},
        {"media: only absolute local file urls",
         R"("mediaFiles":[)" + mediaJson(kFileA, "https://example.com/a.mp4") + "," +
             mediaJson(kFileA, "file://server/share/a.mp4") + "," +
             mediaJson(kFileA, "file:a.mp4") + "," + mediaJson(kFileA, "/m/a.mp4") + "," +
             mediaJson(kFileA, "file:///m/a.mp4?x=1") + "," +
             mediaJson(kFileB, "file:///m/b%20c.mp4") + "," +
             mediaJson(kFileA, "file://localhost/m/d%20e.mp4") + "," +
             mediaJson("33333333-3333-4333-8333-333333333333", "file://LOCALHOST/m/f.mp4") + "]",
         [](const ProjectState &s) {
             // "localhost" names this computer; the URL then carries no host.
             ASSERT_EQ(s.mediaFiles.size(), 3);
             // Kept are B and the two localhost records. Refused are an https url, a host other
             // than localhost, a relative file: url, a bare path and a url with a query. Percent
             // escapes decode to spaces in the local path.
             EXPECT_EQ(s.mediaFiles[0].url.toLocalFile(), "/m/b c.mp4");
             EXPECT_EQ(s.mediaFiles[1].url, QUrl::fromLocalFile("/m/d e.mp4"));
             EXPECT_EQ(s.mediaFiles[2].url, QUrl::fromLocalFile("/m/f.mp4"));
         }},
        {"media: a record repeating an id is left out, its silences taken once",
         R"("mediaFiles":[)" + mediaJson(kFileA, "file:///m/a.mp4") + "," +
             mediaJson(kFileA, "file:///m/again.mp4") + "," + mediaJson(kFileB, "file:///m/b.mp4") +
             R"(],"silenceRegionsPerFile":[)" + a +
             R"(,[{"id":"dddddddd-0000-4000-8000-000000000001","startTime":0.5,"endTime":1}]])",
         [](const ProjectState &s) {
             // The second record repeats A's id, so it is dropped and counted. A's silence is
             // placed once, not once per record carrying the id.
             ASSERT_EQ(s.mediaFiles.size(), 2);
             EXPECT_EQ(s.mediaFiles[0].url, QUrl::fromLocalFile("/m/a.mp4"));
             EXPECT_EQ(s.mediaFiles[1].id, uuid(kFileB));
             EXPECT_EQ(s.leftOut.mediaFiles, 1);
             ASSERT_TRUE(s.silenceRegions);
             EXPECT_EQ(s.silenceRegions->size(), 1);
         }},
        {"media: one non-object refuses the whole list",
         R"("mediaFiles":[)" + mediaJson(kFileA, "file:///m/a.mp4") + R"(,"x"])",
         [](const ProjectState &s) { EXPECT_TRUE(s.mediaFiles.isEmpty()); }},
        {"media: an integer duration, a date far out of range",
         R"("mediaFiles":[{"id":")" + std::string(kFileA) +
             R"(","url":"file:///a.mp4","name":"a","duration":12,"isVideo":false,)"
             R"("creationDate":1},{"id":")" +
             kFileB +
             R"(","url":"file:///b.mp4","name":"b","duration":1,"isVideo":false,)"
             R"("creationDate":1e300}])",
         [](const ProjectState &s) {
             // B's creationDate of 1e300 seconds lies beyond any date, so B is dropped. A's
             // integer duration reads as 12.0.
             ASSERT_EQ(s.mediaFiles.size(), 1);
             EXPECT_EQ(s.mediaFiles[0].duration, 12.0);
             // A creationDate of 1 is one second after 2001-01-01 UTC, the zero point of every
             // date in the document.
             EXPECT_EQ(s.mediaFiles[0].creationDate, utc("2001-01-01T00:00:01Z"));
         }},
        {"regions: an incomplete one is dropped",
         R"("aiEditRegions":[)" + region + "," + regionNoReason + "]",
         [](const ProjectState &s) {
             ASSERT_TRUE(s.aiEditRegions);
             // The region without a reason is dropped, so a reason is required.
             ASSERT_EQ(s.aiEditRegions->size(), 1);
             EXPECT_EQ(s.aiEditRegions->first().reason, "Manual cut");
         }},
        {"regions: one non-object leaves the regions out",
         R"("aiEditRegions":[)" + region + R"(,7])",
         [](const ProjectState &s) { EXPECT_FALSE(s.aiEditRegions); }},
        {"settings: defaults when missing",
         R"("id":"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d","silenceThreshold":-50)",
         [](const ProjectState &s) {
             // Ids compare equal whatever the case of their hex digits, so the lowercase text
             // matches the uppercase literal.
             EXPECT_EQ(s.id, uuid("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"));
             // A missing flag defaults to true and missing counts and durations to 0. Optional
             // ids, words and regions stay unset, and the media list is empty.
             EXPECT_TRUE(s.isAutoSkipEnabled);
             EXPECT_EQ(s.cutBufferFramesBefore, 0);
             EXPECT_EQ(s.cutBufferFramesAfter, 0);
             EXPECT_EQ(s.removeBlipsDuration, 0);
             EXPECT_EQ(s.minKeepDuration, 0);
             EXPECT_FALSE(s.transcriptionId);
             EXPECT_FALSE(s.publishedTranscriptionId);
             EXPECT_FALSE(s.transcriptions);
             EXPECT_FALSE(s.aiEditRegions);
             EXPECT_TRUE(s.mediaFiles.isEmpty());
         }},
        {"settings: wrong kinds take defaults",
         R"("isAutoSkipEnabled":"no","cutBufferFramesBefore":2.5,"cutBufferFramesAfter":1e300,)"
         R"("transcriptionId":7,"publishedTranscriptionId":null,"removeBlipsDuration":"0.5",)"
         R"("minKeepDuration":true)",
         [](const ProjectState &s) {
             // Each wrong kind takes the default a missing member would get: a string flag, a
             // fractional count of 2.5, a count of 1e300 that no integer holds, a numeric id, a
             // null id, a numeric string and a boolean duration.
             EXPECT_TRUE(s.isAutoSkipEnabled);
             EXPECT_EQ(s.cutBufferFramesBefore, 0);
             EXPECT_EQ(s.cutBufferFramesAfter, 0);
             EXPECT_EQ(s.removeBlipsDuration, 0);
             EXPECT_EQ(s.minKeepDuration, 0);
             EXPECT_FALSE(s.transcriptionId);
             EXPECT_FALSE(s.publishedTranscriptionId);
         }},
        {"settings: integral counts written as floats count",
         R"("cutBufferFramesBefore":4.0,"cutBufferFramesAfter":2)",
         [](const ProjectState &s) {
             // 4.0 is a whole number, so it counts as 4 just like the integer 2.
             EXPECT_EQ(s.cutBufferFramesBefore, 4);
             EXPECT_EQ(s.cutBufferFramesAfter, 2);
         }},
        {"settings: values outside their control's range are held to it",
         R"("cutBufferFramesBefore":31,"cutBufferFramesAfter":-2,"removeBlipsDuration":-0.5,)"
         R"("minKeepDuration":1e300)",
         [](const ProjectState &s) {
             // Counts are held to the range 0–30, the blip duration to at least 0 and the keep
             // duration to at most 5.0. Each of the four clamped values is counted in
             // leftOut.fields.
             EXPECT_EQ(s.cutBufferFramesBefore, 30);
             EXPECT_EQ(s.cutBufferFramesAfter, 0);
             EXPECT_EQ(s.removeBlipsDuration, 0);
             EXPECT_EQ(s.minKeepDuration, 5.0);
             EXPECT_EQ(s.leftOut.fields, 4);
         }},
        {"id: a string that is no UUID leaves the project without one", R"("id":"project-1")",
         [](const ProjectState &s) { EXPECT_FALSE(s.id); }},
        {"id: missing gives a new one", R"("version":"1.0")",
         [](const ProjectState &s) {
             // A missing id gets a new, non-null one, unlike a string that is not a UUID, which
             // leaves the id unset.
             ASSERT_TRUE(s.id);
             EXPECT_FALSE(s.id->isNull());
         }},
        {"id: not a string gives a new one", R"("id":12)",
         [](const ProjectState &s) { EXPECT_TRUE(s.id); }},
        {"id: braces are not the canonical form",
         R"("id":"{0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d}")",
         [](const ProjectState &s) { EXPECT_FALSE(s.id); }},
        {"id: a digit that is not hex is no UUID", R"("id":"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4g")",
         [](const ProjectState &s) { EXPECT_FALSE(s.id); }},
        {"id: a hyphen out of place is no UUID", R"("id":"0a1b2c3d4-e5f-4a6b-8c7d-9e0f1a2b3c4d")",
         [](const ProjectState &s) { EXPECT_FALSE(s.id); }},
        {"words: of two members of one name the last counts",
         R"("transcriptions":[")" + std::string(kFileA) +
             R"(",[{"id":"00000000-0000-4000-8000-000000000001","word":"one","startTime":0,)"
             R"("endTime":1,"word":"uno","id":"00000000-0000-4000-8000-0000000000ff"}]])",
         [](const ProjectState &s) {
             const QList<WordTimestamp> words = s.transcriptions->value(uuid(kFileA));
             ASSERT_EQ(words.size(), 1);
             // When a member name repeats within one object, the later value wins for both word
             // and id.
             EXPECT_EQ(words[0].word, "uno");
             EXPECT_EQ(words[0].id, uuid("00000000-0000-4000-8000-0000000000ff"));
         }},
    };

    // Every document must still read; only the check differs between cases.
    for (const DamagedCase &c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = parseProject(doc(c.members));
        ASSERT_TRUE(read) << read.error().toStdString();
        c.check(*read);
    }
}

// Members this version does not know, of the document and of a media record, come back
// unchanged when the document is written again, whichever parser read it; a name the writer
// writes itself keeps the writer's value.
TEST(ProjectFile, WritesBackWhatItDoesNotKnow)
{
    // Unknown nested structure with mixed kinds and a null. It is compared as parsed JSON rather
    // than as text.
    const std::string layout = R"({"lanes":[1,"two",{"three":true,"four":null}],"zoom":1.5})";
    // A number beyond 64 bits sends the document to the general parser.
    for (const std::string &tail :
         {std::string(), std::string(R"(,"big":1234567890123456789012345)")}) {
        SCOPED_TRACE(tail.empty() ? "fast parser" : "general parser");
        const QByteArray text =
            doc(R"("id":"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d","version":"1.0",)"
                R"("timelineLayout":)" +
                layout + R"(,"mediaFiles":[)" +
                mediaJson(kFileA, "file:///m/a.mp4", R"(,"colorLabel":"red")") + "," +
                mediaJson(kFileB, "file:///m/b.mp4") + "]" + tail);
        const auto read = parseProject(text);
        ASSERT_TRUE(read) << read.error().toStdString();
        // Unknown members are kept rather than left out, so nothing counts as lost, and version
        // 1.0 is not newer.
        EXPECT_FALSE(read->leftOut.any());
        EXPECT_FALSE(read->newerVersion);
        ASSERT_EQ(read->mediaFiles.size(), 2);

        const auto bytes =
            serializeProject(makeProjectData(*read, QDateTime::currentDateTimeUtc()));
        ASSERT_TRUE(bytes) << bytes.error().toStdString();
        const QJsonObject written = QJsonDocument::fromJson(*bytes).object();
        // Compared as parsed objects, so differences in whitespace in the written text do not
        // matter.
        EXPECT_EQ(written["timelineLayout"].toObject(),
                  QJsonDocument::fromJson(QByteArray::fromStdString(layout)).object());
        const QJsonArray media = written["mediaFiles"].toArray();
        EXPECT_EQ(media[0].toObject()["colorLabel"], "red");
        // B had no extra members, so only its six required ones are written; nothing is added to a
        // record that lacked it.
        EXPECT_EQ(media[1].toObject().size(), 6);
        if (!tail.empty()) {
            // The huge integer read by the general parser comes back with the same double value.
            EXPECT_EQ(written["big"].toDouble(), 1234567890123456789012345.0);
        }
    }

    ProjectState state = sampleState();
    // Unknown members are held as a name and raw JSON text. One of them collides with a name the
    // writer writes itself.
    state.unknownMembers = {{"cutBufferFramesAfter", "99"}, {"later", "[1]"}};
    const auto bytes = serializeProject(makeProjectData(state, QDateTime::currentDateTimeUtc()));
    ASSERT_TRUE(bytes);
    // The colliding name appears only once, carrying the state's 3 rather than the unknown
    // member's 99.
    EXPECT_EQ(bytes->count("\"cutBufferFramesAfter\""), 1);
    const QJsonObject written = QJsonDocument::fromJson(*bytes).object();
    EXPECT_EQ(written["cutBufferFramesAfter"], 3);
    EXPECT_EQ(written["later"], QJsonArray({1}));
}

// A value of a kind the reader cannot use is counted as left out, so that the document's
// original can be kept before a write loses it; null counts as absent. A version newer than
// the one written here is noted.
TEST(ProjectFile, CountsValuesItCannotUseAndNotesANewerFormat)
{
    // One document's members, together with the expected count in leftOut.fields and the expected
    // newerVersion.
    struct Case
    {
        std::string members;
        int fields;
        std::optional<QString> newer;
    };
    // Nulls are never counted. A numeric id or a non-UUID string id counts. A minKeepDuration of
    // 5.5 is clamped to 5 and counts, and so does a createdDate of the wrong kind. Versions 2.0
    // and 1.10 are noted as newer than 1.0; 1.0 and 0.9 are not.
    const QList<Case> cases = {
        {R"("cutBufferFramesBefore":"3")", 1, {}},
        {R"("transcriptionId":7,"publishedTranscriptionId":null)", 1, {}},
        {R"("isAutoSkipEnabled":"no","cutBufferFramesAfter":2.5,"silenceThreshold":"loud")", 3, {}},
        {R"("id":12)", 1, {}},
        {R"("id":"project-1")", 1, {}},
        {R"("id":null,"transcriptionId":"tr","cutBufferFramesBefore":4.0)", 0, {}},
        {R"("minKeepDuration":1e400,"removeBlipsDuration":0.5)", 1, {}},
        {R"("minKeepDuration":5.5,"createdDate":"yesterday")", 2, {}},
        {R"("version":"2.0")", 0, QStringLiteral("2.0")},
        {R"("version":"1.10")", 0, QStringLiteral("1.10")},
        {R"("version":"1.0")", 0, {}},
        {R"("version":"0.9")", 0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.members);
        const auto read = parseProject(doc(c.members));
        ASSERT_TRUE(read) << read.error().toStdString();
        EXPECT_EQ(read->leftOut.fields, c.fields);
        // In these cases only fields are ever left out, so any() follows the field count.
        EXPECT_EQ(read->leftOut.any(), c.fields > 0);
        EXPECT_EQ(read->newerVersion, c.newer);
    }
}

// A number beyond a double's range costs only its own value wherever it stands, and numbers
// beyond 64 bits in members this version does not know are written back as they were read.
TEST(ProjectFile, NumbersBeyondADoubleOrSixtyFourBitsCostOnlyTheirValue)
{
    // An unknown member holding a number beyond a double, integers beyond 64 bits, a null and a
    // string that only looks like a number.
    const std::string future =
        R"({"a":1e400,"b":123456789012345678901234567890,"c":[-98765432109876543210987654321,)"
        R"(1.5,null,"1e400"],"d":null})";
    const QByteArray text = doc(
        R"("minKeepDuration":1e400,"cutBufferFramesBefore":2,"future":)" + future +
        R"(,"mediaFiles":[)" + mediaJson(kFileA, "file:///m/a.mp4", R"(,"size":1E+400)") +
        R"(],"transcriptions":[")" + kFileA +
        R"(",[{"word":"a","startTime":1e400,"endTime":2},{"word":"b","startTime":2,"endTime":3}]])");
    const auto read = parseProject(text);
    ASSERT_TRUE(read) << read.error().toStdString();
    // Only minKeepDuration counts as a field left out. The word starting at 1e400 is dropped and
    // counted under words, while the media record's unknown 1E+400 and the future member are kept.
    EXPECT_EQ(read->leftOut.fields, 1);
    EXPECT_EQ(read->leftOut.words, 1);
    EXPECT_EQ(read->minKeepDuration, 0);
    EXPECT_EQ(read->cutBufferFramesBefore, 2);
    ASSERT_EQ(read->mediaFiles.size(), 1);
    ASSERT_TRUE(read->transcriptions);
    EXPECT_EQ(read->transcriptions->value(uuid(kFileA)).size(), 1);

    // Written back as read, and again after a second read of what was written.
    auto bytes = serializeProject(makeProjectData(*read, QDateTime::currentDateTimeUtc()));
    ASSERT_TRUE(bytes) << bytes.error().toStdString();
    // Two passes: writing must keep the raw number text, exponent case and plus sign included, and
    // reading that output and writing it again must keep it once more.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        EXPECT_TRUE(bytes->contains(QByteArray("\"future\": ") + future.c_str()))
            << bytes->toStdString();
        EXPECT_TRUE(bytes->contains("\"size\": 1E+400")) << bytes->toStdString();
        EXPECT_FALSE(bytes->contains("vellora-verbatim"));
        const auto again = parseProject(*bytes);
        ASSERT_TRUE(again) << again.error().toStdString();
        bytes = serializeProject(makeProjectData(*again, QDateTime::currentDateTimeUtc()));
        ASSERT_TRUE(bytes) << bytes.error().toStdString();
    }
}

// CPU time of the calling thread: a busy machine slows the wall clock, hardly this.
double threadSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    // Whole seconds plus nanoseconds divided by 1e9, as one double.
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The least CPU time of a few runs of `work`: a busy machine can only lengthen a run.
double leastSeconds(const std::function<void()> &work)
{
    // Three runs; keeping the minimum discards runs slowed by other load.
    double least = std::numeric_limits<double>::max();
    for (int run = 0; run < 3; ++run) {
        const double start = threadSeconds();
        work();
        least = std::min(least, threadSeconds() - start);
    }
    return least;
}

// `count` members unknown here, each holding a number the fast reader refuses; their names
// sort in their order, as the general parser's tree holds them.
UnknownMembers hugeMembers(int count)
{
    UnknownMembers members;
    // Names x000000, x000001 and so on. Zero-padding to six digits makes text order match numeric
    // order, up to a million members.
    for (int i = 0; i < count; ++i)
        members.append({QStringLiteral("x%1").arg(i, 6, 10, QLatin1Char('0')), "1e400"});
    return members;
}

// Reading and writing grow with the document whatever numbers it holds: one number the fast
// reader refuses once made every long list quadratic to read, and many of them made the write
// quadratic. Sixteen times the document may cost somewhat more than sixteen times the work on a
// busy machine, never the 256 times of a quadratic step.
TEST(ProjectFile, ReadsAndWritesInTimeLinearInTheDocumentWhateverNumbersItHolds)
{
    struct Case
    {
        const char *name;
        int size;
        // The work at size `n`, made ready beforehand, which checks its own result.
        std::function<std::function<void()>(int n)> prepare;
    };
    // A long list of objects beside one number the fast parser refuses and, when `deep`, nesting
    // deeper than it takes, which sends the text to the general parser.
    const auto readList = [](const char *number, bool deep = false) {
        // Called once per size outside the timing. Only the returned work, which parses and
        // checks, is measured.
        return [number, deep](int n) {
            QByteArray list = "[";
            for (int i = 0; i < n; ++i)
                list += i ? R"(,{"a":1})" : R"({"a":1})";
            list += ']';
            // 2000 nested arrays when deep, otherwise a plain 0.
            const QByteArray nested = deep ? QByteArray(2000, '[') + QByteArray(2000, ']') : "0";
            const QByteArray text = R"({"xHuge":)" + QByteArray(number) + R"(,"xList":)" + list +
                                    R"(,"xNested":)" + nested + "}";
            return [text, list, number, deep] {
                const auto read = parseProject(text);
                ASSERT_TRUE(read) << read.error().toStdString();
                // Nested too deep to be written out again, a member is left out.
                UnknownMembers expected{{"xHuge", number}, {"xList", list}};
                if (!deep)
                    expected.append({QStringLiteral("xNested"), "0"});
                // Unknown members are expected in the order xHuge, xList, xNested, which is also
                // their document order here.
                EXPECT_EQ(read->unknownMembers, expected);
            };
        };
    };
    const QList<Case> cases = {
        // Each record repeating one id once brought every silence of that id again.
        {"media records sharing one id, with silences of that id", 50,
         [](int n) {
             std::string media;
             std::string silences;
             for (int i = 0; i < n; ++i) {
                 const char *comma = i ? "," : "";
                 media += comma;
                 media += mediaJson(kFileA, "file:///m/a.mp4");
                 silences += comma;
                 // Silence ids differ in their last twelve digits, which hold i in hex,
                 // zero-padded.
                 silences += R"({"id":"dddddddd-0000-4000-8000-)" +
                             QByteArray::number(i, 16).rightJustified(12, '0').toStdString() +
                             R"(","startTime":0.5,"endTime":1})";
             }
             const QByteArray text =
                 doc(R"("mediaFiles":[)" + media + R"(],"silenceRegionsPerFile":[")" + kFileA +
                     R"(",[)" + silences + "]]");
             return [text, n] {
                 const auto read = parseProject(text);
                 ASSERT_TRUE(read) << read.error().toStdString();
                 // Only the first of the n records sharing A's id is kept; the other n − 1 are
                 // counted as left out.
                 EXPECT_EQ(read->mediaFiles.size(), 1);
                 EXPECT_EQ(read->leftOut.mediaFiles, n - 1);
                 const auto bytes =
                     serializeProject(makeProjectData(*read, QDateTime::currentDateTimeUtc()));
                 ASSERT_TRUE(bytes) << bytes.error().toStdString();
                 // Pretty-printed, yet never larger than twice the compact text it was read from.
                 EXPECT_LT(bytes->size(), 2 * text.size());
             };
         }},
        {"a number beyond a double beside a long list", 2000, readList("1e400")},
        {"an integer beyond 64 bits beside a long list", 2000,
         readList("123456789012345678901234567890")},
        {"a number beyond a double beside a long list and deep nesting", 2000,
         readList("1e400", true)},
        {"members holding numbers beyond a double, read", 1000,
         [](int n) {
             // n unknown members each holding 1e400, followed by a version member.
             QByteArray text = "{";
             for (const auto &[name, number] : hugeMembers(n))
                 text += '"' + name.toUtf8() + "\":" + number + ',';
             text += R"("version":"1.0"})";
             return [text, n] {
                 const auto read = parseProject(text);
                 ASSERT_TRUE(read) << read.error().toStdString();
                 // The members must come back in exactly the order hugeMembers(n) lists them.
                 EXPECT_EQ(read->unknownMembers, hugeMembers(n));
             };
         }},
        {"members holding numbers beyond a double, written", 1000,
         [](int n) {
             // Built outside the timing, so only serializeProject and the second read are
             // measured.
             ProjectState state = sampleState();
             state.unknownMembers = hugeMembers(n);
             const ProjectData data = makeProjectData(state, QDateTime::currentDateTimeUtc());
             return [data, n] {
                 const auto bytes = serializeProject(data);
                 ASSERT_TRUE(bytes) << bytes.error().toStdString();
                 // Every 1e400 is written back as text, exactly once per member.
                 EXPECT_EQ(bytes->count(": 1e400"), n);
                 EXPECT_FALSE(bytes->contains("vellora-verbatim"));
                 const auto again = parseProject(*bytes);
                 ASSERT_TRUE(again) << again.error().toStdString();
                 EXPECT_EQ(again->unknownMembers, hugeMembers(n));
             };
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const double small = leastSeconds(c.prepare(c.size));
        const double large = leastSeconds(c.prepare(16 * c.size));
        // Sixteen times the size must cost under 48 times the time. Linear work takes about 16
        // times, a quadratic step about 256 times, and the margin absorbs a busy machine.
        EXPECT_LT(large, 48 * small) << small << " s, then " << large << " s at 16 times the size";
    }
}

// A document keeps the date it was created and the newer format it states across writes; word,
// cut and silence records holding members this version does not know are counted.
TEST(ProjectFile, KeepsItsCreationDateAndNewerFormatAndCountsUnknownRecordMembers)
{
    // Version 2.1 and a createdDate of 700000000. A word with speaker, a region with source and a
    // silence with kind each carry one member this version does not know.
    const QByteArray text =
        doc(R"("version":"2.1","createdDate":700000000,"mediaFiles":[)" +
            mediaJson(kFileA, "file:///m/a.mp4") + R"(],"transcriptions":[")" + kFileA +
            R"(",[{"word":"a","startTime":1,"endTime":2,"speaker":"Ann"},)"
            R"({"word":"b","startTime":2,"endTime":3}]],)"
            R"("aiEditRegions":[{"id":"cccccccc-0000-4000-8000-000000000001","startTime":0.5,)"
            R"("endTime":0.6,"reason":"Manual cut","confidence":1,"source":"ai"}],)"
            R"("silenceRegionsPerFile":[")" +
            kFileA +
            R"(",[{"id":"dddddddd-0000-4000-8000-000000000001","startTime":0.1,)"
            R"("endTime":0.2,"kind":"room tone"}]])");
    const auto read = parseProject(text);
    ASSERT_TRUE(read) << read.error().toStdString();
    // The three unknown record members are counted, yet every record is still read.
    EXPECT_EQ(read->leftOut.unknownInRecords, 3);
    EXPECT_TRUE(read->leftOut.any());
    EXPECT_EQ(read->transcriptions->value(uuid(kFileA)).size(), 2);
    ASSERT_TRUE(read->aiEditRegions);
    EXPECT_EQ(read->aiEditRegions->size(), 1);
    ASSERT_TRUE(read->silenceRegions);
    EXPECT_EQ(read->silenceRegions->size(), 1);

    const QDateTime now = utc("2026-12-16T01:00:00Z");
    const auto bytes = serializeProject(makeProjectData(*read, now));
    ASSERT_TRUE(bytes);
    const QJsonObject written = QJsonDocument::fromJson(*bytes).object();
    // The created date stays as read and the modified date becomes the write time. The newer
    // version 2.1 is written back instead of 1.0.
    EXPECT_EQ(written["createdDate"].toDouble(), 700000000.0);
    EXPECT_EQ(written["modifiedDate"].toDouble(), secondsSinceReferenceDate(now));
    EXPECT_EQ(written["version"].toString(), "2.1");

    // A project never written is created when it is first written.
    ProjectState fresh = sampleState();
    // A state never written before has no created date of its own, so it takes the write time and
    // version 1.0.
    const auto first = serializeProject(makeProjectData(fresh, now));
    ASSERT_TRUE(first);
    EXPECT_EQ(QJsonDocument::fromJson(*first).object()["createdDate"].toDouble(),
              secondsSinceReferenceDate(now));
    EXPECT_EQ(QJsonDocument::fromJson(*first).object()["version"].toString(), "1.0");
}

TEST(ProjectFile, ReplacesTheFileWithoutRewritingTheEarlierOneInPlace)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("p.vellora");
    // writeProjectFile takes a path and raw bytes and returns a result that tests true on success.
    ASSERT_TRUE(writeProjectFile(path, "first"));
    // A second name for the earlier file: a save that rewrote it in place would show here.
    const QString link = dir.filePath("earlier");
    // A hard link gives the first file's contents a second name that does not change when the path
    // is saved again.
    ASSERT_EQ(::link(QFile::encodeName(path).constData(), QFile::encodeName(link).constData()), 0);

    // A save that truncated and rewrote the existing file would make the link read "second" too.
    // Reading "first" shows that the path now points at a new file.
    ASSERT_TRUE(writeProjectFile(path, "second"));
    QFile saved(path), earlier(link);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    ASSERT_TRUE(earlier.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll(), "second");
    EXPECT_EQ(earlier.readAll(), "first");
    // Only the saved file and the link remain, so no temporary file is left behind.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 2);
}

// A full disk, made without root: a child process whose files may not grow past a few bytes, so
// that a real write fails (EFBIG). Small documents are written only when the save commits, large
// ones while they are written; either way the earlier file stays as it was and the save fails.
TEST(ProjectFile, AWriteThatFailsLeavesTheEarlierFileByteIdentical)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("p.vellora");
    // 799 bytes written by the parent before any limit is set, so the earlier file is already
    // larger than the child's 128-byte limit.
    const QByteArray earlier(799, 'e');
    // 900 bytes is the small document and 200000 the large one.
    for (const qsizetype size : {qsizetype(900), qsizetype(200'000)}) {
        SCOPED_TRACE(size);
        ASSERT_TRUE(writeProjectFile(path, earlier));
        const pid_t child = fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            // Exceeding the size limit sends SIGXFSZ, which would kill the child. With it ignored,
            // the write call fails with EFBIG instead.
            std::signal(SIGXFSZ, SIG_IGN);
            // Soft and hard limit of 128 bytes for any file this process writes.
            const rlimit limit{128, 128};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
                _exit(3);
            const Result<void> written = writeProjectFile(path, QByteArray(size, 'n'));
            // _exit skips the test framework's exit handlers in the child. 0 means the write
            // reported failure, as required; 1 means it claimed success.
            _exit(written ? 1 : 0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // The child must exit normally; death by signal would mean the failure was never turned
        // into an error.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the failed write reported success";
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        // The earlier 799 bytes must be unchanged, even though the failed write was larger than
        // 128 bytes.
        EXPECT_EQ(file.readAll(), earlier);
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 1)
            << "no temporary file is left";
    }
}

TEST(ProjectFile, ReportsWriteAndReadFailures)
{
    QTemporaryDir dir;
    // The folder does not exist, so the write fails and the error must name the path.
    const auto intoMissingFolder = writeProjectFile(dir.filePath("missing/p.vellora"), "x");
    ASSERT_FALSE(intoMissingFolder);
    EXPECT_TRUE(intoMissingFolder.error().contains("missing/p.vellora"));
    // A path that names a folder cannot be written as a file.
    EXPECT_FALSE(writeProjectFile(dir.path(), "x"));

    // Reading a file that does not exist fails with an error naming the file.
    const auto read = readProjectFile(dir.filePath("absent.vellora"));
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().contains("absent.vellora"));
}

} // namespace
} // namespace vellora
