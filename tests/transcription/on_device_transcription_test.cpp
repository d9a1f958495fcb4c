#include "model/edit_session.h"
#include "model/media_facts.h"
#include "model/media_library.h"
#include "platform/notification_bus.h"
#include "project/project_file.h"
#include "project/project_store.h"
#include "speech/speech_recognizer.h"
#include "state/vellora_view_model.h"
#include "support/damaged_media.h"
#include "support/log_capture.h"
#include "support/media_factory.h"
#include "support/project_save_wait.h"
#include "support/scripted_desktop_services.h"
#include "support/test_util.h"
#include "transcription/on_device_transcriber.h"
#include "transcription/transcription_service.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

namespace vellora {
namespace {

using namespace std::chrono_literals;

// How long a test waits for a recognition run to end. The work is the speech engine's, bound by
// the processor: on a machine loaded tenfold it takes ten times as long, and the longest run here
// took nine minutes at a load of 65 on eight cores.
constexpr std::chrono::seconds kRecognitionWait = 25min;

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

// The recogniser holds every sample of what it reads: no more is read than the length the audio
// was written with, however long the file at that path has become.
TEST(OnDeviceResult, TheAudioIsReadNoFurtherThanTheLengthItWasWrittenWith)
{
    QTemporaryDir dir;
    const test::SentenceRecording recording =
        test::makeSentenceRecording(dir.filePath("speech.wav"), {kFirstText, kSecondText}, {1.0});
    ASSERT_EQ(recording.sentences.size(), 2);
    const auto model = locateSpeechModel(kDefaultSpeechModelFolder, "en-us");
    ASSERT_TRUE(model) << model.error().toStdString();
    const double written = (recording.sentences[0].end + recording.sentences[1].start) / 2;
    const auto result = OnDeviceTranscriber::transcribeFile(recording.path, written, *model, 1);
    ASSERT_TRUE(result) << result.error().toStdString();
    ASSERT_FALSE(result->words.isEmpty());
    for (const WhisperXWord &word : result->words)
        EXPECT_LE(word.end.value_or(0), written + 0.05) << word.word.toStdString();
}

// Where the memory the audio needs is not free, the run is refused with what it needs before
// any is taken: given it, the process would be killed filling it.
TEST(OnDeviceResult, AudioLongerThanTheFreeMemoryHoldsIsRefusedWithTheNeed)
{
    QTemporaryDir dir;
    const QString speech = test::makeTone(dir.filePath("tone.wav"), 2);
    const auto model = locateSpeechModel(kDefaultSpeechModelFolder, "en-us");
    ASSERT_TRUE(model) << model.error().toStdString();
    const std::optional<int64_t> free = availableMemoryBytes();
    ASSERT_TRUE(free);
    // A gigabyte past what is free: a reservation the kernel grants all the same.
    const double seconds = double(*free + (int64_t{1} << 30)) / (kSpeechSampleRate * 2);
    const auto result = OnDeviceTranscriber::transcribeFile(speech, seconds, *model, 1);
    ASSERT_FALSE(result);
    const QRegularExpressionMatch match =
        QRegularExpression(R"(^needs about (\d+\.\d) GB of memory, (\d+\.\d) GB are free$)")
            .match(result.error());
    ASSERT_TRUE(match.hasMatch()) << result.error().toStdString();
    EXPECT_NEAR(match.captured(1).toDouble(), double(*free) / (1 << 30) + 1.16, 0.2);
    EXPECT_NEAR(match.captured(2).toDouble(), double(*free) / (1 << 30), 0.5);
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
        model.mediaLibrary().setMediaFiles(files);
    }
    QStringList leftovers() const { return tmp.leftovers(); }

