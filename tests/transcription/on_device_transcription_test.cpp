#include "model/vellora_view_model.h"
#include "platform/notification_bus.h"
#include "support/log_capture.h"
#include "support/media_factory.h"
#include "support/scripted_desktop_services.h"
#include "support/test_util.h"
#include "transcription/on_device_transcriber.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace vellora {
namespace {

using namespace std::chrono_literals;

TEST(OnDeviceResult, AlignedWordsPassAndUnalignedPhrasesAreEstimated)
{
    const QList<RecognizedWord> aligned{{"hello", 1.0, 1.4, 0.8}, {"world", 1.5, 2.0, 0.6}};
    test::LogCapture log;
    const WhisperXResult result = whisperXResultFromSegments(
        "whisperx_combined_x.m4a", {{1.0, 2.0, "hello world", aligned},
                                    {10.0, 12.0, " I am here", std::nullopt},
                                    {13.0, 14.0, "   ", std::nullopt},
                                    {15.0, 16.0, "", QList<RecognizedWord>{}},
                                    {17.0, 19.0, "ok", QList<RecognizedWord>{}}});
    EXPECT_EQ(result.filename, "whisperx_combined_x.m4a");
    EXPECT_EQ(result.language, "en");
    EXPECT_DOUBLE_EQ(result.totalDuration, 19.0);
    ASSERT_EQ(result.segments.size(), 5);
    EXPECT_EQ(result.segments[1], (WhisperXSegment{" I am here", 10.0, 12.0}));

    const QList<WhisperXWord> expected{{"hello", 1.0, 1.4, 0.8},  {"world", 1.5, 2.0, 0.6},
                                       {"I", 10.0, 10.5, 0.3},    {"am", 10.5, 11.0, 0.3},
                                       {"here", 11.0, 12.0, 0.3}, {"ok", 17.0, 19.0, 0.3}};
    EXPECT_EQ(result.words, expected);
    EXPECT_EQ(log.texts("com.vellora.app.transcription")
                  .filter("No word alignment for segment at")
                  .size(),
              4);
    EXPECT_TRUE(log.contains("No word alignment for segment at 10.00s"));

    EXPECT_DOUBLE_EQ(whisperXResultFromSegments("a", {}).totalDuration, 0.0);
}

TEST(OnDeviceResult, MissingModelNamesTheFolderAndThePackage)
{
    const auto located = locateSpeechModel("/nonexistent/model", "en-us");
    ASSERT_FALSE(located);
    EXPECT_TRUE(located.error().contains("/nonexistent/model"));
    EXPECT_TRUE(located.error().contains("pocketsphinx-en-us"));
    EXPECT_TRUE(locateSpeechModel(kDefaultSpeechModelFolder, "en-us"));
}

const QString kFirstText = "the quick brown fox jumps over the lazy dog near the river bank";
const QString kSecondText = "we walked home slowly after the long meeting in the city";
const QString kThirdText = "please open the window before you leave the room";

QStringList wordsOf(const QString &text)
{
    return text.split(' ', Qt::SkipEmptyParts);
}

class OnDeviceTranscriptionTest : public ::testing::Test
{
protected:
    static inline QTemporaryDir *media = nullptr;
    static inline QString audioOnly, video, withPause;

    static void SetUpTestSuite()
    {
        media = new QTemporaryDir;
        audioOnly = test::makeSpeech(media->filePath("first.m4a"), kFirstText);
        const QString second = test::makeSpeech(media->filePath("second.wav"), kSecondText);
        const QString third = test::makeSpeech(media->filePath("third.wav"), kThirdText);
        // Speech over a test pattern.
        video = test::makeMedia(media->filePath("video.mp4"),
                                {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25", "-i", second,
                                 "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac",
                                 "-shortest"});
        // Two sentences with four seconds of silence between them.
        withPause = test::makeMedia(media->filePath("pause.m4a"),
                                    {"-i", second, "-f", "lavfi", "-t", "4", "-i",
                                     "anullsrc=r=16000:cl=mono", "-i", third, "-filter_complex",
                                     "[0:a]aresample=16000,aformat=channel_layouts=mono[a];"
                                     "[2:a]aresample=16000,aformat=channel_layouts=mono[c];"
                                     "[a][1:a][c]concat=n=3:v=0:a=1"});
    }
    static void TearDownTestSuite()
    {
        delete media;
        media = nullptr;
    }

    test::RedirectedTempDir tmp;
    test::TempSettings temp;
    NotificationBus bus;
    test::ScriptedDesktopServices desktop;
    VelloraViewModel model{temp.settings(), bus, desktop};
    QList<MediaFile> files;

    void SetUp() override
    {
        for (const QString &path : {audioOnly, video, withPause}) {
            files.append({QUuid::createUuid(),
                          QUrl::fromLocalFile(path),
                          QFileInfo(path).fileName(),
                          test::ffprobeDuration(path),
                          path == video,
                          {}});
        }
        model.setMediaFiles(files);
    }
    QStringList leftovers() const { return tmp.leftovers(); }

