/*
 * Checks the JSON reading and writing of recogniser results and file mappings, plus the text of
 * transcription errors. whisperXResultFromJson is fed hand-built documents and must either yield
 * every field or fail outright. The outputs of toJson and encodeFileMapping are inspected key by
 * key and then read back, and must equal their inputs. Results use snake_case keys and omit absent
 * optional values, while file mappings use camelCase keys, compact text and uppercase ids.
 */
#include "transcription/transcription_records.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

namespace vellora {
namespace {

// Builds a result document in which only the words, the segments and the name of the duration key
// vary. Filename, language and a duration of 12 stay fixed, so each failure case below changes
// exactly one thing.
QByteArray resultJson(const QString &wordsJson,
                      const QString &segmentsJson = QStringLiteral("[]"),
                      const QString &durationKey = QStringLiteral("total_duration"))
{
    return QStringLiteral(R"({"filename": "a.m4a", "language": "en", "words": %1,
                             "segments": %2, "%3": 12})")
        .arg(wordsJson, segmentsJson, durationKey)
        .toUtf8();
}

TEST(TranscriptionRecords, ReadsAFullResult)
{
    // The first word carries a speaker key and the segment an id, and neither is in the compared
    // structs. The parse passing shows that extra keys are ignored.
    const auto result = whisperXResultFromJson(resultJson(
        R"([{"word": "hello", "start": 0.5, "end": 1, "confidence": 0.9, "speaker": "A"},
            {"word": "there"},
            {"word": "x", "start": 2, "end": 3, "confidence": null}])",
        R"([{"text": "hello there", "start": 0, "end": 3, "id": 7}])"));
    ASSERT_TRUE(result) << result.error().toStdString();
    EXPECT_EQ(result->filename, "a.m4a");
    EXPECT_EQ(result->language, "en");
    EXPECT_DOUBLE_EQ(result->totalDuration, 12.0);
    ASSERT_EQ(result->words.size(), 3);
    EXPECT_EQ(result->words[0], (WhisperXWord{"hello", 0.5, 1.0, 0.9}));
    // A word given only its text reads back with all three optional values empty. An explicit null
    // confidence, as on the next line, reads the same as a missing one.
    EXPECT_EQ(result->words[1], (WhisperXWord{"there", std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_EQ(result->words[2], (WhisperXWord{"x", 2.0, 3.0, std::nullopt}));
    ASSERT_EQ(result->segments.size(), 1);
    EXPECT_EQ(result->segments[0], (WhisperXSegment{"hello there", 0, 3}));

    // Empty word and segment arrays are a valid result, not a failure.
    const auto empty = whisperXResultFromJson(resultJson("[]"));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->words.isEmpty());
    EXPECT_TRUE(empty->segments.isEmpty());
}

TEST(TranscriptionRecords, OneBadValueFailsTheWholeResult)
{
    struct Case
    {
        const char *name;
        QByteArray json;
    };
    // Word times and confidence may be missing or null, but a word's text and a segment's end must
    // be present and non-null. A value of the wrong JSON type is never coerced, and the duration
    // is read only from the snake_case key.
    const Case cases[] = {
        {"confidence as string", resultJson(R"([{"word": "a", "confidence": "0.5"}])")},
        {"start as string", resultJson(R"([{"word": "a", "start": "1"}])")},
        {"word missing", resultJson(R"([{"start": 1, "end": 2}])")},
        {"word null", resultJson(R"([{"word": null}])")},
        {"word not an object", resultJson(R"(["a"])")},
        {"segment without end", resultJson("[]", R"([{"text": "a", "start": 0}])")},
        {"segment end null", resultJson("[]", R"([{"text": "a", "start": 0, "end": null}])")},
        {"camel-case duration", resultJson("[]", "[]", "totalDuration")},
        {"words not an array", resultJson(R"({"word": "a"})")},
        {"filename a number", R"({"filename": 1, "language": "en", "words": [],
                                  "segments": [], "total_duration": 1})"},
        {"not an object", "[1, 2]"},
        {"not JSON", "{\"filename\": "},
    };
    for (const Case &c : cases)
        EXPECT_FALSE(whisperXResultFromJson(c.json)) << c.name;
}