    // Words and a cut of an earlier run, which a failed or cancelled run must keep.
    void giveOldTranscript()
    {
        model.editSession().document().setTranscriptions(
            {{files[0].id, {{QUuid::createUuid(), "old", 0.5, 1.0}}}});
        model.editSession().document().setAiEditRegions(
            {{QUuid::createUuid(), 0.5, 1.0, "Manual cut", 1.0}});
    }
    void expectOldTranscript()
    {
        ASSERT_EQ(model.transcripts().transcriptions().size(), 1);
        EXPECT_EQ(model.transcripts().transcriptions().value(files[0].id).value(0).word, "old");
        EXPECT_EQ(model.cuts().aiEditRegions().size(), 1);
    }
};

TEST_F(OnDeviceTranscriptionTest, WordsLandInEveryFileInOrder)
{
    model.editSession().document().setAiEditRegions(
        {{QUuid::createUuid(), 0.5, 1.0, "Manual cut", 1.0}});
    model.transcriptionService().setCurrentTranscriptionId(QString("server-id"));
    model.transcriptionService().transcribeOnDevice();
    EXPECT_TRUE(model.transcription().isTranscribing());
    ASSERT_TRUE(
        test::waitUntil([&] { return !model.transcription().isTranscribing(); }, kRecognitionWait));
    // No failure: only the notice that the cut made on the earlier words went.
    ASSERT_EQ(desktop.alerts.size(), 1) << desktop.alerts.value(1).message.toStdString();
    EXPECT_EQ(desktop.alerts[0].title, QStringLiteral("Cuts Removed"));

    const QStringList texts[] = {wordsOf(kFirstText), wordsOf(kSecondText),
                                 wordsOf(kSecondText) + wordsOf(kThirdText)};
    for (int i = 0; i < files.size(); ++i) {
        const QList<WordTimestamp> words = model.transcripts().transcriptions().value(files[i].id);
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
    const QList<WordTimestamp> paused = model.transcripts().transcriptions().value(files[2].id);
    const auto please = std::find_if(paused.begin(), paused.end(),
                                     [](const WordTimestamp &w) { return w.word == "please"; });
    ASSERT_NE(please, paused.end());
    EXPECT_GT(please->startTime, 4.0);

    EXPECT_TRUE(model.cuts().aiEditRegions().isEmpty());
    EXPECT_TRUE(model.project().hasUnsavedChanges());
    EXPECT_EQ(model.transcription().currentTranscriptionId(), std::nullopt);
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(' ').toStdString();
}

TEST_F(OnDeviceTranscriptionTest, FailureKeepsTheOldTranscriptAndTellsTheUser)
{
    temp.settings().setString(settings_key::kSpeechModelFolder, tmp.filePath("no-model"));
    giveOldTranscript();
    model.transcriptionService().transcribeOnDevice();
    ASSERT_TRUE(
        test::waitUntil([&] { return !model.transcription().isTranscribing(); }, kRecognitionWait));
    expectOldTranscript();
    ASSERT_EQ(desktop.alerts.size(), 1);
    EXPECT_EQ(desktop.alerts[0].title, "Transcription Failed");
    EXPECT_TRUE(desktop.alerts[0].message.contains("pocketsphinx-en-us"));
    EXPECT_TRUE(desktop.alerts[0].message.contains(tmp.filePath("no-model")));
    EXPECT_TRUE(test::waitUntil([&] { return leftovers().isEmpty(); }))
        << leftovers().join(' ').toStdString();
}

TEST_F(OnDeviceTranscriptionTest, CancelledRunIsStoppedAndItsResultDropped)
{
    giveOldTranscript();
    test::LogCapture log;
    model.transcriptionService().transcribeOnDevice();
    // Cancel once the engine is at work.
    ASSERT_TRUE(test::waitUntil([&] { return log.contains("Recognising "); }, 60s));
    model.transcriptionService().cancelTranscription();
    // Cancel returned before the engine noticed: nothing waited for it on this thread.
    EXPECT_FALSE(log.contains("Speech engine error: cancelled"));
    EXPECT_FALSE(log.contains("did not stop within"));
    ASSERT_TRUE(test::waitUntil(
        [&] { return log.contains("Dropped the result of a cancelled or superseded"); }, 60s));
    // The engine stopped part-way instead of recognising everything for nothing.
    EXPECT_TRUE(log.contains("Speech engine error: cancelled"));
    EXPECT_FALSE(log.contains("Converted to"));
    expectOldTranscript();
    EXPECT_FALSE(model.transcription().isTranscribing());
    EXPECT_TRUE(desktop.alerts.isEmpty());
    EXPECT_FALSE(model.project().hasUnsavedChanges());
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(' ').toStdString();
}

// A new run that replaces one at work returns at once too, and the old engine stops.
TEST_F(OnDeviceTranscriptionTest, ANewRunDoesNotWaitForTheEngineItReplaces)
{
    test::LogCapture log;
    model.transcriptionService().transcribeOnDevice();
    // Once the decoders are being made: from then on the engine takes a while to notice a stop.
    ASSERT_TRUE(test::waitUntil([&] { return log.contains("Recognising "); }, 60s));
    model.transcriptionService().transcribeOnDevice();
    EXPECT_FALSE(log.contains("Speech engine error: cancelled"));
    EXPECT_FALSE(log.contains("did not stop within"));
    EXPECT_TRUE(model.transcription().isTranscribing());
    ASSERT_TRUE(
        test::waitUntil([&] { return log.contains("Speech engine error: cancelled"); }, 60s));
    model.transcriptionService().cancelTranscription();
    ASSERT_TRUE(test::waitUntil([&] { return leftovers().isEmpty(); }, 60s))
        << leftovers().join(' ').toStdString();
}

// Cancel while the audio is being joined stops the join rather than letting it run to its end.
TEST_F(OnDeviceTranscriptionTest, CancelDuringTheJoinStopsTheJoin)
{
    test::LogCapture log;
    model.transcriptionService().transcribeOnDevice();
    model.transcriptionService().cancelTranscription();
    ASSERT_TRUE(test::waitUntil(
        [&] {
            return log.contains("Audio extraction stopped") ||
                   log.contains("Audio extraction finished");
        },
        60s));
    EXPECT_TRUE(log.contains("Audio extraction stopped"));
    EXPECT_FALSE(log.contains("Audio extraction finished"));
    EXPECT_FALSE(model.transcription().isTranscribing());
    EXPECT_TRUE(test::waitUntil([&] { return leftovers().isEmpty(); }, 10s))
        << leftovers().join(' ').toStdString();
}

TEST_F(OnDeviceTranscriptionTest, NewerRunSupersedesTheRunningOne)
{
    test::LogCapture log;
    model.transcriptionService().transcribeOnDevice();
    model.transcriptionService().transcribeOnDevice();
    ASSERT_TRUE(
        test::waitUntil([&] { return !model.transcription().isTranscribing(); }, kRecognitionWait));
    ASSERT_TRUE(test::waitUntil([&] { return leftovers().isEmpty(); }, 30s))
        << leftovers().join(' ').toStdString();
    // The superseded run's join stopped.
    EXPECT_TRUE(log.contains("Audio extraction stopped"));
    EXPECT_EQ(log.texts("com.vellora.app.transcription")
                  .filter("Distributed transcription words to")
                  .size(),
              1);
    EXPECT_FALSE(model.transcripts().transcriptions().value(files[0].id).isEmpty());
}

// Transcribing again empties the cuts made on the old words as one "Transcribe" step, which
// Undo takes back; the window says so, and the log.
TEST_F(OnDeviceTranscriptionTest, ANewTranscriptClearsTheCutsAsOneUndoStep)
{
    model.mediaLibrary().setMediaFiles({files[0]});
    giveOldTranscript();
    const QList<RepetitionRegion> cuts = model.cuts().aiEditRegions();
    test::LogCapture log;
    model.transcriptionService().transcribeOnDevice();
    ASSERT_TRUE(
        test::waitUntil([&] { return !model.transcription().isTranscribing(); }, kRecognitionWait));
    ASSERT_EQ(desktop.alerts.size(), 1) << desktop.alerts.value(0).message.toStdString();
    EXPECT_EQ(desktop.alerts[0].title, QStringLiteral("Cuts Removed"));
    EXPECT_EQ(desktop.alerts[0].message,
              QStringLiteral("The new transcript replaced the words your cut was made on, so it "
                             "was removed. Edit > Undo (Ctrl+Z) brings it back."));
    EXPECT_EQ(desktop.alerts[0].style, AlertStyle::Informational);
    EXPECT_TRUE(model.cuts().aiEditRegions().isEmpty());
    EXPECT_EQ(model.editSession().document().cutsUndoManager().undoText(),
              QStringLiteral("Transcribe"));
    EXPECT_TRUE(log.contains(QStringLiteral("cleared 1 cut(s)")));

    model.editSession().document().undoCuts();
    EXPECT_EQ(model.cuts().aiEditRegions(), cuts);
    EXPECT_FALSE(model.cuts().canUndoCuts());
    EXPECT_NE(model.transcripts().transcriptions().value(files[0].id).value(0).word, "old");
    model.editSession().document().redoCuts();
    EXPECT_TRUE(model.cuts().aiEditRegions().isEmpty());
}

// A file that cannot be read when the project is transcribed again (a drive not mounted, a file
// moved away) is left out: it keeps its words and the cuts made on them, the other files get
// the new words, and the window names the file. The saved project holds what the state holds,
// before and after Undo. A run that can read no file fails and names them all.
TEST_F(OnDeviceTranscriptionTest, AFileThatCannotBeReadKeepsItsWordsAndItsCuts)
{
    QTemporaryDir copies(media->filePath("copies-XXXXXX"));
    QList<MediaFile> project;
    for (const char *name : {"first.m4a", "second.wav", "third.wav"}) {
        const QString path = copies.filePath(name);
        ASSERT_TRUE(QFile::copy(media->filePath(name), path));
        project.append({QUuid::createUuid(),
                        QUrl::fromLocalFile(path),
                        name,
                        test::ffprobeDuration(path),
                        false,
                        {}});
    }
    model.mediaLibrary().setMediaFiles(project);
    EditDocument &document = model.editSession().document();
    const auto transcribe = [&] {
        desktop.alerts.clear();
        model.transcriptionService().transcribeOnDevice();
        return test::waitUntil([&] { return !model.transcription().isTranscribing(); },
                               kRecognitionWait);
    };
    const auto expectSavedAsShown = [&](const char *when) {
        SCOPED_TRACE(when);
        const QUrl url = QUrl::fromLocalFile(copies.filePath("project.vellora"));
        model.projectStore().saveProjectToURL(url, false);
        ASSERT_TRUE(test::waitForSaves(model.projectStore()));
        const Result<ProjectState> saved = readProjectFile(url.toLocalFile());
        ASSERT_TRUE(saved) << saved.error().toStdString();
        EXPECT_EQ(saved->transcriptions, model.transcripts().transcriptions());
        EXPECT_EQ(saved->aiEditRegions.value_or(QList<RepetitionRegion>{}),
                  model.cuts().aiEditRegions());
    };

    ASSERT_TRUE(transcribe());
    ASSERT_TRUE(desktop.alerts.isEmpty()) << desktop.alerts.value(0).message.toStdString();
    const QHash<QUuid, QList<WordTimestamp>> before = model.transcripts().transcriptions();
    for (const MediaFile &file : project)
        ASSERT_GE(before.value(file.id).size(), 3) << file.name.toStdString();
    // A cut on a word of the first file and one on a word of the second.
    QList<RepetitionRegion> cuts;
    for (qsizetype i : {0, 1}) {
        const WordTimestamp word = before.value(project[i].id)[1];
        const double offset = fileOffset(project, i);
        cuts.append({QUuid::createUuid(), offset + word.startTime, offset + word.endTime,
                     "Manual cut", 1.0});
    }
    document.replaceCutRegions(QStringLiteral("Cut Word"), cuts);

    ASSERT_TRUE(QFile::rename(copies.filePath("first.m4a"), copies.filePath("moved.m4a")));
    ASSERT_TRUE(transcribe());
    const QHash<QUuid, QList<WordTimestamp>> after = model.transcripts().transcriptions();
    EXPECT_EQ(after.value(project[0].id), before.value(project[0].id));
    for (qsizetype i : {1, 2}) {
        ASSERT_FALSE(after.value(project[i].id).isEmpty()) << i;
        EXPECT_NE(after.value(project[i].id).first().id, before.value(project[i].id).first().id);
    }
    ASSERT_EQ(desktop.alerts.size(), 2);
    EXPECT_EQ(desktop.alerts[0].title, QStringLiteral("File Left Out"));
    EXPECT_EQ(desktop.alerts[0].message,
              QStringLiteral("\u201cfirst.m4a\u201d was not found, so it was left out of the "
                             "transcription and keeps its words."));
    EXPECT_EQ(desktop.alerts[1].title, QStringLiteral("Cuts Removed"));
    EXPECT_TRUE(desktop.alerts[1].message.contains(QStringLiteral("your cut was made on")));
    EXPECT_EQ(model.cuts().aiEditRegions(), QList<RepetitionRegion>{cuts[0]});
    expectSavedAsShown("transcribed again");

    EXPECT_EQ(document.cutsUndoManager().undoText(), QStringLiteral("Transcribe"));
    document.undoCuts();
    EXPECT_EQ(model.cuts().aiEditRegions(), cuts);
    EXPECT_EQ(model.transcripts().transcriptions(), after);
    expectSavedAsShown("undone");

    // Nothing can be read: the run fails, names every file, and changes nothing.
    for (const char *name : {"second.wav", "third.wav"})
        ASSERT_TRUE(QFile::remove(copies.filePath(name)));
    ASSERT_TRUE(transcribe());
    ASSERT_EQ(desktop.alerts.size(), 1);
    EXPECT_EQ(desktop.alerts[0].title, QStringLiteral("Transcription Failed"));
    EXPECT_EQ(
        desktop.alerts[0].message,
        QStringLiteral("Combined audio export failed: No media file has audio: "
                       "\u201cfirst.m4a\u201d, \u201csecond.wav\u201d and \u201cthird.wav\u201d "
                       "were not found."));
    EXPECT_EQ(model.transcripts().transcriptions(), after);
    EXPECT_EQ(model.cuts().aiEditRegions(), cuts);
}

// A file damaged in place after it was transcribed (the same size; its probe still reads the whole
// length) loses none of its words: a file whose recorded bytes changed is left out and named, and
// one added before bytes were recorded is read past the damage, so the words after it come back.
TEST_F(OnDeviceTranscriptionTest, AFileDamagedInPlaceKeepsTheWordsPastTheDamage)
{
    for (const bool recorded : {true, false}) {
        SCOPED_TRACE(recorded ? "its bytes recorded" : "no bytes recorded");
        QTemporaryDir copies(media->filePath("damaged-XXXXXX"));
        const QString path = copies.filePath("first.m4a");
        ASSERT_TRUE(QFile::copy(audioOnly, path));
        MediaFile first{QUuid::createUuid(),
                        QUrl::fromLocalFile(path),
                        "first.m4a",
                        test::ffprobeDuration(path),
                        false,
                        {}};
        if (recorded)
            first.recorded = recordMediaContent(first.url, probeMediaFacts(first.url));
        const QString secondPath = media->filePath("second.wav");
        const MediaFile second{QUuid::createUuid(),
                               QUrl::fromLocalFile(secondPath),
                               "second.wav",
                               test::ffprobeDuration(secondPath),
                               false,
                               {}};
        // The run goes on with the other file when this one is left out.
        model.mediaLibrary().setMediaFiles({first, second});
        const auto transcribe = [&] {
            desktop.alerts.clear();
            model.transcriptionService().transcribeOnDevice();
            return test::waitUntil([&] { return !model.transcription().isTranscribing(); }, 180s);
        };
        ASSERT_TRUE(transcribe());
        const QList<WordTimestamp> before = model.transcripts().transcriptions().value(first.id);
        ASSERT_GE(before.size(), 8);
        // The run recorded the bytes it read of a file that had none: without them again, the
        // file is judged by what it measures, as one whose bytes could not be recorded.
        if (!recorded)
            model.mediaLibrary().setMediaFiles({first, second});
        ASSERT_TRUE(test::damageMiddle(path, "patches welcome"));

        ASSERT_TRUE(transcribe());
        const QList<WordTimestamp> after = model.transcripts().transcriptions().value(first.id);
        if (recorded) {
            EXPECT_EQ(after, before);
            ASSERT_EQ(desktop.alerts.size(), 1);
            EXPECT_EQ(desktop.alerts[0].message,
                      "\u201cfirst.m4a\u201d changed since it was added, so it was left out of "
                      "the transcription and keeps its words.");
        } else {
            EXPECT_TRUE(desktop.alerts.isEmpty()) << desktop.alerts.value(0).message.toStdString();
            // The damage costs at most the words it covers.
            EXPECT_GE(after.size(), before.size() - 2);
            ASSERT_FALSE(after.isEmpty());
            EXPECT_NEAR(after.last().endTime, before.last().endTime, 0.5);
        }
    }
}

TEST_F(OnDeviceTranscriptionTest, WithoutMediaNothingHappens)
{
    model.mediaLibrary().setMediaFiles({});
    test::LogCapture log;
    model.transcriptionService().transcribeOnDevice();
    EXPECT_FALSE(model.transcription().isTranscribing());
    EXPECT_TRUE(log.contains("No media files to transcribe"));
}

TEST(OnDeviceDistribution, WordsOutsideEveryFileAreReportedNotSilentlyDropped)
{
    test::TempSettings temp;
    NotificationBus bus;
    test::ScriptedDesktopServices desktop;
    VelloraViewModel model{temp.settings(), bus, desktop};
    const QUuid file = QUuid::createUuid();
    test::LogCapture log;
    model.transcriptionService().distributeSingleFileTranscription(
        {{"inside", 1.0, 1.5, 0.9}, {"untimed", 2.0, std::nullopt, 0.9}, {"late", 12.0, 12.4, 0.9}},
        {}, {{file, 0, 10}});
    EXPECT_EQ(model.transcripts().transcriptions().value(file).size(), 1);
    EXPECT_TRUE(log.contains(
        "Successfully converted 1 words with valid timestamps (filtered out 2 invalid words)"));
    EXPECT_TRUE(log.contains("1 of 3 recognised words start outside every file (the audio spans "
                             "10.00s) and were dropped"));
}

// Sentences of spoken-word length; each one is synthesised alone so its start is known.
const QStringList kTimedSentences{
    "Welcome back to the show where we talk about small businesses.",
    "Today my guest is a baker who opened her first shop ten years ago.",
    "The hardest part of the first year was getting up before four.",
    "Most of her customers live in the neighbourhood.",
    "When the weather is cold people buy more bread and fewer cakes.",
    "She plans the week by looking at the forecast every Sunday evening.",
    "The oven broke down twice in the first winter.",
    "A friend lent her the money to replace it.",
    "We talked about hiring the first employee.",
    "Her advice is to write everything down.",
    "Many owners try to do everything themselves and get tired quickly.",
    "It is better to ask for help early than to wait.",
    "Flour and butter became more expensive last year.",
    "She put a small note on the counter to explain the reason.",
    "Nobody complained and a few people even thanked her.",
    "She posts a photo of the morning bread every day.",
    "On Saturdays there is a long line outside the door.",
    "The children from the school come in every afternoon for a cookie.",
    "I asked her what she would do differently if she could start again.",
    "She said she would take more holidays with her family.",
    "Now she closes the shop for two weeks every summer.",
    "Her regular customers wait for her to come back.",
    "You need flour water salt and a little patience.",
    "The dough rests for a long time and the slow rise gives the bread its flavour.",
    "Our next guest repairs old bicycles in a garage behind his house.",
    "Every bicycle that comes in has a history.",
    "He cleans every part by hand and replaces only what is broken.",
    "Thank you for listening and please join us again next week.",
};
// Short pauses inside a piece, and long ones that the recogniser skips as pieces of their own.
const QList<double> kTimedSilences{0.8, 1.4, 2.6, 0.6, 1.9, 3.1, 1.1};

// A recording of a few minutes over two files of different lengths, a video and an audio file,
// split in a pause; transcribed through the state object with one recognition thread and with
// several. Every sentence's first word must land at the sentence's known start, in its file.
class OnDeviceWordTimingTest : public ::testing::TestWithParam<int>
{
protected:
    struct Part
    {
        QString path;
        bool isVideo = false;
        // The part's span of the recording, in seconds.
        double begin = 0;
        double end = 0;
    };
    static inline QTemporaryDir *media = nullptr;
    static inline test::SentenceRecording recording;
    static inline QList<Part> parts;

    static void SetUpTestSuite()
    {
        media = new QTemporaryDir;
        recording = test::makeSentenceRecording(media->filePath("speech.wav"), kTimedSentences,
                                                kTimedSilences);
        if (recording.path.isEmpty())
            return;
        // Cut in the pause before the eleventh sentence, on a video frame's edge (25 fps).
        constexpr int kFrameSamples = test::kSentenceSampleRate / 25;
        const double pause = (recording.sentences[9].end + recording.sentences[10].start) / 2;
        const int64_t cut =
            static_cast<int64_t>(pause * test::kSentenceSampleRate) / kFrameSamples * kFrameSamples;
        const double cutSeconds = static_cast<double>(cut) / test::kSentenceSampleRate;
        const QString video = test::makeMedia(
            media->filePath("first.mp4"),
            {"-f", "lavfi", "-i",
             QStringLiteral("testsrc2=size=160x120:rate=25:duration=%1").arg(cutSeconds, 0, 'f', 3),
             "-i", recording.path, "-af", QStringLiteral("atrim=end_sample=%1").arg(cut), "-c:v",
             "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac"});
        const QString audio = test::makeMedia(
            media->filePath("second.m4a"),
            {"-i", recording.path, "-af",
             QStringLiteral("atrim=start_sample=%1,asetpts=PTS-STARTPTS").arg(cut), "-c:a", "aac"});
        parts = {{video, true, 0, cutSeconds}, {audio, false, cutSeconds, recording.duration}};
    }
    static void TearDownTestSuite()
    {
        delete media;
        media = nullptr;
        parts.clear();
    }
};

TEST_P(OnDeviceWordTimingTest, FirstWordOfEverySentenceLandsAtItsStartInItsFile)
{
    ASSERT_EQ(parts.size(), 2);
    test::RedirectedTempDir tmp;
    test::TempSettings temp;
    temp.settings().setInt(settings_key::kSpeechWorkers, GetParam());
    NotificationBus bus;
    test::ScriptedDesktopServices desktop;
    VelloraViewModel model{temp.settings(), bus, desktop};
    QList<MediaFile> files;
    for (const Part &part : parts) {
        files.append({QUuid::createUuid(),
                      QUrl::fromLocalFile(part.path),
                      QFileInfo(part.path).fileName(),
                      test::ffprobeDuration(part.path),
                      part.isVideo,
                      {}});
    }
    model.mediaLibrary().setMediaFiles(files);
    test::LogCapture log;
    model.transcriptionService().transcribeOnDevice();
    ASSERT_TRUE(
        test::waitUntil([&] { return !model.transcription().isTranscribing(); }, kRecognitionWait));
    ASSERT_TRUE(desktop.alerts.isEmpty()) << desktop.alerts.value(0).message.toStdString();
    EXPECT_FALSE(log.contains("start outside every file"));

    constexpr double kTolerance = 0.3;
    for (qsizetype f = 0; f < parts.size(); ++f) {
        const QList<WordTimestamp> words = model.transcripts().transcriptions().value(files[f].id);
        ASSERT_FALSE(words.isEmpty()) << "file " << f;
        QList<test::SpokenSentence> sentences;
        for (const test::SpokenSentence &sentence : recording.sentences) {
            if (parts[f].begin <= sentence.start && sentence.start < parts[f].end)
                sentences.append({sentence.text, sentence.start - parts[f].begin,
                                  sentence.end - parts[f].begin});
        }
        double previousStart = 0;
        QSet<QString> heard;
        for (const WordTimestamp &word : words) {
            const std::string where = "file " + std::to_string(f) + " word \"" +
                                      word.word.toStdString() + "\" at " +
                                      std::to_string(word.startTime);
            EXPECT_GE(word.startTime, previousStart) << where;
            EXPECT_LT(word.startTime, word.endTime) << where;
            EXPECT_LE(word.endTime, files[f].duration + 0.05) << where;
            // Silence holds no words.
            EXPECT_TRUE(std::any_of(sentences.begin(), sentences.end(), [&](const auto &s) {
                return s.start - kTolerance <= word.startTime && word.startTime < s.end;
            })) << where;
            previousStart = word.startTime;
            heard.insert(word.word.toLower());
        }
        qsizetype spoken = 0;
        qsizetype recognised = 0;
        for (const test::SpokenSentence &sentence : sentences) {
            const auto first = std::find_if(words.begin(), words.end(), [&](const auto &w) {
                return w.startTime >= sentence.start - kTolerance && w.startTime < sentence.end;
            });
            if (first == words.end()) {
                ADD_FAILURE() << "file " << f << ": nothing heard of \""
                              << sentence.text.toStdString() << "\"";
                continue;
            }
            EXPECT_NEAR(first->startTime, sentence.start, kTolerance)
                << "file " << f << ": \"" << sentence.text.toStdString() << "\" begins with \""
                << first->word.toStdString() << "\"";
            const QString plain = sentence.text.toLower().remove('.');
            for (const QString &w : plain.split(' ', Qt::SkipEmptyParts)) {
                ++spoken;
                recognised += heard.contains(w);
            }
        }
        EXPECT_GE(recognised, spoken * 7 / 10) << "file " << f;
    }
}

INSTANTIATE_TEST_SUITE_P(Workers, OnDeviceWordTimingTest, ::testing::Values(1, 3));

// Files as phones, cameras and editors make them: a file that ends in the middle of speech
// followed by files that start with speech at their first sample, and a video whose audio
// stream starts a second after its picture. Transcribed with one decoder, so runs repeat.
class OnDeviceFilePlacementTest : public ::testing::Test
{
protected:
    struct Clip
    {
        QString path;
        // Where each sentence's speech begins, in seconds from the start of the file.
        QList<double> sentenceStarts;
    };
    static inline QTemporaryDir *media = nullptr;
    static inline QList<Clip> speechEdged;
    static inline Clip lateAudio;

    // A recording of `sentences` cut so that it begins and ends with speech.
    static Clip speechOnly(const QString &name, const QStringList &sentences)
    {
        const auto recording =
            test::makeSentenceRecording(media->filePath(name + "-full.wav"), sentences, {0.6});
        if (recording.sentences.size() != sentences.size())
            return {};
        const auto sampleAt = [](double seconds) {
            return std::llround(seconds * test::kSentenceSampleRate);
        };
        const int64_t begin = sampleAt(recording.sentences.first().start);
        const int64_t end = sampleAt(recording.sentences.last().end);
        Clip clip{test::makeMedia(media->filePath(name + ".wav"),
                                  {"-i", recording.path, "-af",
                                   QStringLiteral("atrim=start_sample=%1:end_sample=%2,"
                                                  "asetpts=PTS-STARTPTS")
                                       .arg(begin)
                                       .arg(end)}),
                  {}};
        for (const test::SpokenSentence &sentence : recording.sentences)
            clip.sentenceStarts.append(static_cast<double>(sampleAt(sentence.start) - begin) /
                                       test::kSentenceSampleRate);
        return clip;
    }

    static void SetUpTestSuite()
    {
        media = new QTemporaryDir;
        speechEdged = {
            speechOnly("a", {"The oven broke down twice in the first winter.",
                             "A friend lent her the money to replace it."}),
            speechOnly("b", {"Nobody complained and a few people even thanked her.",
                             "She posts a photo of the morning bread every day."}),
            speechOnly("c", {"Welcome back to the show where we talk about small businesses.",
                             "Thank you for listening and please join us again next week."}),
        };
        const auto recording = test::makeSentenceRecording(
            media->filePath("late.wav"),
            {"Today my guest is a baker who opened her first shop ten years ago.",
             "Most of her customers live in the neighbourhood."},
            {0.7});
        const QString video =
            test::makeMedia(media->filePath("late.mp4"),
                            {"-f", "lavfi", "-i",
                             QStringLiteral("testsrc2=size=160x120:rate=25:duration=%1")
                                 .arg(recording.duration + 1.0, 0, 'f', 2),
                             "-itsoffset", "1.0", "-i", recording.path, "-c:v", "libx264",
                             "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac"});
        if (video.isEmpty())
            return;
        lateAudio = {video, {}};
        for (const test::SpokenSentence &sentence : recording.sentences)
            lateAudio.sentenceStarts.append(1.0 + sentence.start);
    }
    static void TearDownTestSuite()
    {
        delete media;
        media = nullptr;
        speechEdged.clear();
        lateAudio = {};
    }

    test::RedirectedTempDir tmp;
    test::TempSettings temp;
    NotificationBus bus;
    test::ScriptedDesktopServices desktop;
    VelloraViewModel model{temp.settings(), bus, desktop};
    QList<MediaFile> files;

    // Transcribes `clips` as the project's media and checks that every stored word lies within
    // its file and that each sentence's first word is stored at the sentence's start.
    void transcribeAndCheck(const QList<Clip> &clips)
    {
        temp.settings().setInt(settings_key::kSpeechWorkers, 1);
        for (const Clip &clip : clips) {
            ASSERT_FALSE(clip.path.isEmpty());
            files.append({QUuid::createUuid(),
                          QUrl::fromLocalFile(clip.path),
                          QFileInfo(clip.path).fileName(),
                          test::ffprobeDuration(clip.path),
                          clip.path.endsWith(".mp4"),
                          {}});
        }
        model.mediaLibrary().setMediaFiles(files);
        model.transcriptionService().transcribeOnDevice();
        ASSERT_TRUE(test::waitUntil([&] { return !model.transcription().isTranscribing(); },
                                    kRecognitionWait));
        ASSERT_TRUE(desktop.alerts.isEmpty()) << desktop.alerts.value(0).message.toStdString();

        constexpr double kTolerance = 0.3;
        for (qsizetype f = 0; f < clips.size(); ++f) {
            const QList<WordTimestamp> words =
                model.transcripts().transcriptions().value(files[f].id);
            QStringList heard;
            for (const WordTimestamp &word : words) {
                heard.append(QStringLiteral("%1@%2-%3")
                                 .arg(word.word)
                                 .arg(word.startTime, 0, 'f', 2)
                                 .arg(word.endTime, 0, 'f', 2));
            }
            const std::string all =
                "file " + std::to_string(f) + ": " + heard.join(' ').toStdString();
            ASSERT_FALSE(words.isEmpty()) << all;
            EXPECT_GE(words.first().startTime, 0.0) << all;
            EXPECT_LE(words.last().endTime, files[f].duration) << all;
            for (const double start : clips[f].sentenceStarts) {
                const auto first = std::find_if(words.begin(), words.end(), [&](const auto &w) {
                    return w.endTime > start - kTolerance;
                });
                ASSERT_NE(first, words.end()) << all;
                EXPECT_NEAR(first->startTime, start, kTolerance) << all;
            }
        }
    }
};

// The recogniser's word starts run a little early: a file that starts with speech keeps its
// first word, and no word reaches past the end of its file.
TEST_F(OnDeviceFilePlacementTest, AFileThatStartsWithSpeechKeepsItsFirstWord)
{
    transcribeAndCheck(speechEdged);
}

TEST_F(OnDeviceFilePlacementTest, WordsOfAudioThatStartsLateInItsFileAreTimedInTheFile)
{
    ASSERT_GT(lateAudio.sentenceStarts.value(0), 1.5);
    transcribeAndCheck({speechEdged[0], lateAudio});
}

} // namespace
} // namespace vellora
