#include "cloud/cloud_client.h"
#include "cloud/edit_versions.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace vellora {
namespace {

AIEditVersion version(const char *processingId, qint64 number, const char *status = "completed")
{
    AIEditVersion v;
    v.processingId = QString::fromLatin1(processingId);
    v.versionNumber = number;
    v.status = QString::fromLatin1(status);
    return v;
}

QJsonArray cuts(const char *json)
{
    return QJsonDocument::fromJson(json).array();
}

// Three words in a 10 s file and one in a 5 s file behind it.
QList<FlatWord> fourWords()
{
    const MediaFile a{QUuid::createUuid(), {}, "a.mp4", 10, true, {}};
    const MediaFile b{QUuid::createUuid(), {}, "b.mp4", 5, true, {}};
    const MediaFile silent{QUuid::createUuid(), {}, "c.mp4", 3, true, {}};
    QHash<QUuid, QList<WordTimestamp>> words{
        {a.id, {{QUuid::createUuid(), "one", 0.5, 1.0}, {QUuid::createUuid(), "two", 1.2, 1.6}}},
        {b.id, {{QUuid::createUuid(), "four", 1.0, 1.5}}},
        // Words of a file outside the media list are not part of the list.
        {QUuid::createUuid(), {{QUuid::createUuid(), "stray", 0, 1}}},
    };
    // The silent file first moves everything after it by 3 s.
    QList<FlatWord> list = flatWordList({silent, a, b}, words);
    return list;
}

TEST(EditHistory, ReadsDeduplicatesAndSortsTheVersions)
{
    const QByteArray body = R"({"success":true,"edits":[
        {"processing_id":"p1","version_number":2,"cuts_count":5,"stats":{"cuts_count":9,"removal_percentage":8.4},
         "status":"completed","mode":"quick","prompt_version":"mcp-2","created_at":"2026-01-02T10:00:00.000Z"},
        {"processing_id":"p1","version_number":2,"status":"running"},
        {"processing_id":"p1","version_number":3,"stats":{"cuts_count":7}},
        {"version_number":9},
        {"processing_id":7,"version_number":8},
        {"processing_id":"p0"},
        {"processing_id":"p2","version_number":2,"cuts_count":1.5}
    ]})";
    const std::optional<QList<AIEditVersion>> versions = parseEditHistory(body);
    ASSERT_TRUE(versions);
    QStringList ids;
    for (const AIEditVersion &v : *versions)
        ids.append(v.id());
    EXPECT_EQ(ids, (QStringList{"p1-3", "p1-2", "p2-2", "p0-0"}));
    const AIEditVersion &full = (*versions)[1];
    EXPECT_EQ(full.cutsCount, 5);
    EXPECT_EQ(full.removalPercentage, 8.4);
    EXPECT_EQ(full.mode, QStringLiteral("quick"));
    EXPECT_EQ(full.promptVersion, QStringLiteral("mcp-2"));
    EXPECT_EQ(full.createdAt, QStringLiteral("2026-01-02T10:00:00.000Z"));
    const AIEditVersion &bare = (*versions)[0];
    EXPECT_EQ(bare.cutsCount, 7);
    EXPECT_EQ(bare.removalPercentage, std::nullopt);
    EXPECT_EQ(bare.status, QStringLiteral("unknown"));
    EXPECT_EQ(bare.mode, QStringLiteral("full_edit"));
    EXPECT_EQ(bare.promptVersion, QString());
    // A count that is not integral falls back to 0.
    EXPECT_EQ((*versions)[2].cutsCount, 0);

    EXPECT_EQ(parseEditHistory(R"({"success":true,"edits":[]})"), QList<AIEditVersion>{});
    for (const char *bad : {R"({"success":false,"edits":[]})", R"({"success":"true","edits":[]})",
                            R"({"success":true})", R"({"success":true,"edits":[1]})",
                            R"([{"success":true}])", "not json", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(parseEditHistory(bad), std::nullopt);
    }
}

