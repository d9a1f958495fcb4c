/*
 * Tests reading a clip's start timecode through ffprobe and counting it in frames. In most cases a
 * shell script takes ffprobe's place: it prints canned output and records the arguments it was
 * given. Each case then checks the resulting count, the log line and how the path was passed.
 * Further tests cover a missing program and a real ffprobe run on a clip that ffmpeg encodes with
 * a timecode.
 */
#include "project/start_timecode_probe.h"
#include "support/log_capture.h"
#include "support/media_factory.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace vellora {
namespace {

// A stand-in for ffprobe that prints `output` and records its arguments.
QString fakeFfprobe(const QTemporaryDir &dir, const QByteArray &output)
{
    // The script writes each argument on its own line into "arguments" beside itself and then
    // prints "output". Keeping the output in a file lets any bytes, including non-UTF-8 ones,
    // reach the reader unchanged.
    const QString path = dir.filePath("ffprobe");
    QFile script(path);
    EXPECT_TRUE(script.open(QIODevice::WriteOnly));
    QFile data(dir.filePath("output"));
    EXPECT_TRUE(data.open(QIODevice::WriteOnly));
    data.write(output);
    script.write("#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/arguments\"\n"
                 "cat \"$(dirname \"$0\")/output\"\n");
    script.close();
    // The owner execute permission is what lets the script be run as the program.
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

// The read and the conversion at `rate` together, as an FCPXML export sees them.
qint64 startCount(const QString &program, const QString &path, const QString &name, float rate)
{
    // A missing timecode and one that cannot be parsed both count as 0.
    const std::optional<QString> timecode = readStartTimecode(program, path, name);
    return timecode ? startTimecodeCount(*timecode, name, rate) : 0;
}

TEST(StartTimecodeProbe, ReadsTheFormatTagFirstThenTheFirstStreamTag)
{
    const float pal = 25;
    const float ntsc = 30000.0f / 1001;
    struct Case
    {
        const char *name;
        QByteArray output;
        float rate;
        qint64 expected;
        const char *log;
    };
    // Worked counts: 01:00:00:00 at 25 fps is 3600 × 25 = 90000 frames, and 00:00:10:05 is 10 × 25
    // + 5 = 255. At 30000/1001 fps, 108000 frames of 1001 units each make 108108000.
    const std::vector<Case> cases{
        {"stream tag (MP4)",
         "[STREAM]\nTAG:timecode=01:00:00:00\n[/STREAM]\n[STREAM]\n[/STREAM]\n[FORMAT]\n[/"
         "FORMAT]\n",
         pal, 90000, "Parsed timecode for clip.mp4: startTimeFrames=90000"},
        {"format tag wins over an earlier stream tag (MXF)",
         "[STREAM]\nTAG:timecode=02:00:00:00\n[/STREAM]\n[FORMAT]\nTAG:timecode=00:00:10:05\n"
         "[/FORMAT]\n",
         pal, 255, "Found timecode: '00:00:10:05'"},
        {"NTSC rate counts frames of 1001 units", "[STREAM]\nTAG:timecode=01:00:00:00\n[/STREAM]\n",
         ntsc, 108108000, nullptr},
        {"no tag", "[STREAM]\n[/STREAM]\n[FORMAT]\n[/FORMAT]\n", pal, 0,
         "No TAG:timecode found - asset.start=0"},
        {"drop-frame separator", "[STREAM]\nTAG:timecode=01:00:00;00\n[/STREAM]\n", ntsc, 0,
         "Failed to parse timecode components: [\"01\", \"00\", \"00;00\"]"},
        {"three components", "[FORMAT]\nTAG:timecode=01:00:00\n[/FORMAT]\n", pal, 0,
         "Failed to parse timecode components"},
        {"no line feed after the value", "[FORMAT]\nTAG:timecode=01:00:00:00", pal, 0, nullptr},
        {"not UTF-8", "TAG:timecode=01:00:00:00\n\xff\xfe\n", pal, 0,
         "No output from ffprobe - asset.start=0"},
        {"empty output", "", pal, 0, "No TAG:timecode found - asset.start=0"},
    };
    // Each case uses a new directory, so the arguments file it reads was written by its own run.
    for (const Case &c : cases) {
        QTemporaryDir dir;
        const QString program = fakeFfprobe(dir, c.output);
        test::LogCapture log;
        // The file name begins with a dash, so the arguments check below also shows that the path
        // is not taken as an option.
        EXPECT_EQ(startCount(program, "/media/-clip.mp4", "clip.mp4", c.rate), c.expected)
            << c.name;
        if (c.log) {
            EXPECT_TRUE(log.contains(c.log)) << c.name;
        }
        QFile arguments(dir.filePath("arguments"));
        ASSERT_TRUE(arguments.open(QIODevice::ReadOnly)) << c.name;
        // The path goes in as one argument, marked as a local file, never as an option.
        EXPECT_TRUE(arguments.readAll().endsWith("\nfile:/media/-clip.mp4\n")) << c.name;
    }
}

TEST(StartTimecodeProbe, MissingProgramGivesZero)
{
    QTemporaryDir dir;
    test::LogCapture log;
    EXPECT_FALSE(readStartTimecode(dir.filePath("no-ffprobe"), "/media/a.mp4", "a.mp4"));
    EXPECT_TRUE(log.contains("ffprobe execution failed: "));
    EXPECT_TRUE(log.contains(" - asset.start=0"));
    // An empty program name also gives no timecode.
    EXPECT_FALSE(readStartTimecode(QString(), "/media/a.mp4", "a.mp4"));
    // An explicit path is kept as it is, while an empty one resolves to some path ending in
    // /ffprobe.
    EXPECT_EQ(resolveFfprobeProgram("/opt/x/ffprobe"), "/opt/x/ffprobe");
    EXPECT_TRUE(resolveFfprobeProgram(QString()).endsWith("/ffprobe"));
}

TEST(StartTimecodeProbe, ReadsARealMp4TimecodeWithDebiansFfprobe)
{
    QTemporaryDir dir;
    const QString file = test::makeMedia(
        dir.filePath("tc.mp4"), {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:d=1", "-c:v",
                                 "libx264", "-preset", "ultrafast", "-timecode", "01:00:00:00"});
    // The real ffprobe reads the 01:00:00:00 tag written by ffmpeg, which at 25 fps is 90000
    // frames.
    EXPECT_EQ(startCount(resolveFfprobeProgram({}), file, "tc.mp4", 25), 90000);
}

} // namespace
} // namespace vellora