    // Words and a cut of an earlier run, which a failed or cancelled run must keep.
    void giveOldTranscript()
    {
        model.setTranscriptions({{files[0].id, {{QUuid::createUuid(), "old", 0.5, 1.0}}}});
        model.setAiEditRegions({{QUuid::createUuid(), 0.5, 1.0, "Manual cut", 1.0}});
    }
    void expectOldTranscript()
    {
        ASSERT_EQ(model.transcriptions().size(), 1);
        EXPECT_EQ(model.transcriptions().value(files[0].id).value(0).word, "old");
        EXPECT_EQ(model.aiEditRegions().size(), 1);
    }
};

TEST_F(OnDeviceTranscriptionTest, WordsLandInEveryFileInOrder)
{
    model.setAiEditRegions({{QUuid::createUuid(), 0.5, 1.0, "Manual cut", 1.0}});
    model.setCurrentTranscriptionId(QString("server-id"));
    model.transcribeOnDevice();
    EXPECT_TRUE(model.isTranscribing());
    ASSERT_TRUE(test::waitUntil([&] { return !model.isTranscribing(); }, 180s));
    EXPECT_TRUE(desktop.alerts.isEmpty()) << desktop.alerts.value(0).message.toStdString();

    const QStringList texts[] = {wordsOf(kFirstText), wordsOf(kSecondText),
                                 wordsOf(kSecondText) + wordsOf(kThirdText)};
    for (int i = 0; i < files.size(); ++i) {
        const QList<WordTimestamp> words = model.transcriptions().value(files[i].id);
        double previousStart = -1;
        QSet<QString> heard;
        for (const WordTimestamp &word : words) {
            EXPECT_GE(word.startTime, previousStart) << i;
            EXPECT_GE(word.startTime, 0.0) << i;
            EXPECT_LT(word.startTime, word.endTime) << i;
            EXPECT_LE(word.endTime, files[i].duration + 0.05) << i;
            previousStart = word.startTime;
            heard.insert(word.word);
        }
        int recognised = 0;
        for (const QString &spoken : texts[i])
            recognised += heard.contains(spoken);
        EXPECT_GE(recognised, texts[i].size() * 7 / 10)
            << "file " << i << " heard: " << QStringList(heard.values()).join(' ').toStdString();
    }
    // The third file's second sentence starts after the pause.
    const QList<WordTimestamp> paused = model.transcriptions().value(files[2].id);
    const auto please = std::find_if(paused.begin(), paused.end(),
                                     [](const WordTimestamp &w) { return w.word == "please"; });
    ASSERT_NE(please, paused.end());
    EXPECT_GT(please->startTime, 4.0);

    EXPECT_TRUE(model.aiEditRegions().isEmpty());
    EXPECT_TRUE(model.hasUnsavedChanges());
    EXPECT_EQ(model.currentTranscriptionId(), std::nullopt);
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(' ').toStdString();
}

TEST_F(OnDeviceTranscriptionTest, FailureKeepsTheOldTranscriptAndTellsTheUser)
{
    temp.settings().setString(settings_key::kSpeechModelFolder, tmp.filePath("no-model"));
    giveOldTranscript();
    model.transcribeOnDevice();
    ASSERT_TRUE(test::waitUntil([&] { return !model.isTranscribing(); }, 120s));
    expectOldTranscript();
    ASSERT_EQ(desktop.alerts.size(), 1);
    EXPECT_EQ(desktop.alerts[0].title, "Transcription Failed");
    EXPECT_TRUE(desktop.alerts[0].message.contains("pocketsphinx-en-us"));
    EXPECT_TRUE(desktop.alerts[0].message.contains(tmp.filePath("no-model")));
    EXPECT_TRUE(test::waitUntil([&] { return leftovers().isEmpty(); }, 5s))
        << leftovers().join(' ').toStdString();
}

TEST_F(OnDeviceTranscriptionTest, CancelledRunIsStoppedAndItsResultDropped)
{
    giveOldTranscript();
    test::LogCapture log;
    model.transcribeOnDevice();
    // Cancel once the engine is at work.
    ASSERT_TRUE(test::waitUntil([&] { return log.contains("Starting transcription of:"); }, 60s));
    model.setIsTranscribing(false);
    ASSERT_TRUE(test::waitUntil(
        [&] { return log.contains("Dropped the result of a cancelled or superseded"); }, 60s));
    // The engine stopped part-way instead of recognising everything for nothing.
    EXPECT_TRUE(log.contains("Speech engine error: cancelled"));
    EXPECT_FALSE(log.contains("Converted to"));
    expectOldTranscript();
    EXPECT_FALSE(model.isTranscribing());
    EXPECT_TRUE(desktop.alerts.isEmpty());
    EXPECT_FALSE(model.hasUnsavedChanges());
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(' ').toStdString();
}

TEST_F(OnDeviceTranscriptionTest, NewerRunSupersedesTheRunningOne)
{
    test::LogCapture log;
    model.transcribeOnDevice();
    model.transcribeOnDevice();
    ASSERT_TRUE(test::waitUntil([&] { return !model.isTranscribing(); }, 180s));
    ASSERT_TRUE(test::waitUntil([&] { return leftovers().isEmpty(); }, 30s))
        << leftovers().join(' ').toStdString();
    EXPECT_TRUE(log.contains("Dropped the audio of a superseded transcription"));
    EXPECT_EQ(log.texts("com.vellora.app.transcription")
                  .filter("Distributed transcription words to")
                  .size(),
              1);
    EXPECT_FALSE(model.transcriptions().value(files[0].id).isEmpty());
}

TEST_F(OnDeviceTranscriptionTest, WithoutMediaNothingHappens)
{
    model.setMediaFiles({});
    test::LogCapture log;
    model.transcribeOnDevice();
    EXPECT_FALSE(model.isTranscribing());
    EXPECT_TRUE(log.contains("No media files to transcribe"));
}

} // namespace
} // namespace vellora