TEST(EditHistory, NewVersionRule)
{
    struct Case
    {
        const char *name;
        QList<AIEditVersion> before;
        QList<AIEditVersion> after;
        std::optional<QString> active;
        bool expected;
    };
    const Case cases[] = {
        {"first answer after an empty list", {}, {version("p2", 2)}, std::nullopt, false},
        {"new completed version",
         {version("p1", 1)},
         {version("p2", 2), version("p1", 1)},
         std::nullopt,
         true},
        {"old first entry completed meanwhile",
         {version("p1", 4, "running")},
         {version("p1", 4)},
         std::nullopt,
         false},
        {"newest completed is the active run",
         {version("p1", 1)},
         {version("p2", 2)},
         QStringLiteral("p2"),
         false},
        {"other run active", {version("p1", 1)}, {version("p2", 2)}, QStringLiteral("p1"), true},
        {"nothing completed",
         {version("p1", 1)},
         {version("p2", 2, "running")},
         std::nullopt,
         false},
        {"capital C does not count",
         {version("p1", 1)},
         {version("p2", 2, "Completed")},
         std::nullopt,
         false},
        {"empty answer", {version("p1", 1)}, {}, std::nullopt, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(announcesNewVersion(c.before, c.after, c.active), c.expected);
    }
}

TEST(AiCuts, BothFormsRangesAndInvertedCuts)
{
    const QList<FlatWord> words = fourWords();
    ASSERT_EQ(words.size(), 3);
    EXPECT_DOUBLE_EQ(words[0].startTime, 3.5);
    EXPECT_DOUBLE_EQ(words[2].startTime, 14.0);

    const ParsedCuts parsed = parseCutRegions(cuts(R"([
        {"start_time":1.0,"endTime":2.5,"reason":"ramble","confidence":0.4},
        {"startTime":4,"end_time":5},
        {"startIndex":0,"endIndex":2},
        {"startIndex":1,"endIndex":1,"reason":"um"},
        {"start_time":3.0,"startIndex":2,"endIndex":2},
        {"start_time":3.0},
        {"startIndex":3,"endIndex":3},
        {"startIndex":-1,"endIndex":0},
        {"startIndex":0},
        {"startIndex":0.5,"endIndex":1},
        {"start_time":"1","end_time":2},
        {"start_time":9.0,"end_time":8.0},
        {"startIndex":2,"endIndex":0},
        {"start_time":6.0,"end_time":6.0}
    ])"),
                                              words, QString::fromLatin1(kDefaultFillerReason));
    struct Expected
    {
        double start;
        double end;
        const char *reason;
        double confidence;
    };
    const Expected expected[] = {
        {1.0, 2.5, "ramble", 0.4},
        {4, 5, "AI removed content", 1.0},
        {3.5, 14.5, "AI detected filler", 1.0},
        {4.2, 4.6, "um", 1.0},
        {14.0, 14.5, "AI detected filler", 1.0},
        {6.0, 6.0, "AI removed content", 1.0},
    };
    ASSERT_EQ(parsed.regions.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        EXPECT_DOUBLE_EQ(parsed.regions[i].startTime, expected[i].start);
        EXPECT_DOUBLE_EQ(parsed.regions[i].endTime, expected[i].end);
        EXPECT_EQ(parsed.regions[i].reason, QString::fromLatin1(expected[i].reason));
        EXPECT_DOUBLE_EQ(parsed.regions[i].confidence, expected[i].confidence);
    }
    EXPECT_EQ(parsed.outOfBounds, 2);
    // "start_time" alone, "startIndex" alone, a fractional index, a text start and the two
    // inverted cuts.
    EXPECT_EQ(parsed.malformed, 6);
}

