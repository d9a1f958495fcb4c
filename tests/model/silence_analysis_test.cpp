#include "model/edit_session.h"
#include "model/media_import_fixture.h"
#include "support/log_capture.h"

#include <QFile>
#include <QThreadPool>

namespace vellora {
namespace {

using namespace std::chrono_literals;

class SilenceAnalysisTest : public test::MediaImportFixture
{
protected:
    void detectAndWait()
    {
        model->editSession().loudness().detectSilence();
        ASSERT_TRUE(test::waitUntil([&] { return !model->cuts().isDetectingSilence(); }));
    }
};

TEST_F(SilenceAnalysisTest, DetectionWithoutMediaDoesNothing)
{
    test::LogCapture log;
    model->editSession().loudness().detectSilence();
    EXPECT_FALSE(model->cuts().isDetectingSilence());
    EXPECT_TRUE(log.contains("Detect silence called"));
    EXPECT_FALSE(log.contains("Analyzing audio amplitude envelope"));
}

TEST_F(SilenceAnalysisTest, SilencesLieAtTheirFilesOffsetAlsoWhenAnEarlierFileFails)
{
    test::LogCapture log;
    tone("first.mkv", 2.0, "2021-01-01T00:00:00Z");
    toneWithPause("second.mkv", 3.0, 1.0, 2.0, "2022-01-01T00:00:00Z");
    ASSERT_TRUE(test::importMedia(*model, url("first.mkv")));
    ASSERT_TRUE(test::importMedia(*model, url("second.mkv")));
    const double firstDuration = model->media().mediaFiles()[0].duration;
    // The first file is damaged after the import: its analysis fails.
    QFile first(dir.filePath("first.mkv"));
    ASSERT_TRUE(first.open(QIODevice::WriteOnly | QIODevice::Truncate));
    first.write("gone");
    first.close();

    model->editSession().loudness().detectSilence();
    EXPECT_TRUE(model->cuts().isDetectingSilence());
    ASSERT_TRUE(test::waitUntil([&] { return !model->cuts().isDetectingSilence(); }));

    ASSERT_EQ(model->media().audioAmplitudeData().size(), 1);
    EXPECT_EQ(model->media().audioAmplitudeData()[0].fileId, model->media().mediaFiles()[1].id);
    EXPECT_EQ(model->media().audioAmplitudeData()[0].timeOffset, firstDuration);
    ASSERT_EQ(model->cuts().silenceRegions().size(), 1);
    EXPECT_NEAR(model->cuts().silenceRegions()[0].startTime, firstDuration + 1.0, 0.011);
    EXPECT_NEAR(model->cuts().silenceRegions()[0].endTime, firstDuration + 2.0, 0.011);
    EXPECT_TRUE(log.contains("Error analyzing amplitude for first.mkv: "));
    EXPECT_TRUE(log.contains("Audio amplitude analysis complete (1 files)"));
    // The silence is cut from the edit (snapping off: it would pull the edges inwards).
    model->editSession().document().setSnapCutsToAudioDips(false);
    model->editSession().tables().calculateEditedDuration();
    EXPECT_NEAR(model->media().editedDuration(), model->media().totalDuration() - 1.0, 0.03);
}

TEST_F(SilenceAnalysisTest, DigitalSilenceAndFilesWithoutAudio)
{
    test::makeSilence(dir.filePath("quiet.wav"), 2.0);
    test::makeMedia(dir.filePath("mute.mp4"), {"-f", "lavfi", "-i", "testsrc2=duration=1", "-c:v",
                                               "libx264", "-preset", "ultrafast"});
    ASSERT_TRUE(test::importMedia(*model, url("quiet.wav")));
    ASSERT_TRUE(test::importMedia(*model, url("mute.mp4")));
    detectAndWait();

    const QList<AmplitudeEnvelope> &data = model->media().audioAmplitudeData();
    ASSERT_EQ(data.size(), 2);
    const AmplitudeEnvelope &quiet =
        data[model->media().mediaFiles()[0].name == "quiet.wav" ? 0 : 1];
    const AmplitudeEnvelope &mute =
        data[model->media().mediaFiles()[0].name == "quiet.wav" ? 1 : 0];
    EXPECT_TRUE(mute.amplitudes.isEmpty());
    ASSERT_EQ(quiet.amplitudes.size(), 200);
    for (const AmplitudeSample &sample : quiet.amplitudes)
        ASSERT_EQ(sample.amplitude, 0.0f);
    // Silent to the end: the silence ends at the last point, one step before the file's end.
    ASSERT_EQ(model->cuts().silenceRegions().size(), 1);
    EXPECT_DOUBLE_EQ(model->cuts().silenceRegions()[0].startTime, quiet.timeOffset);
    EXPECT_DOUBLE_EQ(model->cuts().silenceRegions()[0].endTime,
                     quiet.timeOffset + quiet.amplitudes.back().time);
}

TEST_F(SilenceAnalysisTest, SettingsAndWordsReshapeTheSilencesWithoutDecodingAgain)
{
    toneWithPause("talk.mkv", 4.0, 1.0, 2.0);
    ASSERT_TRUE(test::importMedia(*model, url("talk.mkv")));

    // Before any analysis the threshold is only stored.
    model->editSession().document().setSilenceThreshold(-30);
    EXPECT_TRUE(model->cuts().silenceRegions().isEmpty());

    detectAndWait();
    ASSERT_EQ(model->cuts().silenceRegions().size(), 1);

    // With envelopes stored, detection recomputes at once and never reports it is running.
    test::LogCapture log;
    bool sawDetecting = false;
    QObject::connect(&model->cuts(), &StatePart::changed, model.get(),
                     [&] { sawDetecting = sawDetecting || model->cuts().isDetectingSilence(); });
    model->editSession().document().setMinimumSilenceDuration(1.5);
    EXPECT_TRUE(model->cuts().silenceRegions().isEmpty());
    model->editSession().document().setMinimumSilenceDuration(0.3);
    ASSERT_EQ(model->cuts().silenceRegions().size(), 1);

    const QUuid fileId = model->media().mediaFiles()[0].id;
    model->editSession().document().setTranscriptions(
        {{fileId, {{QUuid::createUuid(), "um", 1.4, 1.6}}}});
    model->editSession().loudness().detectSilence();
    EXPECT_FALSE(sawDetecting);
    EXPECT_FALSE(log.contains("Analyzing audio amplitude envelope"));
    ASSERT_EQ(model->cuts().silenceRegions().size(), 2);
    EXPECT_NEAR(model->cuts().silenceRegions()[0].startTime, 1.0, 0.011);
    EXPECT_DOUBLE_EQ(model->cuts().silenceRegions()[0].endTime, 1.4);
    EXPECT_DOUBLE_EQ(model->cuts().silenceRegions()[1].startTime, 1.6);
    EXPECT_NEAR(model->cuts().silenceRegions()[1].endTime, 2.0, 0.011);
    EXPECT_TRUE(log.contains("Recomputed 2 silence regions (threshold: -30.000000dB, min: "
                             "0.300000s, word-protected)"));
}

TEST_F(SilenceAnalysisTest, AnalysisOfAnEarlierMediaListIsDropped)
{
    test::LogCapture log;
    toneWithPause("a.mkv", 3.0, 1.0, 2.0, "2021-01-01T00:00:00Z");
    toneWithPause("b.mkv", 3.0, 0.5, 1.5, "2022-01-01T00:00:00Z");
    ASSERT_TRUE(test::importMedia(*model, url("a.mkv")));

    // Cleared while the analysis runs: its result never lands.
    model->editSession().loudness().ensureAmplitudeData();
    model->mediaLibrary().clearAllFiles();
    ASSERT_TRUE(test::waitUntil(
        [&] { return log.contains("Dropped the amplitude analysis of an earlier media list"); }));
    ASSERT_TRUE(test::flushPostedEvents());
    EXPECT_TRUE(model->media().audioAmplitudeData().isEmpty());

    // An import overtaking a run leaves it measuring: the files it measures keep their audio.
    // A detection waiting on it is served once the new file is measured too, each file once.
    // One pool thread runs the import's probe before the analysis, so the new file lands while
    // the analysis of the old list runs or waits.
    log.clear();
    ASSERT_TRUE(test::importMedia(*model, url("a.mkv")));
    const int threads = QThreadPool::globalInstance()->maxThreadCount();
    QThreadPool::globalInstance()->setMaxThreadCount(1);
    model->mediaLibrary().addMediaFile(url("b.mkv"));
    model->editSession().loudness().detectSilence();
    ASSERT_TRUE(test::waitUntil([&] { return !model->mediaLibrary().isImporting(); }));
    QThreadPool::globalInstance()->setMaxThreadCount(threads);
    ASSERT_TRUE(test::waitUntil([&] { return !model->cuts().isDetectingSilence(); }));
    EXPECT_FALSE(log.contains("Dropped the amplitude analysis of an earlier media list"));
    EXPECT_EQ(log.texts("com.vellora.app.app").count("Audio amplitude analysis complete (1 files)"),
              2);
    const QList<AmplitudeEnvelope> &data = model->media().audioAmplitudeData();
    ASSERT_EQ(data.size(), 2);
    EXPECT_EQ(data[0].fileId, model->media().mediaFiles()[0].id);
    EXPECT_EQ(data[1].fileId, model->media().mediaFiles()[1].id);
    EXPECT_EQ(model->cuts().silenceRegions().size(), 2);
}

TEST_F(SilenceAnalysisTest, RequestsDuringARunShareIt)
{
    test::LogCapture log;
    tone("a.mkv", 1.0);
    ASSERT_TRUE(test::importMedia(*model, url("a.mkv")));
    int calls = 0;
    model->editSession().loudness().ensureAmplitudeData([&] { ++calls; });
    model->editSession().loudness().ensureAmplitudeData([&] { ++calls; });
    ASSERT_TRUE(test::waitUntil([&] { return calls == 2; }));
    EXPECT_EQ(log.texts("com.vellora.app.app").count("Analyzing audio amplitude envelope"), 1);

    // With envelopes stored the callback runs at once.
    model->editSession().loudness().ensureAmplitudeData([&] { ++calls; });
    EXPECT_EQ(calls, 3);
}

TEST_F(SilenceAnalysisTest, DestroyingTheModelStopsItsAnalysis)
{
    // A long file, then one damaged after the import: an analysis that goes on after the model
    // is gone reaches the second file and reports it. Ten minutes take far longer to measure
    // than the model takes to go, so the stop comes during the first file.
    tone("long.mkv", 600.0, "2021-01-01T00:00:00Z");
    tone("later.mkv", 1.0, "2022-01-01T00:00:00Z");
    ASSERT_TRUE(test::importMedia(*model, url("long.mkv")));
    ASSERT_TRUE(test::importMedia(*model, url("later.mkv")));
    QFile later(dir.filePath("later.mkv"));
    ASSERT_TRUE(later.open(QIODevice::WriteOnly | QIODevice::Truncate));
    later.write("gone");
    later.close();

    test::LogCapture log;
    bool called = false;
    model->editSession().loudness().ensureAmplitudeData([&] { called = true; });
    ASSERT_TRUE(log.contains("Analyzing audio amplitude envelope"));
    // Returns once the analysis has ended.
    model.reset();
    ASSERT_TRUE(test::flushPostedEvents());
    EXPECT_FALSE(called);
    EXPECT_FALSE(log.contains("Error analyzing amplitude for later.mkv"));
}

} // namespace
} // namespace vellora
