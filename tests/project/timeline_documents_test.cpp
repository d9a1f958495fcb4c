#include "project/fcpxml_writer.h"
#include "project/xmeml_writer.h"
#include "support/log_capture.h"
#include "support/media_factory.h"

#include <QFile>
#include <QTemporaryDir>
#include <QXmlStreamReader>

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>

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

// Every element named `name` with its attributes, in document order.
QList<QXmlStreamAttributes> elements(const QString &document, const QString &name)
{
    QList<QXmlStreamAttributes> found;
    QXmlStreamReader reader(document);
    while (!reader.atEnd()) {
        if (reader.readNext() == QXmlStreamReader::StartElement && reader.name() == name)
            found.append(reader.attributes());
    }
    EXPECT_FALSE(reader.hasError()) << reader.errorString().toStdString();
    return found;
}

// "N/Ds" as N units, checked against the document's timebase.
qint64 unitsOf(const QXmlStreamAttributes &attributes, const char *name, qint64 timebase)
{
    const QString text = attributes.value(QLatin1String(name)).toString();
    const QStringList parts = text.chopped(1).split('/');
    EXPECT_EQ(parts.size(), 2) << text.toStdString();
    EXPECT_EQ(parts.value(1).toLongLong(), timebase) << text.toStdString();
    return parts.value(0).toLongLong();
}

TEST(FcpxmlWriter, MatchesGoldenDocuments)
{
    struct Case
    {
        const char *golden;
        TimelineDocumentInputs inputs;
    };
    TimelineMedia interview = video("Interview.mov.mp4", 10, 30000.0f / 1001);
    interview.startTimecode = "01:00:00:00";
    const std::vector<Case> cases{
        // 25 fps, no cuts, no timecode.
        {"single_25fps.fcpxml", {{video("Talk.mp4", 10, 25)}, {}, std::nullopt, 10}},
        // 29.97 fps in 1/30000 s units, a 01:00:00:00 timecode, a cut inside the first file,
        // one across the boundary, a piece too short for a clip, escaping.
        {"ntsc_timecode_cuts.fcpxml",
         {{interview, audio("Q&A <1>.m4a", 5, 1)},
          cuts({{4, 6}, {9.5, 10.0005}, {12, 14.9995}}),
          QUrl::fromLocalFile("/projects/My Edit.vellora"),
          9.5}},
        // No video track anywhere: 30 fps and 1920 x 1080.
        {"audio_only.fcpxml", {{audio("voice.m4a", 3, 0)}, {}, std::nullopt, 3}},
    };
    for (const Case &c : cases) {
        const QString document = generateFcpxmlDocument(c.inputs, kEvent, kProject);
        EXPECT_EQ(document.toStdString(), golden(c.golden).toStdString()) << c.golden;
        EXPECT_TRUE(wellFormed(document)) << c.golden;
    }
    EXPECT_EQ(generateFcpxmlDocument({}, kEvent, kProject), QString());
}

TEST(FcpxmlWriter, RatesAndSequenceDurations)
{
    EXPECT_EQ(calculateSequenceDuration(10, 25), 250);
    // 4.6 x 25 is 114.99999999999999 in doubles: still frame 115.
    EXPECT_EQ(calculateSequenceDuration(4.6, 25), 115);
    EXPECT_EQ(calculateSequenceDuration(std::numeric_limits<double>::quiet_NaN(), 25), 0);
    EXPECT_GT(calculateSequenceDuration(std::numeric_limits<double>::infinity(), 25), 0);
    EXPECT_EQ(fcpxmlRate({video("a.mp4", 1, 59.94f)}).frameDuration, "1001/60000s");
    EXPECT_EQ(fcpxmlRate({video("a.mp4", 1, 29.97f)}).timebase, 30000);
    EXPECT_EQ(fcpxmlRate({video("a.mp4", 1, 0)}).frameDuration, "1/30s");
    // A rate in reach of two standard ones means the nearer: 23.99 is 24, 23.98 is 23.976.
    EXPECT_EQ(fcpxmlRate({video("a.mp4", 1, 23.99f)}).frameDuration, "1/24s");
    EXPECT_EQ(fcpxmlRate({video("a.mp4", 1, 23.98f)}).frameDuration, "1001/24000s");
    EXPECT_EQ(fcpxmlRate({video("a.mp4", 1, 24)}).frameDuration, "1/24s");
}