TEST(AiCuts, SilencesAroundWords)
{
    const QList<FlatWord> words{{QUuid::createUuid(), "a", 0.5, 1.0},
                                {QUuid::createUuid(), "b", 2.6, 3.0}};
    QList<RepetitionRegion> silences = silenceRegionsAroundWords(words, 5.5);
    ASSERT_EQ(silences.size(), 2);
    EXPECT_EQ(silences[0].reason, QStringLiteral("Silence/pause"));
    EXPECT_DOUBLE_EQ(silences[0].startTime, 1.0);
    EXPECT_DOUBLE_EQ(silences[0].endTime, 2.6);
    EXPECT_EQ(silences[1].reason, QStringLiteral("Ending silence"));
    EXPECT_DOUBLE_EQ(silences[1].endTime, 5.5);
    EXPECT_EQ(silenceRegionsAroundWords(words, 5.0).size(), 1);

    // Exactly 2.0 s of lead-in and exactly 1.0 s of gap are kept.
    const QList<FlatWord> edges{{QUuid::createUuid(), "a", 2.0, 2.5},
                                {QUuid::createUuid(), "b", 3.5, 4.0}};
    EXPECT_TRUE(silenceRegionsAroundWords(edges, 4.0).isEmpty());
    const QList<FlatWord> late{{QUuid::createUuid(), "a", 2.5, 3.0}};
    silences = silenceRegionsAroundWords(late, 3.0);
    ASSERT_EQ(silences.size(), 1);
    EXPECT_EQ(silences[0].reason, QStringLiteral("Initial silence"));
    EXPECT_TRUE(silenceRegionsAroundWords({}, 100).isEmpty());
}

TEST(AiResults, LatestCompletedLookupTable)
{
    using Outcome = LatestCompletedLookup::Outcome;
    const QString project = QStringLiteral("AB12CD34-0000-4000-8000-000000000001");
    struct Case
    {
        const char *name;
        QByteArray body;
        Outcome outcome;
        const char *id;
    };
    const Case cases[] = {
        {"first completed in server order wins",
         R"({"success":true,"edits":[
            {"project_uuid":"ab12cd34-0000-4000-8000-000000000001","status":"running","processing_id":"r"},
            {"project_uuid":"ab12cd34-0000-4000-8000-000000000001","status":"COMPLETED","processing_id":"x"},
            {"project_uuid":"AB12CD34-0000-4000-8000-000000000001","status":"completed","processing_id":"y"}]})",
         Outcome::Found, "x"},
        {"other projects and missing project ids never match",
         R"({"success":true,"edits":[{"project_uuid":"other","status":"completed","processing_id":"o"},
            {"status":"completed","processing_id":"n"}]})",
         Outcome::NoneCompleted, ""},
        {"first completed without an id ends the search",
         R"({"success":true,"edits":[
            {"project_uuid":"AB12CD34-0000-4000-8000-000000000001","status":"completed"},
            {"project_uuid":"AB12CD34-0000-4000-8000-000000000001","status":"completed","processing_id":"z"}]})",
         Outcome::NoneCompleted, ""},
        {"success false", R"({"success":false,"edits":[]})", Outcome::InvalidAnswer, ""},
        {"not JSON", "<html>", Outcome::InvalidAnswer, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const LatestCompletedLookup found = findLatestCompletedEdit(c.body, project);
        EXPECT_EQ(found.outcome, c.outcome);
        EXPECT_EQ(found.processingId, QString::fromLatin1(c.id));
    }
}

TEST(CloudRequests, QueryValuesKeepOnlyUnreservedCharacters)
{
    EXPECT_EQ(percentEncodeQueryValue(QStringLiteral("AZaz09-._~")), "AZaz09-._~");
    EXPECT_EQ(percentEncodeQueryValue(QStringLiteral("a&b=c+d e/f?#%é")),
              "a%26b%3Dc%2Bd%20e%2Ff%3F%23%25%C3%A9");
}

} // namespace
} // namespace vellora