TEST(TranscriptionRecords, WritesAbsentValuesAsMissingKeysAndReadsBack)
{
    const WhisperXResult result{
        "a.m4a",
        "en",
        {{"one", 0.0, 0.5, std::nullopt}, {"two", std::nullopt, std::nullopt, 0.25}},
        {{"one two", 0.0, 1.0}},
        1.0};
    const QJsonObject json = toJson(result);
    const QJsonObject first = json["words"].toArray()[0].toObject();
    // QJsonObject::keys() returns keys sorted, so these lists show exactly which keys were
    // written. An absent optional leaves no key at all rather than a null.
    EXPECT_EQ(first.keys(), (QStringList{"end", "start", "word"}));
    EXPECT_EQ(json["words"].toArray()[1].toObject().keys(), (QStringList{"confidence", "word"}));
    EXPECT_EQ(json.keys(),
              (QStringList{"filename", "language", "segments", "total_duration", "words"}));

    // Parsing the serialised text must give back an equal result, empty optionals included.
    const auto back = whisperXResultFromJson(QJsonDocument(json).toJson());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, result);
}

TEST(TranscriptionRecords, FileMappingSavedFormRoundTrips)
{
    const QUuid a = QUuid::fromString(QStringLiteral("1e0c9a4e-5f7b-4d3b-9a51-0c2d7b0f4a11"));
    const QUuid b = QUuid::createUuid();
    const QList<FileMappingEntry> mapping{{a, 0, 10.5}, {b, 10.5, 15}};
    const QByteArray saved = encodeFileMapping(mapping);
    // The saved form is compact, with no newlines or spaces anywhere.
    EXPECT_FALSE(saved.contains('\n'));
    EXPECT_FALSE(saved.contains(' '));
    // The id is written uppercase and without braces, although it was parsed from lowercase.
    EXPECT_TRUE(saved.contains("\"fileID\":\"1E0C9A4E-5F7B-4D3B-9A51-0C2D7B0F4A11\""))
        << saved.data();
    const QJsonObject first = QJsonDocument::fromJson(saved).array()[0].toObject();
    // Mapping entries use camelCase keys, unlike the snake_case keys of results.
    EXPECT_EQ(first.keys(), (QStringList{"endTime", "fileID", "startTime"}));

    const auto back = decodeFileMapping(saved);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, mapping);

    // Each of these is rejected: an object instead of an array, an id that is not a UUID, a time
    // given as a string, and text that is not JSON.
    for (const char *bad : {"{}", "[{\"fileID\": \"nope\", \"startTime\": 0, \"endTime\": 1}]",
                            "[{\"fileID\": \"1E0C9A4E-5F7B-4D3B-9A51-0C2D7B0F4A11\", "
                            "\"startTime\": \"0\", \"endTime\": 1}]",
                            "not json"})
        EXPECT_FALSE(decodeFileMapping(bad)) << bad;
    // An empty array decodes successfully to an empty mapping.
    EXPECT_TRUE(decodeFileMapping("[]"));
}

TEST(TranscriptionRecords, ErrorDescriptions)
{
    EXPECT_EQ(TranscriptionError::modalExecutionError("No API key").errorDescription(),
              "Modal execution error: No API key");
    // The prefix and separator stay even when the detail is empty.
    EXPECT_EQ(TranscriptionError::modalExecutionError("").errorDescription(),
              "Modal execution error: ");
    EXPECT_EQ(TranscriptionError::outputParsingError().errorDescription(),
              "Failed to parse Modal output");
    // toFailure carries the same text as errorDescription.
    EXPECT_EQ(TranscriptionError::outputParsingError().toFailure().message,
              "Failed to parse Modal output");
}

} // namespace
} // namespace vellora