// A file's start timecode counts at the nominal rate of the document's frame grid, drop-frame
// timecodes by their rule, and both documents start the file there: FCPXML in its units on the
// frame grid, Premiere XML in the file's timecode.
TEST(TimelineDocuments, StartTimecodesCountAtTheGridsNominalRate)
{
    struct Case
    {
        const char *timecode;
        float rate;
        // The asset's start in FCPXML, and the file's timecode in Premiere XML.
        const char *assetStart;
        const char *tcFormat;
        const char *premiere;
        const char *log;
    };
    const float ntsc = 30000.0f / 1001;
    const std::vector<Case> cases{
        {"01:00:00:00", 25, "90000/25s", "NDF",
         "<string>01:00:00:00</string>\n                    <frame>90000</frame>\n"
         "                    <displayformat>NDF</displayformat>",
         "Parsed timecode for clip.mp4: startTimeFrames=90000"},
        {"00:00:10:05", 25, "255/25s", "NDF", "<frame>255</frame>", nullptr},
        {"01:00:00:00", ntsc, "108108000/30000s", "NDF", "<frame>108000</frame>", nullptr},
        // A phone's 29.98 renders at 29.97, a variable rate averaging 29.95 too, and 23.99 at
        // 24: each counts its timecode at 30 or 24 frames a second.
        {"01:00:00:00", 29.98f, "108108000/30000s", "NDF", "<frame>108000</frame>", nullptr},
        {"01:00:00:00", 29.95f, "108108000/30000s", "NDF", "<frame>108000</frame>", nullptr},
        {"01:00:00:00", 23.99f, "86400/24s", "NDF", "<frame>86400</frame>", nullptr},
        // Drop-frame: 108000 frame numbers less 2 (at 59.94: 4) for 54 of the 60 minutes.
        {"01:00:00;00", ntsc, "107999892/30000s", "DF",
         "<string>01:00:00;00</string>\n                    <frame>107892</frame>\n"
         "                    <displayformat>DF</displayformat>",
         nullptr},
        {"00:10:00;00", ntsc, "17999982/30000s", "DF", "<frame>17982</frame>", nullptr},
        {"01:00:00;00", 59.94f, "215999784/60000s", "DF", "<frame>215784</frame>", nullptr},
        {"01:00:00", 25, "0/25s", "NDF",
         "<string>00:00:00:00</string>\n                    <frame>0</frame>",
         "Failed to parse timecode components: [\"01\", \"00\", \"00\"]"},
        {"01:00:0x:00", 25, "0/25s", "NDF", "<frame>0</frame>",
         "Failed to parse timecode components"},
        // An empty field is no zero, wherever it stands.
        {"01::00:00:00", 25, "0/25s", "NDF",
         "<string>00:00:00:00</string>\n                    <frame>0</frame>",
         "Failed to parse timecode components: [\"01\", \"\", \"00\", \"00\", \"00\"]"},
        {"01:00:00:00:", 25, "0/25s", "NDF", "<frame>0</frame>",
         "Failed to parse timecode components"},
        // Leading zeros read the same hour, written in the two digits of a clock.
        {"0001:00:00:00", 25, "90000/25s", "NDF",
         "<string>01:00:00:00</string>\n                    <frame>90000</frame>", nullptr},
        // Tags that read no time of day on their grid start the file at 0, and say so.
        {"25:00:00:00", 25, "0/25s", "NDF",
         "<string>00:00:00:00</string>\n                    <frame>0</frame>",
         "The start timecode \"25:00:00:00\" of clip.mp4 is not a time of day at 25 frames"},
        {"-01:00:00:00", 25, "0/25s", "NDF", "<frame>0</frame>", "is not a time of day"},
        // A sign is no part of a clock, even where the number would be one.
        {"+01:00:00:00", 25, "0/25s", "NDF",
         "<string>00:00:00:00</string>\n                    <frame>0</frame>",
         "The start timecode \"+01:00:00:00\" of clip.mp4 is not a time of day"},
        {"-00:00:00:00", 25, "0/25s", "NDF", "<frame>0</frame>",
         "The start timecode \"-00:00:00:00\" of clip.mp4 is not a time of day"},
        {"00:+5:00:00", 25, "0/25s", "NDF", "<frame>0</frame>", "is not a time of day"},
        {"01:00:00:30", 25, "0/25s", "NDF", "<frame>0</frame>", "is not a time of day"},
        {"01:75:00:00", 25, "0/25s", "NDF", "<frame>0</frame>", "is not a time of day"},
        {"00:01:00;01", ntsc, "0/30000s", "NDF", "<frame>0</frame>", "is not a time of day"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.timecode) + " at " + std::to_string(c.rate));
        test::LogCapture log;
        TimelineMedia clip = video("clip.mp4", 10, c.rate);
        clip.startTimecode = c.timecode;
        const TimelineDocumentInputs inputs{{clip}, cuts({{2, 3}}), std::nullopt, 9};
        const QString fcp = generateFcpxmlDocument(inputs, kEvent, kProject);
        const QList<QXmlStreamAttributes> assets = elements(fcp, "asset");
        ASSERT_EQ(assets.size(), 1);
        EXPECT_EQ(assets[0].value("start").toString().toStdString(), c.assetStart);
        // The clip after the cut starts 3 s of whole frames after the asset.
        const QList<QXmlStreamAttributes> clips = elements(fcp, "asset-clip");
        ASSERT_EQ(clips.size(), 2);
        EXPECT_EQ(clips[0].value("start").toString().toStdString(), c.assetStart);
        EXPECT_EQ(clips[1].value("tcFormat").toString().toStdString(), c.tcFormat);
        const FcpxmlRate rate = fcpxmlRate(inputs.media);
        const auto unitsOfText = [](const QString &text) {
            return text.chopped(1).split('/').value(0).toLongLong();
        };
        EXPECT_EQ(unitsOfText(clips[1].value("start").toString()) -
                      unitsOfText(clips[0].value("start").toString()),
                  roundedCount(3.0 * rate.grid.num / rate.grid.den) * rate.unitsPerFrame);
        const QString premiere = generatePremiereXmlDocument(inputs);
        EXPECT_TRUE(premiere.contains(c.premiere)) << premiere.toStdString();
        EXPECT_TRUE(wellFormed(premiere));
        if (c.log) {
            EXPECT_TRUE(log.contains(c.log));
        }
    }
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

