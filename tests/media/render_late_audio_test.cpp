#include "media/render.h"
#include "support/media_factory.h"

#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace vellora {
namespace {

constexpr int kRate = 48000;

// The first audio stream mixed to mono at 48 kHz.
std::vector<float> monoAudio(const QString &file)
{
    QProcess process;
    process.start("ffmpeg", {"-v", "error", "-i", file, "-map", "0:a:0", "-ac", "1", "-ar",
                             QString::number(kRate), "-f", "f32le", "-"});
    process.waitForFinished(120000);
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    const QByteArray raw = process.readAllStandardOutput();
    std::vector<float> samples(static_cast<size_t>(raw.size()) / sizeof(float));
    std::memcpy(samples.data(), raw.constData(), samples.size() * sizeof(float));
    return samples;
}

// Seconds to the first clearly audible sample; negative when there is none.
double onsetSeconds(const std::vector<float> &samples)
{
    for (size_t i = 0; i < samples.size(); ++i) {
        if (std::abs(samples[i]) > 0.1)
            return static_cast<double>(i) / kRate;
    }
    return -1;
}

// Phones and cameras often start the audio stream after the picture. An export keeps picture
// and sound together: a beep 1.5 s into the audio stream, which starts a second into the file,
// is heard 2.5 s into the file, in the whole file and in a piece cut from it.
TEST(RenderLateAudio, SoundStaysWithThePictureWhenTheAudioStartsLate)
{
    QTemporaryDir dir;
    const QString beep =
        test::makeMedia(dir.filePath("beep.wav"),
                        {"-f", "lavfi", "-i",
                         "aevalsrc='if(between(t,1.5,1.7),0.5*sin(2*PI*1000*t),0)':s=48000:d=2.5"});
    const QString source = test::makeMedia(
        dir.filePath("late.mp4"),
        {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=4", "-itsoffset", "1.0", "-i",
         beep, "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac"});
    ASSERT_FALSE(source.isEmpty());
    QString probed;
    ASSERT_TRUE(test::runTool("ffprobe",
                              {"-v", "error", "-select_streams", "a:0", "-show_entries",
                               "stream=start_time", "-of", "csv=p=0", source},
                              &probed));
    // The stream is stated to start a little before the second: the encoder's lead-in, which
    // the decoder drops.
    ASSERT_GT(probed.trimmed().toDouble(), 0.9);
    const double beepInFile = 2.5;

    struct Case
    {
        const char *name;
        double start;
        double end;
    };
    const Case cases[] = {{"whole file", 0, 4}, {"piece", 2.0, 3.5}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString output = dir.filePath(QStringLiteral("out-%1.mp4").arg(c.start));
        auto rendered = renderEdit({{source}, {{0, c.start, c.end}}, false, output});
        ASSERT_TRUE(rendered) << rendered.error().toStdString();
        // Half a video frame at 25 fps.
        EXPECT_NEAR(onsetSeconds(monoAudio(output)), beepInFile - c.start, 0.02);
    }
}

} // namespace
} // namespace vellora
