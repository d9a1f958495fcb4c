#include "project/fcpxml_writer.h"
#include "project/xmeml_writer.h"
#include "support/media_factory.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <limits>

namespace vellora {
namespace {

const QUuid kEvent("11111111-2222-3333-4444-555555555555");
const QUuid kProject("aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee");

QString golden(const QString &name)
{
    QFile file(QStringLiteral(VELLORA_GOLDEN_DIR "/") + name);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
    return QString::fromUtf8(file.readAll());
}

// xmllint accepts the document as well-formed XML.
bool wellFormed(const QString &document)
{
    QTemporaryDir dir;
    QFile file(dir.filePath("doc.xml"));
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(document.toUtf8());
    file.close();
    return test::runTool("xmllint", {"--noout", file.fileName()});
}

TimelineMedia video(
    const QString &name, double duration, float rate, double transformA = 1, double transformB = 0)
{
    return {QUuid::createUuid(),
            QUrl::fromLocalFile("/media/" + name),
            name,
            duration,
            true,
            TimelineVideoTrack{1920, 1080, rate, transformA, transformB},
            true,
            2};
}

TimelineMedia audio(const QString &name, double duration, int channels)
{
    return {QUuid::createUuid(),
            QUrl::fromLocalFile("/media/" + name),
            name,
            duration,
            false,
            std::nullopt,
            true,
            channels};
}

QList<RepetitionRegion> cuts(std::initializer_list<std::pair<double, double>> ranges)
{
    QList<RepetitionRegion> list;
    for (auto [start, end] : ranges)
        list.append({QUuid::createUuid(), start, end, "Manual cut", 1.0});
    return list;
}

TEST(FcpxmlWriter, MatchesGoldenDocuments)
{
    struct Case
    {
        const char *golden;
        TimelineDocumentInputs inputs;
        QList<qint64> startCounts;
    };
    const TimelineMedia interview = video("Interview.mov.mp4", 10, 30000.0f / 1001);
    const std::vector<Case> cases{
        // 25 fps, no cuts, no timecode.
        {"single_25fps.fcpxml", {{video("Talk.mp4", 10, 25)}, {}, std::nullopt, 10}, {0}},
        // 29.97 fps in 1/30000 s units, a 01:00:00:00 timecode, a cut inside the first file,
        // one across the boundary, a piece too short for a clip, escaping.
        {"ntsc_timecode_cuts.fcpxml",
         {{interview, audio("Q&A <1>.m4a", 5, 1)},
          cuts({{4, 6}, {9.5, 10.0005}, {12, 14.9995}}),
          QUrl::fromLocalFile("/projects/My Edit.vellora"),
          9.5},
         {timecodeCount(1, 0, 0, 0, 30000.0f / 1001), 0}},
        // No video track anywhere: 30 fps and 1920 x 1080.
        {"audio_only.fcpxml", {{audio("voice.m4a", 3, 0)}, {}, std::nullopt, 3}, {0}},
    };
    for (const Case &c : cases) {
        QHash<QUuid, qint64> starts;
        for (qsizetype i = 0; i < c.inputs.media.size(); ++i)
            starts.insert(c.inputs.media[i].id, c.startCounts[i]);
        const QString document = generateFcpxmlDocument(c.inputs, starts, kEvent, kProject);
        EXPECT_EQ(document.toStdString(), golden(c.golden).toStdString()) << c.golden;
        EXPECT_TRUE(wellFormed(document)) << c.golden;
    }
    EXPECT_EQ(generateFcpxmlDocument({}, {}, kEvent, kProject), QString());
}

TEST(FcpxmlWriter, RatesTimecodesAndSequenceDurations)
{
    EXPECT_EQ(timecodeCount(1, 0, 0, 0, 25), 90000);
    EXPECT_EQ(timecodeCount(1, 0, 0, 0, 30000.0f / 1001), 108108000);
    EXPECT_EQ(timecodeCount(0, 0, 1, 2, 24000.0f / 1001), (24 + 2) * 1001);
    EXPECT_EQ(calculateSequenceDuration(10, 25), 250);
    // 4.6 x 25 is 114.99999999999999 in doubles: still frame 115.
    EXPECT_EQ(calculateSequenceDuration(4.6, 25), 115);
    EXPECT_EQ(calculateSequenceDuration(std::numeric_limits<double>::quiet_NaN(), 25), 0);
    EXPECT_GT(calculateSequenceDuration(std::numeric_limits<double>::infinity(), 25), 0);
    EXPECT_EQ(fcpxmlRate({video("a.mp4", 1, 59.94f)}).frameDuration, "1001/60000s");
    EXPECT_EQ(fcpxmlRate({video("a.mp4", 1, 29.97f)}).timebase, 30000);
    EXPECT_EQ(fcpxmlRate({video("a.mp4", 1, 0)}).frameDuration, "1/30s");
}

TEST(PremiereXmlWriter, MatchesGoldenDocuments)
{
    struct Case
    {
        const char *golden;
        TimelineDocumentInputs inputs;
    };
    const std::vector<Case> cases{
        // A cut from 4 s to 6 s: two clip items per track, the second referring to the file.
        {"cut_25fps.xml", {{video("Talk.mp4", 10, 25)}, cuts({{4, 6}}), std::nullopt, 8}},
        // A quarter-turned reference swaps width and height; 4.6 s at 25 fps ends at frame 115;
        // an audio-only file gets video clip items too; a piece too short for a clip item;
        // escaping in ids, names and links.
        {"rotated_tolerance_escaping.xml",
         {{video("Portrait.mp4", 8, 25, 0, 1), audio("Q&A <1>.m4a", 3, 1)},
          cuts({{4.6, 5.0}, {7.9995, 8.5}, {9.0, 10.9995}}),
          QUrl::fromLocalFile("/projects/My Edit.vellora"),
          0}},
        {"no_media.xml", {}},
    };
    for (const Case &c : cases) {
        const QString document = generatePremiereXmlDocument(c.inputs);
        EXPECT_EQ(document.toStdString(), golden(c.golden).toStdString()) << c.golden;
        EXPECT_TRUE(wellFormed(document)) << c.golden;
    }
}

TEST(PremiereXmlWriter, ClipLengthsAlwaysMatchTheirSourceRange)
{
    // Off-grid cuts at 29.97 fps (timebase 30): every clip's end - start equals out - in, and
    // clips follow each other without gaps.
    TimelineDocumentInputs inputs{{video("A.mp4", 20, 30000.0f / 1001)},
                                  cuts({{1.017, 2.333}, {5.55, 7.0101}, {11.9, 12.05}}),
                                  std::nullopt,
                                  0};
    const QString document = generatePremiereXmlDocument(inputs);
    const auto values = [&](const QString &tag) {
        QList<qint64> list;
        const QString open = "<" + tag + ">";
        for (qsizetype at = document.indexOf(open); at >= 0; at = document.indexOf(open, at + 1)) {
            const qsizetype begin = at + open.size();
            list.append(document.mid(begin, document.indexOf('<', begin) - begin).toLongLong());
        }
        return list;
    };
    const QList<qint64> start = values("start");
    const QList<qint64> end = values("end");
    const QList<qint64> in = values("in").mid(1); // the sequence's own <in>-1</in> first
    const QList<qint64> out = values("out").mid(1);
    ASSERT_EQ(start.size(), 8);
    for (qsizetype i = 0; i < start.size(); ++i) {
        EXPECT_EQ(end[i] - start[i], out[i] - in[i]) << i;
        if (i % 4 != 0) {
            EXPECT_EQ(start[i], end[i - 1]) << i;
        }
    }
}

} // namespace
} // namespace vellora