TEST(TimelineDocuments, DescribeEachFileAsItsFactsSay)
{
    // A 44.1 kHz mono voice recording, alone: no video anywhere in either document.
    TimelineMedia voice = audio("voice.m4a", 3, 1);
    voice.audioSampleRate = 44100;
    const TimelineDocumentInputs alone{{voice}, {}, std::nullopt, 3};
    const QString fcp = generateFcpxmlDocument(alone, kEvent, kProject);
    EXPECT_TRUE(fcp.contains("audioChannels=\"1\" audioRate=\"44100\"")) << fcp.toStdString();
    const QString premiere = generatePremiereXmlDocument(alone);
    SCOPED_TRACE(premiere.toStdString());
    EXPECT_TRUE(wellFormed(premiere));
    // The video track stays empty; the clip and its file, with its own channels and rate and
    // no frame size, are on the audio track.
    EXPECT_TRUE(premiere.contains("<video>\n                <track>                </track>"));
    EXPECT_FALSE(premiere.contains("<width>"));
    EXPECT_FALSE(premiere.contains("<clipitem id=\"voice.m4a 0\">"));
    EXPECT_TRUE(premiere.contains("<clipitem id=\"voice.m4a 0 audio\">"));
    EXPECT_TRUE(premiere.contains("<channelcount>1</channelcount>"));
    EXPECT_TRUE(premiere.contains("<samplerate>44100</samplerate>"));
    EXPECT_FALSE(premiere.contains("<linkclipref>voice.m4a 0</linkclipref>"));

    // Behind a video file the voice keeps its place on the audio track only; the video file's
    // clip items link to each other.
    const TimelineDocumentInputs both{{video("Talk.mp4", 2, 25), voice}, {}, std::nullopt, 5};
    const QString mixed = generatePremiereXmlDocument(both);
    EXPECT_TRUE(wellFormed(mixed)) << mixed.toStdString();
    EXPECT_EQ(mixed.count("<clipitem id=\"Talk.mp4 0"), 2);
    EXPECT_EQ(mixed.count("<clipitem id=\"voice.m4a 1"), 1);
    EXPECT_EQ(mixed.count("<width>"), 1);
}

TEST(TimelineDocuments, FrameCountsComeFromTheRationalRate)
{
    // 168 frames at 24000/1001 fps last 7.007 s; as a single-precision rate times the seconds
    // they are 168.000005 frames, beyond the tolerance of a rounding error.
    struct Case
    {
        const char *name;
        TimelineMedia media;
        const char *assetDuration;
        qint64 premiereFrames;
    };
    TimelineMedia stated = video("A.mp4", 7.007, 24000.0f / 1001);
    stated.videoTrack->frameRateNumerator = 24000;
    stated.videoTrack->frameRateDenominator = 1001;
    const std::vector<Case> cases{
        {"rounded rate only", video("A.mp4", 7.007, 24000.0f / 1001), "168168/24000s", 168},
        {"stated fraction", stated, "168168/24000s", 168},
        {"29.97, 300 frames", video("B.mp4", 10.01, 30000.0f / 1001), "300300/30000s", 300},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const TimelineDocumentInputs inputs{{c.media}, {}, std::nullopt, c.media.duration};
        const QString fcp = generateFcpxmlDocument(inputs, kEvent, kProject);
        EXPECT_TRUE(fcp.contains(QStringLiteral("duration=\"%1\" hasVideo").arg(c.assetDuration)))
            << fcp.toStdString();
        EXPECT_TRUE(fcp.contains(QStringLiteral("<sequence duration=\"%1\"").arg(c.assetDuration)))
            << fcp.toStdString();
        const QString premiere = generatePremiereXmlDocument(inputs);
        EXPECT_TRUE(premiere.contains(
            QStringLiteral("<duration>%1</duration>\n        <rate>").arg(c.premiereFrames)))
            << premiere.toStdString();
        EXPECT_TRUE(premiere.contains("<ntsc>TRUE</ntsc>"));
    }
}

// Inputs where times fall between frames: NTSC and whole rates, cuts off the frame grid,
// pieces shorter than a frame, and files whose length is not a whole number of frames.
std::vector<TimelineDocumentInputs> offGridTimelines()
{
    return {
        {{video("A.mp4", 10, 30000.0f / 1001)}, {}, std::nullopt, 10},
        {{video("A.mp4", 10.01, 30000.0f / 1001), video("B.mp4", 7.3337, 30000.0f / 1001)},
         cuts({{1.017, 2.333}, {5.55, 7.0101}, {9.99, 10.01}, {10.03, 10.05}, {16.0, 17.3}}),
         std::nullopt,
         0},
        {{video("A.mp4", 4.99, 24000.0f / 1001), audio("B.m4a", 3.0001, 2)},
         cuts({{0.5, 0.52}, {0.53, 4.9895}, {6.0, 6.02}}),
         std::nullopt,
         0},
        {{video("A.mp4", 9.987, 25)},
         cuts({{1.001, 1.039}, {1.07, 1.09}, {2.0, 2.001}, {9.95, 9.987}}),
         std::nullopt,
         0},
    };
}

TEST(FcpxmlWriter, TimesLieOnTheFrameGridAndClipsStayInsideTheirAssets)
{
    for (const TimelineDocumentInputs &inputs : offGridTimelines()) {
        const FcpxmlRate rate = fcpxmlRate(inputs.media);
        const qint64 frame = rate.isNtsc() ? 1001 : 1;
        const QString document = generateFcpxmlDocument(inputs, kEvent, kProject);
        SCOPED_TRACE(document.toStdString());
        std::map<QString, qint64> assetEnds;
        for (const QXmlStreamAttributes &asset : elements(document, "asset")) {
            const qint64 duration = unitsOf(asset, "duration", rate.timebase);
            EXPECT_EQ(duration % frame, 0);
            assetEnds[asset.value("id").toString()] = duration;
        }
        const QList<QXmlStreamAttributes> clips = elements(document, "asset-clip");
        ASSERT_FALSE(clips.isEmpty());
        qint64 lastEnd = 0;
        for (const QXmlStreamAttributes &clip : clips) {
            const qint64 offset = unitsOf(clip, "offset", rate.timebase);
            const qint64 start = unitsOf(clip, "start", rate.timebase);
            const qint64 duration = unitsOf(clip, "duration", rate.timebase);
            EXPECT_EQ(offset % frame, 0);
            EXPECT_EQ(start % frame, 0);
            EXPECT_EQ(duration % frame, 0);
            EXPECT_GT(duration, 0);
            EXPECT_EQ(offset, lastEnd);
            EXPECT_LE(start + duration, assetEnds[clip.value("ref").toString()]);
            lastEnd = offset + duration;
        }
        const QList<QXmlStreamAttributes> sequences = elements(document, "sequence");
        ASSERT_EQ(sequences.size(), 1);
        EXPECT_EQ(unitsOf(sequences.first(), "duration", rate.timebase), lastEnd);
    }
}

TEST(PremiereXmlWriter, SequenceEndsWithItsLastClipAndNoClipIsEmpty)
{
    for (const TimelineDocumentInputs &inputs : offGridTimelines()) {
        const QString document = generatePremiereXmlDocument(inputs);
        SCOPED_TRACE(document.toStdString());
        // Element text by name, in document order.
        std::map<QString, QList<qint64>> values;
        QXmlStreamReader reader(document);
        while (!reader.atEnd()) {
            if (reader.readNext() == QXmlStreamReader::StartElement) {
                const QString name = reader.name().toString();
                if (name == "duration" || name == "start" || name == "end")
                    values[name].append(reader.readElementText().toLongLong());
            }
        }
        ASSERT_FALSE(reader.hasError());
        const QList<qint64> &start = values["start"];
        const QList<qint64> &end = values["end"];
        ASSERT_FALSE(start.isEmpty());
        for (qsizetype i = 0; i < start.size(); ++i)
            EXPECT_LT(start[i], end[i]) << i;
        // The sequence's own duration comes first; it ends with the last clip item of the
        // audio track, and no clip item of the video track ends later.
        EXPECT_EQ(values["duration"].first(), end.last());
        EXPECT_EQ(values["duration"].first(), *std::max_element(end.begin(), end.end()));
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
