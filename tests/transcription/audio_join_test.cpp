#include "media/media_probe.h"
#include "model/edit_session.h"
#include "model/media_facts.h"
#include "model/media_library.h"
#include "platform/notification_bus.h"
#include "project/project_file.h"
#include "state/vellora_view_model.h"
#include "support/bytes_read.h"
#include "support/damaged_media.h"
#include "support/header_edit.h"
#include "support/log_capture.h"
#include "support/media_factory.h"
#include "support/project_save_wait.h"
#include "support/scripted_desktop_services.h"
#include "support/test_util.h"
#include "transcription/audio_join.h"
#include "transcription/media_recheck.h"
#include "transcription/transcription_service.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vellora {
namespace {

using namespace std::chrono_literals;

struct StreamInfo
{
    QString codec;
    int channels = 0;
    int sampleRate = 0;
    int bitRate = 0;
};

StreamInfo probeAudioStream(const QString &path)
{
    QString output;
    test::runTool("ffprobe",
                  {"-v", "error", "-select_streams", "a:0", "-show_entries",
                   "stream=codec_name,channels,sample_rate,bit_rate", "-of", "default=nw=1", path},
                  &output);
    StreamInfo info;
    for (const QString &line : output.split('\n', Qt::SkipEmptyParts)) {
        const QString key = line.section('=', 0, 0);
        const QString value = line.section('=', 1).trimmed();
        if (key == "codec_name")
            info.codec = value;
        else if (key == "channels")
            info.channels = value.toInt();
        else if (key == "sample_rate")
            info.sampleRate = value.toInt();
        else if (key == "bit_rate")
            info.bitRate = value.toInt();
    }
    return info;
}

// Media are made once for the whole suite; each test gets its own temporary folder, so that
// whatever a test leaves behind there is seen.
class AudioJoinTest : public ::testing::Test
{
protected:
    static inline QTemporaryDir *media = nullptr;
    static inline QString tone10, video5, silence20, videoOnly3;

    static void SetUpTestSuite()
    {
        media = new QTemporaryDir;
        tone10 = test::makeTone(media->filePath("tone10.m4a"), 10);
        video5 = test::makeVideo(media->filePath("video5.mp4"), 5);
        silence20 = test::makeSilence(media->filePath("silence20.wav"), 20);
        videoOnly3 = test::makeMedia(media->filePath("mute.mp4"),
                                     {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:d=3",
                                      "-c:v", "libx264", "-preset", "ultrafast"});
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

    void SetUp() override
    {
        QStandardPaths::setTestModeEnabled(true);
        QFile::remove(TranscriptionService::preciseTranscriptionErrorLogPath());
    }
    void TearDown() override
    {
        QFile::remove(TranscriptionService::preciseTranscriptionErrorLogPath());
    }

    MediaFile file(const QString &path, double duration)
    {
        return {QUuid::createUuid(),
                QUrl::fromLocalFile(path),
                QFileInfo(path).fileName(),
                duration,
                false,
                {}};
    }

    // The record of `path` as its import makes it: probed, and its bytes and sound track
    // recorded.
    MediaFile addedFile(const QString &path)
    {
        const QUrl url = QUrl::fromLocalFile(path);
        const Result<MediaProbe> probe = probeMediaFile(path);
        EXPECT_TRUE(probe) << probe.error().toStdString();
        MediaFile added{QUuid::createUuid(),
                        url,
                        QFileInfo(path).fileName(),
                        probe ? probe->durationSeconds : 0,
                        false,
                        QDateTime::fromSecsSinceEpoch(1000, Qt::UTC),
                        probeMediaFacts(url)};
        added.recorded = recordMediaContent(url, added.facts);
        EXPECT_TRUE(added.recorded);
        return added;
    }

    struct Delivered
    {
        bool called = false;
        std::optional<QUrl> url;
        QList<FileMappingEntry> mapping;
        std::optional<QString> error;
    };

    Delivered join()
    {
        Delivered delivered;
        int calls = 0;
        model.transcriptionService().createSingleCompressedAudioFile(
            [&](std::optional<QUrl> url, QList<FileMappingEntry> mapping,
                std::optional<QString> error) {
                ++calls;
                delivered = {true, url, mapping, error};
            });
        EXPECT_TRUE(test::waitUntil([&] { return delivered.called; }, 60s));
        EXPECT_TRUE(test::flushPostedEvents());
        EXPECT_EQ(calls, 1);
        return delivered;
    }

    QStringList leftovers() const { return tmp.leftovers(); }
};

TEST_F(AudioJoinTest, FilesLieEndToEndAndAFileWithoutAudioLeavesNoHole)
{
    const QList<MediaFile> files{file(tone10, 10), file(video5, 5), file(videoOnly3, 3),
                                 file(silence20, 20)};
    model.mediaLibrary().setMediaFiles(files);
    test::LogCapture log;
    const Delivered delivered = join();
    ASSERT_TRUE(delivered.url) << delivered.error.value_or("").toStdString();
    EXPECT_FALSE(delivered.error);
    EXPECT_TRUE(log.contains("Skipping mute.mp4 because no audio track was found"));

    const QList<std::tuple<QUuid, double, double>> expected{
        {files[0].id, 0, 10}, {files[1].id, 10, 15}, {files[3].id, 15, 35}};
    ASSERT_EQ(delivered.mapping.size(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(delivered.mapping[i].fileID, std::get<0>(expected[i]));
        EXPECT_NEAR(delivered.mapping[i].startTime, std::get<1>(expected[i]), 1e-6);
        EXPECT_NEAR(delivered.mapping[i].endTime, std::get<2>(expected[i]), 1e-6);
    }

    const QString path = delivered.url->toLocalFile();
    const QFileInfo info(path);
    EXPECT_EQ(info.absolutePath(), QFileInfo(tmp.path()).absoluteFilePath());
    EXPECT_TRUE(info.fileName().startsWith("whisperx_combined_")) << path.toStdString();
    EXPECT_TRUE(info.fileName().endsWith(".m4a"));
    EXPECT_EQ(info.permissions() &
                  (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
              QFile::Permissions());
    EXPECT_NEAR(test::ffprobeDuration(path), 35.0, 0.05);
    EXPECT_EQ(probeAudioStream(path).codec, "aac");
    EXPECT_EQ(model.transcription().lastUploadSizeBytes(), info.size());

    // The receiver owns the file; nothing else is left.
    EXPECT_EQ(leftovers(), QStringList{info.fileName()});
    QFile::remove(path);
}

TEST_F(AudioJoinTest, LowBandwidthModeDeliversSmallMonoFileOnly)
{
    model.mediaLibrary().setMediaFiles({file(video5, 5), file(tone10, 10)});
    model.transcriptionService().setLowBandwidthMode(true);
    const Delivered delivered = join();
    ASSERT_TRUE(delivered.url);
    const QString path = delivered.url->toLocalFile();
    EXPECT_TRUE(QFileInfo(path).fileName().startsWith("whisperx_lowband_"));
    const StreamInfo stream = probeAudioStream(path);
    EXPECT_EQ(stream.codec, "aac");
    EXPECT_EQ(stream.channels, 1);
    EXPECT_EQ(stream.sampleRate, 16000);
    EXPECT_NEAR(stream.bitRate, 24000, 6000);
    EXPECT_NEAR(test::ffprobeDuration(path), 15.0, 0.05);
    ASSERT_EQ(delivered.mapping.size(), 2);
    EXPECT_NEAR(delivered.mapping[1].startTime, 5.0, 1e-6);
    EXPECT_EQ(model.transcription().lastUploadSizeBytes(), QFileInfo(path).size());
    EXPECT_EQ(leftovers(), QStringList{QFileInfo(path).fileName()});
    QFile::remove(path);
}

TEST_F(AudioJoinTest, FailureIsLoggedOnceAndLeavesNoFile)
{
    model.mediaLibrary().setMediaFiles(
        {file(videoOnly3, 3), file(media->filePath("missing.wav"), 4)});
    const QString logPath = TranscriptionService::preciseTranscriptionErrorLogPath();
    for (int run = 1; run <= 2; ++run) {
        const Delivered delivered = join();
        EXPECT_FALSE(delivered.url);
        EXPECT_TRUE(delivered.mapping.isEmpty());
        ASSERT_TRUE(delivered.error);
        EXPECT_TRUE(delivered.error->startsWith("Combined audio export failed"));
        EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(' ').toStdString();

        QFile log(logPath);
        ASSERT_TRUE(log.open(QIODevice::ReadOnly));
        const QStringList lines = QString::fromUtf8(log.readAll()).split('\n', Qt::SkipEmptyParts);
        ASSERT_EQ(lines.size(), run);
        EXPECT_TRUE(lines.last().startsWith('['));
        EXPECT_TRUE(lines.last().endsWith("] " + *delivered.error));
        EXPECT_EQ(log.permissions() & (QFile::ReadOther | QFile::ReadGroup), QFile::Permissions());
    }
}

// Audio that was readable at import and is gone or damaged now: the file is left out, the
// window says which and why, and when nothing else has audio the run fails with that message
// instead of only saying that no audio was found.
TEST_F(AudioJoinTest, FilesThatCannotBeReadAreNamedWithTheReason)
{
    const QString cut = tmp.filePath("interview.m4a");
    ASSERT_TRUE(QFile::copy(tone10, cut));
    test::truncateFile(cut, QFile(tone10).size() / 2);
    const MediaFile missing = file(tmp.filePath("missing.wav"), 4);
    // Folders that cannot be entered, even by root: a file where a folder should be, and a
    // folder that is a link to itself.
    QFile notAFolder(tmp.filePath("notes"));
    ASSERT_TRUE(notAFolder.open(QIODevice::WriteOnly));
    notAFolder.close();
    ASSERT_TRUE(QFile::link(tmp.filePath("loop"), tmp.filePath("loop")));
    const MediaFile underAFile = file(tmp.filePath("notes/talk.m4a"), 3);
    const MediaFile inALoop = file(tmp.filePath("loop/intro.m4a"), 3);
    struct Case
    {
        QList<MediaFile> files;
        // The join's failure, or the notice of a join that went on without them.
        std::optional<QString> error;
        std::optional<test::RecordedAlert> notice;
    };
    const Case cases[] = {
        {{file(cut, 10), file(videoOnly3, 3)},
         "Combined audio export failed: No media file has audio: \u201cinterview.m4a\u201d is "
         "damaged.",
         std::nullopt},
        {{file(videoOnly3, 3), missing},
         "Combined audio export failed: No media file has audio: \u201cmissing.wav\u201d was "
         "not found.",
         std::nullopt},
        {{missing, file(tone10, 10)},
         std::nullopt,
         test::RecordedAlert{"File Left Out",
                             "\u201cmissing.wav\u201d was not found, so it was left out of the "
                             "transcription and keeps its words.",
                             AlertStyle::Warning,
                             {"OK"}}},
        {{file(cut, 10), missing, file(tone10, 10), file(tmp.filePath("gone.m4a"), 2)},
         std::nullopt,
         test::RecordedAlert{"Files Left Out",
                             "\u201cmissing.wav\u201d and \u201cgone.m4a\u201d were not found and "
                             "\u201cinterview.m4a\u201d is damaged, so they were left out of the "
                             "transcription and keep their words.",
                             AlertStyle::Warning,
                             {"OK"}}},
        {{underAFile, inALoop, file(tone10, 10)},
         std::nullopt,
         test::RecordedAlert{"Files Left Out",
                             "\u201ctalk.m4a\u201d could not be opened (Not a directory) and "
                             "\u201cintro.m4a\u201d could not be opened (Too many levels of "
                             "symbolic links), so they were left out of the transcription and "
                             "keep their words.",
                             AlertStyle::Warning,
                             {"OK"}}},
    };
    for (const Case &c : cases) {
        desktop.alerts.clear();
        model.mediaLibrary().setMediaFiles(c.files);
        const Delivered delivered = join();
        EXPECT_EQ(delivered.error, c.error);
        if (delivered.url) {
            // Only the file that could be read went in.
            ASSERT_EQ(delivered.mapping.size(), 1);
            EXPECT_EQ(delivered.mapping[0].fileID, c.files[c.files.size() == 2 ? 1 : 2].id);
            QFile::remove(delivered.url->toLocalFile());
        }
        ASSERT_EQ(desktop.alerts.size(), c.notice ? 1 : 0);
        if (c.notice) {
            EXPECT_EQ(desktop.alerts[0].title, c.notice->title);
            EXPECT_EQ(desktop.alerts[0].message, c.notice->message);
            EXPECT_EQ(desktop.alerts[0].style, c.notice->style);
            EXPECT_EQ(desktop.alerts[0].buttons, c.notice->buttons);
        }
    }
}

// A file that changed on disk since it was added is not read as the recording the project
// holds: it is left out of the join and the mapping, so it keeps its words and no word of its
// new audio lies past its recorded length or over the next file, and the window names it and
// says how it changed. Both roads begin with this join.
TEST_F(AudioJoinTest, AFileChangedSinceItWasAddedIsLeftOutAndNamed)
{
    const QString longer = test::makeTone(tmp.filePath("longer.m4a"), 11);
    const QString mute =
        test::makeMedia(tmp.filePath("mute.mp4"), {"-i", video5, "-map", "0:v", "-c", "copy"});
    const auto halved = [](const QString &path) {
        test::truncateFile(path, QFile(path).size() / 2);
    };
    const auto replacedBy = [](const QString &with) {
        return [with](const QString &path) {
            ASSERT_TRUE(QFile::remove(path));
            ASSERT_TRUE(QFile::copy(with, path));
        };
    };
    const struct
    {
        const char *name;
        // The recording as it was added.
        QString added;
        std::function<void(const QString &)> change;
        QString why;
    } cases[] = {
        {"replaced by a longer recording", tone10, replacedBy(longer),
         "changed since it was added (it is now 11.0"},
        {"cut off half-way", silence20, halved, "changed since it was added (it is now 10.0"},
        {"an m4a cut short",
         test::makeMedia(
             media->filePath("faststart.m4a"),
             {"-f", "lavfi", "-i", "sine=frequency=300:duration=10", "-movflags", "+faststart"}),
         halved, "changed since it was added (it is now "},
        {"its sound track gone", video5, replacedBy(mute),
         "no longer has the sound track it was added with"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = tmp.filePath("talk." + QFileInfo(c.added).suffix());
        QFile::remove(path);
        ASSERT_TRUE(QFile::copy(c.added, path));
        const QUrl url = QUrl::fromLocalFile(path);
        const Result<MediaProbe> probe = probeMediaFile(path);
        ASSERT_TRUE(probe) << probe.error().toStdString();
        const MediaFile talk{QUuid::createUuid(),    url,   "talk." + QFileInfo(path).suffix(),
                             probe->durationSeconds, false, QDateTime(),
                             probeMediaFacts(url)};
        const MediaFile after = file(silence20, 20);
        model.mediaLibrary().setMediaFiles({talk, after});
        c.change(path);

        desktop.alerts.clear();
        const Delivered delivered = join();
        ASSERT_TRUE(delivered.url) << delivered.error.value_or("").toStdString();
        QFile::remove(delivered.url->toLocalFile());
        // Only the other file went in, from the start and whole.
        ASSERT_EQ(delivered.mapping.size(), 1);
        EXPECT_EQ(delivered.mapping[0].fileID, after.id);
        EXPECT_NEAR(delivered.mapping[0].startTime, 0, 1e-9);
        EXPECT_NEAR(delivered.mapping[0].endTime, 20, 0.05);
        ASSERT_EQ(desktop.alerts.size(), 1);
        EXPECT_EQ(desktop.alerts[0].title, "File Left Out");
        const QString message = desktop.alerts[0].message;
        EXPECT_TRUE(message.startsWith(QStringLiteral("\u201c%1\u201d ").arg(talk.name) + c.why))
            << message.toStdString();
        EXPECT_TRUE(
            message.endsWith(", so it was left out of the transcription and keeps its words."))
            << message.toStdString();
    }

    // Nothing left to read: the run fails and says why.
    model.mediaLibrary().setMediaFiles({file(longer, 3)});
    const Delivered failed = join();
    EXPECT_FALSE(failed.url);
    EXPECT_EQ(failed.error,
              QStringLiteral("Combined audio export failed: No media file is as it was added: "
                             "\u201clonger.m4a\u201d changed since it was added (it is now %1 s "
                             "long, not 3.00 s).")
                  .arg(probeMediaFile(longer)->durationSeconds, 0, 'f', 2));
    EXPECT_TRUE(tmp.leftovers({"whisperx_*"}).isEmpty());
}

// A file written to while the join reads it: what was read of it may be neither recording, so
// its words are not placed. A file a little longer than recorded (within what two probes of one
// recording may differ by) goes in, but its words never reach past the recorded length.
TEST_F(AudioJoinTest, WhatTheJoinReadsIsHeldToTheRecordedFiles)
{
    const QString path = tmp.filePath("talk.m4a");
    ASSERT_TRUE(QFile::copy(tone10, path));
    const MediaFile talk = file(path, 10);
    const MediaFile other = file(silence20, 20);
    const MediaRecheck checked = recheckMediaFiles({talk, other});
    ASSERT_EQ(checked.unchanged.size(), 2);
    EXPECT_TRUE(checked.changed.isEmpty());
    EXPECT_TRUE(filesChangedSince(checked).isEmpty());
    {
        QFile rewritten(path);
        ASSERT_TRUE(rewritten.open(QIODevice::ReadWrite));
        ASSERT_TRUE(rewritten.seek(rewritten.size() / 2));
        ASSERT_EQ(rewritten.write(QByteArray(64, '\0')), 64);
    }
    const QList<ChangedMediaFile> changed = filesChangedSince(checked);
    ASSERT_EQ(changed.size(), 1);
    EXPECT_EQ(changed[0].fileId, talk.id);
    EXPECT_EQ(describeChangedFiles(changed),
              "\u201ctalk.m4a\u201d changed while it was being read");

    const QString output = tmp.filePath("joined.m4a");
    const CheckedAudioJoin joined =
        joinRecordedAudio({file(tone10, 10 - kRecordedLengthTolerance / 2), other}, output);
    ASSERT_FALSE(joined.outcome.error) << joined.outcome.error->description.toStdString();
    EXPECT_TRUE(joined.changed.isEmpty());
    ASSERT_EQ(joined.outcome.fileMapping.size(), 2);
    EXPECT_NEAR(joined.outcome.fileMapping[0].endTime - joined.outcome.fileMapping[0].startTime,
                10 - kRecordedLengthTolerance / 2, 1e-9);
    // The join reads the file no further than its recorded length, so the next file starts
    // there, where the timeline has it.
    EXPECT_NEAR(joined.outcome.fileMapping[1].startTime, 10 - kRecordedLengthTolerance / 2, 0.05);
}

// A project reopened after its file changed compares the file with what it recorded when the
// file was added, not with a probe of the changed file made as the project opened; and a file
// whose bytes are the recorded ones is that recording, even when this version measures another
// length than the one that added it.
TEST_F(AudioJoinTest, AReopenedProjectJudgesItsFilesByWhatItRecordedWhenTheyWereAdded)
{
    const QString mono = test::makeMedia(media->filePath("mono.m4a"),
                                         {"-f", "lavfi", "-i", "sine=frequency=300:duration=6"});
    const QString stereo =
        test::makeMedia(media->filePath("stereo.m4a"),
                        {"-f", "lavfi", "-i", "sine=frequency=300:duration=6", "-ac", "2"});
    const QString mute =
        test::makeMedia(media->filePath("mute5.mp4"), {"-i", video5, "-map", "0:v", "-c", "copy"});
    const auto replacedBy = [](const QString &with) {
        return [with](const QString &path) {
            ASSERT_TRUE(QFile::remove(path));
            ASSERT_TRUE(QFile::copy(with, path));
        };
    };
    // Damage in place: the probe still reads the whole length.
    const auto damaged = [](const QString &path) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.seek(file.size() / 2));
        ASSERT_EQ(file.write(QByteArray(1500, '\x55')), 1500);
    };
    const struct
    {
        const char *name;
        QString added;
        std::function<void(const QString &)> change;
        // Saved by a version that recorded no bytes and measured the file this much longer.
        double olderMeasure = 0;
        // How the notice names the file, or none when the file goes in.
        std::optional<QString> why;
    } cases[] = {
        {"its sound track gone", video5, replacedBy(mute), 0,
         "no longer has the sound track it was added with"},
        {"mono made stereo", mono, replacedBy(stereo), 0,
         "has another sound track than the one it was added with"},
        {"damaged in the middle", mono, damaged, 0, "changed since it was added, so"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = tmp.filePath("talk." + QFileInfo(c.added).suffix());
        QFile::remove(path);
        ASSERT_TRUE(QFile::copy(c.added, path));
        MediaFile talk = addedFile(path);
        if (c.olderMeasure > 0) {
            talk.recorded.reset();
            talk.duration += c.olderMeasure;
        }
        const MediaFile after = addedFile(silence20);
        const QUrl project = QUrl::fromLocalFile(tmp.filePath(c.name + QString(".vellora")));
        {
            test::TempSettings writerSettings;
            NotificationBus writerBus;
            VelloraViewModel writer{writerSettings.settings(), writerBus, desktop};
            writer.mediaLibrary().setMediaFiles({talk, after});
            writer.projectStore().saveProjectToURL(project, false);
            ASSERT_TRUE(test::waitForSaves(writer.projectStore()));
        }
        c.change(path);
        model.projectStore().loadProjectFromURL(project);
        ASSERT_TRUE(test::waitUntil([&] { return !model.projectStore().isOpening(); }));
        ASSERT_EQ(model.media().mediaFiles().size(), 2);

        desktop.alerts.clear();
        const Delivered delivered = join();
        ASSERT_TRUE(delivered.url) << delivered.error.value_or("").toStdString();
        QFile::remove(delivered.url->toLocalFile());
        EXPECT_EQ(delivered.mapping.size(), c.why ? 1 : 2);
        EXPECT_EQ(delivered.mapping.value(delivered.mapping.size() - 1).fileID, after.id);
        EXPECT_EQ(desktop.alerts.size(), c.why ? 1 : 0)
            << (desktop.alerts.isEmpty() ? "" : desktop.alerts[0].message.toStdString());
        if (desktop.alerts.size() != (c.why ? 1 : 0))
            continue;
        if (c.why) {
            const QString message = desktop.alerts[0].message;
            EXPECT_TRUE(
                message.startsWith("\u201ctalk." + QFileInfo(path).suffix() + "\u201d " + *c.why))
                << message.toStdString();
        } else {
            EXPECT_EQ(delivered.mapping[0].fileID, talk.id);
        }
    }
}

// A project saved by a version that recorded no file's bytes holds only the length that version
// measured. Its files' bytes are recorded only where what a probe measures now is what it saved,
// within what a newer reader measures otherwise, and are written to the project file without
// counting as an edit: a file replaced before the opening, even after an opening without an
// edit or by a recording only a little longer, keeps its words and is named; the same bytes
// measured otherwise by this version, or a file away at the opening and back by the
// transcription, go in and have their bytes recorded.
TEST_F(AudioJoinTest, AProjectOfAnEarlierVersionRecordsOnlyTheFilesItSaved)
{
    const QString first = test::makeTone(media->filePath("first.m4a"), 5.5);
    const QString longer = test::makeTone(media->filePath("longer.m4a"), 11.33, 300);
    const QString shorter = test::makeTone(media->filePath("shorter.m4a"), 3.3, 300);
    const QString mp3 = test::makeMedia(media->filePath("talk.mp3"),
                                        {"-f", "lavfi", "-i", "sine=frequency=300:duration=28.5"});
    // Longer by a share a newer reader does not measure otherwise.
    const QString longerMp3 = test::makeMedia(
        media->filePath("longer.mp3"), {"-f", "lavfi", "-i", "sine=frequency=500:duration=29.5"});
    const auto replacedBy = [](const QString &with) {
        return [with](const QString &path) {
            ASSERT_TRUE(QFile::remove(path));
            ASSERT_TRUE(QFile::copy(with, path));
        };
    };
    const QString away = tmp.filePath("away");
    const auto movedAway = [&away](const QString &path) { ASSERT_TRUE(QFile::rename(path, away)); };
    const auto movedBack = [&away](const QString &path) { ASSERT_TRUE(QFile::rename(away, path)); };
    const auto lengthOf = [](const QString &path) {
        return QString::number(probeMediaFile(path)->durationSeconds, 'f', 2) + " s";
    };
    const struct
    {
        const char *name;
        QString added;
        // How much longer than this version the earlier one measured the file: an MP3 it read
        // 0.576 s longer in 28.51 s.
        double earlierMeasure = 0;
        // The project was opened once, and left without an edit, before the change.
        bool openedBefore = false;
        std::function<void(const QString &)> beforeOpening;
        std::function<void(const QString &)> afterOpening;
        // How the notice names the file, or none when it goes in.
        std::optional<QString> why;
    } cases[] = {
        {"replaced",
         first,
         0,
         false,
         replacedBy(longer),
         {},
         "changed since it was added (it is now " + lengthOf(longer) + " long, not " +
             lengthOf(first) + ")"},
        {"replaced after an opening without an edit",
         first,
         0,
         true,
         replacedBy(shorter),
         {},
         "changed since it was added (it is now " + lengthOf(shorter) + " long, not " +
             lengthOf(first) + ")"},
        {"replaced by a recording 3.5 % longer",
         mp3,
         0,
         false,
         replacedBy(longerMp3),
         {},
         "changed since it was added (it is now " + lengthOf(longerMp3) + " long, not " +
             lengthOf(mp3) + ")"},
        {"the same bytes measured otherwise", mp3, 0.576, false, {}, {}, std::nullopt},
        {"away at the first opening", mp3, 0.576, false, movedAway, movedBack, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString name = QFileInfo(c.added).fileName();
        const QString path = tmp.filePath(name);
        QFile::remove(path);
        ASSERT_TRUE(QFile::copy(c.added, path));
        MediaFile talk = addedFile(path);
        MediaFile after = addedFile(silence20);
        talk.duration += c.earlierMeasure;
        talk.recorded.reset();
        after.recorded.reset();
        const QUrl project = QUrl::fromLocalFile(tmp.filePath(c.name + QString(".vellora")));
        {
            test::TempSettings writerSettings;
            NotificationBus writerBus;
            VelloraViewModel writer{writerSettings.settings(), writerBus, desktop};
            writer.mediaLibrary().setMediaFiles({talk, after});
            writer.projectStore().saveProjectToURL(project, false);
            ASSERT_TRUE(test::waitForSaves(writer.projectStore()));
            if (c.openedBefore) {
                writer.projectStore().startNewProject();
                writer.projectStore().loadProjectFromURL(project);
                ASSERT_TRUE(test::waitUntil([&] {
                    return !writer.projectStore().isOpening() &&
                           !writer.projectStore().isRecordingFileContents() &&
                           !writer.projectStore().isSaving();
                }));
            }
        }
        if (c.beforeOpening)
            c.beforeOpening(path);
        model.projectStore().loadProjectFromURL(project);
        ASSERT_TRUE(test::waitUntil([&] {
            return !model.projectStore().isOpening() &&
                   !model.projectStore().isRecordingFileContents();
        }));
        ASSERT_TRUE(test::waitForSaves(model.projectStore()));
        if (c.afterOpening)
            c.afterOpening(path);

        desktop.alerts.clear();
        const Delivered delivered = join();
        ASSERT_TRUE(delivered.url) << delivered.error.value_or("").toStdString();
        QFile::remove(delivered.url->toLocalFile());
        ASSERT_TRUE(test::waitForSaves(model.projectStore()));
        EXPECT_EQ(delivered.mapping.size(), c.why ? 1 : 2);
        EXPECT_EQ(delivered.mapping.value(0).fileID, c.why ? after.id : talk.id);
        EXPECT_EQ(desktop.alerts.size(), c.why ? 1 : 0)
            << (desktop.alerts.isEmpty() ? "" : desktop.alerts[0].message.toStdString());
        if (c.why && !desktop.alerts.isEmpty()) {
            const QString message = desktop.alerts[0].message;
            EXPECT_TRUE(message.startsWith("\u201c" + name + "\u201d " + *c.why))
                << message.toStdString();
        }

        // The bytes of the file as it was saved are recorded once an opening or a transcription
        // finds it so, and no others; recording them is no edit. The opening writes them to the
        // project file, the transcription with the words it lands.
        EXPECT_FALSE(model.project().hasUnsavedChanges());
        EXPECT_EQ(model.editSession().document().cutsUndoManager().count(), 0);
        const Result<ProjectState> saved = readProjectFile(project.toLocalFile());
        ASSERT_TRUE(saved) << saved.error().toStdString();
        ASSERT_EQ(saved->mediaFiles.size(), 2);
        EXPECT_EQ(saved->mediaFiles[0].id, talk.id);
        // The bytes are those of the file added; where they lie on disk is the copy's own.
        const auto bytesOf = [](std::optional<RecordedMediaContent> recorded) {
            if (recorded)
                recorded->stamp.reset();
            return recorded;
        };
        const QUrl added = QUrl::fromLocalFile(c.added);
        const std::optional<RecordedMediaContent> expected =
            c.why && !c.openedBefore ? std::nullopt
                                     : bytesOf(recordMediaContent(added, probeMediaFacts(added)));
        EXPECT_EQ(bytesOf(model.media().mediaFiles()[0].recorded), expected);
        EXPECT_EQ(bytesOf(saved->mediaFiles[0].recorded), c.afterOpening ? std::nullopt : expected);
        // Bytes the opening recorded keep the file's stamp, so the next transcription does not
        // read them again.
        if (!c.why && !c.afterOpening) {
            ASSERT_TRUE(saved->mediaFiles[0].recorded);
            EXPECT_EQ(saved->mediaFiles[0].recorded->stamp, fileStampOf(path));
        }
    }
}

// A file as it was when its bytes were recorded is not read again to be checked: its size, times,
// inode and device say that it holds them. One touched is read and goes in; one written and given
// its old times again is read, since its status-change time moved, and named.
TEST_F(AudioJoinTest, OnlyAFileTheFileSystemSaysChangedIsReadAgain)
{
    constexpr qint64 kSize = qint64(64) << 20;
    const QString path = test::makeLargeAudio(tmp.filePath("talk.m4a"), kSize);
    ASSERT_FALSE(path.isEmpty());
    const QByteArray local = QFile::encodeName(path);
    const struct
    {
        const char *name;
        std::function<void()> change;
        bool read;
        QString why;
    } cases[] = {
        {"unchanged", [] {}, false, {}},
        {"touched", [&] { ASSERT_TRUE(test::runTool("touch", {path})); }, true, {}},
        {"written, its times put back",
         [&] {
             struct stat before = {};
             ASSERT_EQ(::stat(local.constData(), &before), 0);
             QFile file(path);
             ASSERT_TRUE(file.open(QIODevice::ReadWrite));
             ASSERT_TRUE(file.seek(kSize / 2));
             ASSERT_EQ(file.write(QByteArray(64, '\x55')), 64);
             file.close();
             const timespec times[2] = {before.st_atim, before.st_mtim};
             ASSERT_EQ(::utimensat(AT_FDCWD, local.constData(), times, 0), 0);
         },
         true, "\u201ctalk.m4a\u201d changed since it was added"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const MediaFile talk = addedFile(path);
        c.change();
        const qint64 before = test::bytesReadByThisProcess();
        const MediaRecheck checked = recheckMediaFiles({talk});
        const qint64 read = test::bytesReadByThisProcess() - before;
        if (c.read)
            EXPECT_GE(read, kSize);
        else
            EXPECT_LT(read, 1 << 20);
        EXPECT_EQ(describeChangedFiles(checked.changed), c.why);
        EXPECT_EQ(checked.unchanged.size(), c.why.isEmpty() ? 1 : 0);
    }
}

// A project reopened with its file as it was when its bytes were recorded takes the file's facts
// from the project file instead of probing the file again (a probe may walk every packet of a
// long recording); a file touched since is probed again.
TEST_F(AudioJoinTest, AReopenedFileKeepsItsRecordedFactsUntilTheFileSystemSaysItChanged)
{
    const QString path = tmp.filePath("talk.m4a");
    ASSERT_TRUE(QFile::copy(tone10, path));
    const MediaFile talk = addedFile(path);
    const double probedStart = talk.facts->startTime;
    const QUrl project = QUrl::fromLocalFile(tmp.filePath("p.vellora"));
    {
        test::TempSettings writerSettings;
        NotificationBus writerBus;
        VelloraViewModel writer{writerSettings.settings(), writerBus, desktop};
        writer.mediaLibrary().setMediaFiles({talk});
        writer.projectStore().saveProjectToURL(project, false);
        ASSERT_TRUE(test::waitForSaves(writer.projectStore()));
    }
    // A start no probe of this file finds: the project has no words, so the file's facts hold
    // the only start time of the document.
    {
        QFile file(project.toLocalFile());
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        QString text = QString::fromUtf8(file.readAll());
        const QRegularExpression start(QStringLiteral("\"startTime\" *: *[-0-9.e]+"));
        ASSERT_EQ(text.count(start), 1) << text.toStdString();
        text.replace(start, QStringLiteral("\"startTime\": 0.25"));
        ASSERT_TRUE(file.resize(0));
        ASSERT_TRUE(file.write(text.toUtf8()) > 0);
    }
    const struct
    {
        const char *name;
        std::function<void()> change;
        double start;
    } cases[] = {
        {"unchanged", [] {}, 0.25},
        {"touched", [&] { ASSERT_TRUE(test::runTool("touch", {path})); }, probedStart},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        test::TempSettings readerSettings;
        NotificationBus readerBus;
        VelloraViewModel reader{readerSettings.settings(), readerBus, desktop};
        reader.projectStore().loadProjectFromURL(project);
        ASSERT_TRUE(test::waitUntil([&] { return !reader.projectStore().isOpening(); }));
        ASSERT_EQ(reader.media().mediaFiles().size(), 1);
        ASSERT_TRUE(reader.media().mediaFiles()[0].facts);
        EXPECT_EQ(reader.media().mediaFiles()[0].facts->startTime, c.start);
    }
}

// Times, links and permissions are not a file's contents: a file touched, linked, given other
// permissions or reached through a link pointed at an identical copy while the join reads it
// goes in. So does one that cannot be stated any more once it was read (moved away, or a loop
// put in its way): the join read the checked bytes whole. A change of its bytes does not (see
// WhatTheJoinReadsIsHeldToTheRecordedFiles).
TEST_F(AudioJoinTest, AFileTouchedOrMovedAwayButNotWrittenWhileItIsReadGoesIn)
{
    const QString path = tmp.filePath("talk.m4a");
    const QString copy = tmp.filePath("copy.m4a");
    const QString link = tmp.filePath("link.m4a");
    const struct
    {
        const char *name;
        std::function<void()> touch;
    } cases[] = {
        {"touched",
         [&] {
             ASSERT_TRUE(test::runTool("touch", {"-d", "+1 hour", link}));
         }},
        {"permissions",
         [&] {
             ASSERT_TRUE(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner |
                                                         QFile::ReadGroup));
         }},
        {"hard link",
         [&] {
             ASSERT_EQ(
                 ::link(QFile::encodeName(path), QFile::encodeName(tmp.filePath("again.m4a"))), 0);
         }},
        {"link pointed at a copy",
         [&] {
             ASSERT_TRUE(QFile::remove(link));
             ASSERT_TRUE(QFile::link(copy, link));
         }},
        {"moved away", [&] { ASSERT_TRUE(QFile::rename(path, tmp.filePath("elsewhere.m4a"))); }},
        {"a loop in its way",
         [&] {
             ASSERT_TRUE(QFile::remove(link));
             ASSERT_TRUE(QFile::link(link, link));
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const QString &name :
             {path, copy, link, tmp.filePath("again.m4a"), tmp.filePath("elsewhere.m4a")})
            QFile::remove(name);
        ASSERT_TRUE(QFile::copy(tone10, path));
        ASSERT_TRUE(QFile::copy(tone10, copy));
        ASSERT_TRUE(QFile::link(path, link));
        const MediaFile talk = addedFile(link);
        const MediaRecheck checked = recheckMediaFiles({talk});
        ASSERT_EQ(checked.unchanged.size(), 1);
        c.touch();
        EXPECT_TRUE(filesChangedSince(checked).isEmpty());
    }
}

// A file moved away after it was checked is named once, as not found, and the log says so.
TEST_F(AudioJoinTest, AFileGoneBeforeItIsReadIsNamedOnceAsNotFound)
{
    const QString path = tmp.filePath("talk.m4a");
    ASSERT_TRUE(QFile::copy(tone10, path));
    const MediaRecheck checked = recheckMediaFiles({addedFile(path), addedFile(silence20)});
    ASSERT_EQ(checked.unchanged.size(), 2);
    ASSERT_TRUE(QFile::rename(path, tmp.filePath("elsewhere.m4a")));
    test::LogCapture log;
    const AudioJoinOutcome outcome = joinAudioFiles(checked.unchanged, tmp.filePath("joined.m4a"));
    ASSERT_FALSE(outcome.error) << outcome.error->description.toStdString();
    ASSERT_EQ(outcome.unreadable.size(), 1);
    EXPECT_EQ(describeUnreadableFiles(outcome.unreadable), "\u201ctalk.m4a\u201d was not found");
    EXPECT_TRUE(filesChangedSince(checked, outcome.unreadable).isEmpty());
    EXPECT_TRUE(log.contains("No such file or directory"));
    EXPECT_FALSE(log.contains("not a regular file"));
}

// Damage inside a file's audio that its decoder reports as something other than invalid data
// (AAC reads some damage as a feature it lacks) is skipped as FFmpeg's command line skips it:
// the sound after it goes on in its place, so the words after it are kept.
TEST_F(AudioJoinTest, TheSoundAfterADamagedPartGoesOnInItsPlace)
{
    const QString whole = test::makeMedia(media->filePath("first.m4a"),
                                          {"-f", "lavfi", "-i", "sine=frequency=300:duration=5.5"});
    for (const char *report : {"patches welcome", "Operation not permitted"}) {
        SCOPED_TRACE(report);
        const QString damaged = tmp.filePath("first.m4a");
        QFile::remove(damaged);
        ASSERT_TRUE(QFile::copy(whole, damaged));
        ASSERT_TRUE(test::damageMiddle(damaged, report));

        const QString output = tmp.filePath("joined.m4a");
        const AudioJoinOutcome outcome =
            joinAudioFiles({file(damaged, 5.5), file(tone10, 10)}, output);
        ASSERT_FALSE(outcome.error) << outcome.error->description.toStdString();
        EXPECT_TRUE(outcome.unreadable.isEmpty());
        ASSERT_EQ(outcome.fileMapping.size(), 2);
        EXPECT_NEAR(outcome.fileMapping[0].endTime, 5.5, 1e-6);
        // The tone after the damage is there, not silence.
        QString volume;
        test::runTool(
            "ffmpeg",
            {"-ss", "4.5", "-t", "0.8", "-i", output, "-af", "volumedetect", "-f", "null", "-"},
            &volume);
        const QString mean = volume.section("mean_volume:", 1).section("dB", 0, 0).trimmed();
        EXPECT_GT(mean.toDouble(), -40.0) << volume.toStdString();
        QFile::remove(output);
    }
}

TEST_F(AudioJoinTest, ErrorLogIsNotFollowedThroughALink)
{
    const QString logPath = TranscriptionService::preciseTranscriptionErrorLogPath();
    QDir().mkpath(QFileInfo(logPath).absolutePath());
    const QString target = tmp.filePath("victim.txt");
    ASSERT_TRUE(QFile::link(target, logPath));
    TranscriptionService::recordPreciseTranscriptionError("message");
    EXPECT_FALSE(QFileInfo::exists(target));
}

TEST_F(AudioJoinTest, ReencodeTakesWhatATruncatedInputHoldsAndRejectsASilentOne)
{
    // A file whose sample table promises 10 s but whose data stops half-way.
    const QString whole =
        test::makeMedia(media->filePath("whole.m4a"),
                        {"-f", "lavfi", "-i", "sine=frequency=300:sample_rate=48000:duration=10",
                         "-ac", "2", "-movflags", "+faststart"});
    const QString cut = media->filePath("cut.m4a");
    {
        QFile in(whole), out(cut);
        ASSERT_TRUE(in.open(QIODevice::ReadOnly) && out.open(QIODevice::WriteOnly));
        out.write(in.read(in.size() / 2));
    }
    test::LogCapture log;
    TemporaryAudioFile shorter = reencodeAudioLowBandwidth(cut, 16000, 24000);
    ASSERT_FALSE(shorter.isEmpty());
    EXPECT_NEAR(test::ffprobeDuration(shorter.path()), 5.0, 0.2);
    EXPECT_TRUE(log.contains("cut.m4a is cut short"));
    EXPECT_TRUE(reencodeAudioLowBandwidth(videoOnly3, 16000, 24000).isEmpty());
    EXPECT_TRUE(log.contains("No audio track found for re-encode"));

    TemporaryAudioFile good = reencodeAudioLowBandwidth(whole, 16000, 24000);
    ASSERT_FALSE(good.isEmpty());
    EXPECT_NEAR(test::ffprobeDuration(good.path()), 10.0, 0.05);
}

TEST_F(AudioJoinTest, AFileShortOfItsClaimedLengthAddsNoHoursOfSilence)
{
    // A 2 s file whose header claims 1,000 s: the data says otherwise, so only its 2 s go in.
    const QString damaged = test::makeMedia(
        tmp.filePath("claims.mkv"),
        {"-f", "lavfi", "-i", "sine=frequency=440:duration=2", "-c:a", "aac", "-b:a", "128k"});
    test::editHeader(damaged, test::kMatroskaDuration, test::kMatroskaDurationValue,
                     test::bigEndianDouble(1e6));
    const QList<MediaFile> files{file(damaged, 1000), file(tone10, 10)};
    const QString output = tmp.filePath("joined.m4a");
    const AudioJoinOutcome outcome = joinAudioFiles(files, output);
    ASSERT_FALSE(outcome.error) << outcome.error->description.toStdString();
    ASSERT_EQ(outcome.fileMapping.size(), 2);
    EXPECT_NEAR(outcome.fileMapping[0].endTime, 2.0, 0.1);
    EXPECT_NEAR(outcome.fileMapping[1].endTime - outcome.fileMapping[1].startTime, 10.0, 1e-6);
    EXPECT_NEAR(outcome.totalSeconds, outcome.fileMapping[1].endTime, 1e-6);
    EXPECT_NEAR(test::ffprobeDuration(output), outcome.totalSeconds, 0.05);
}

// A file that holds more than it was imported with (replaced since, or damaged into claiming
// more) goes in only as long as the project knows it.
TEST_F(AudioJoinTest, AFileIsReadNoFurtherThanTheLengthItWasImportedWith)
{
    const QString output = tmp.filePath("joined.m4a");
    const AudioJoinOutcome outcome = joinAudioFiles({file(tone10, 4), file(video5, 5)}, output);
    ASSERT_FALSE(outcome.error) << outcome.error->description.toStdString();
    ASSERT_EQ(outcome.fileMapping.size(), 2);
    EXPECT_NEAR(outcome.fileMapping[0].endTime, 4.0, 1e-6);
    EXPECT_NEAR(outcome.totalSeconds, 9.0, 1e-6);
    EXPECT_NEAR(test::ffprobeDuration(output), 9.0, 0.05);
}

TEST_F(AudioJoinTest, AFullDiskFailsTheJoinSaysWhyAndLeavesNoFile)
{
    // Every write to /dev/full fails as a full disk does.
    const QString output = tmp.filePath("full.m4a");
    ASSERT_TRUE(QFile::link("/dev/full", output));
    const AudioJoinOutcome outcome = joinAudioFiles({file(tone10, 10)}, output);
    ASSERT_TRUE(outcome.error);
    EXPECT_TRUE(outcome.error->description.contains("No space left on device"))
        << outcome.error->description.toStdString();
    EXPECT_TRUE(outcome.fileMapping.isEmpty());
    EXPECT_FALSE(QFileInfo(output).isSymLink() || QFileInfo::exists(output));
}

// Quitting while "Extracting audio": the state object goes during a join of half an hour of
// audio; its end stops the join, returns within a second and leaves no file behind.
TEST_F(AudioJoinTest, DestroyingTheStateObjectStopsTheJoinPromptlyAndLeavesNoFile)
{
    const QString long10 = test::makeTone(media->filePath("long10min.m4a"), 600);
    ASSERT_FALSE(long10.isEmpty());
    auto owner = std::make_unique<VelloraViewModel>(temp.settings(), bus, desktop);
    owner->mediaLibrary().setMediaFiles({file(long10, 600), file(long10, 600), file(long10, 600)});
    bool delivered = false;
    owner->transcriptionService().createSingleCompressedAudioFile(
        [&](std::optional<QUrl>, QList<FileMappingEntry>, std::optional<QString>) {
            delivered = true;
        });
    // Started: the combined file is being written.
    ASSERT_TRUE(test::waitUntil(
        [&] {
            const QStringList files = leftovers();
            return files.size() == 1 && QFileInfo(tmp.filePath(files[0])).size() > 0;
        },
        60s));
    const auto before = std::chrono::steady_clock::now();
    owner.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(' ').toStdString();
    ASSERT_TRUE(test::flushPostedEvents());
    EXPECT_FALSE(delivered);
}

TEST_F(AudioJoinTest, AStopRequestEndsJoinAndReencodeWithoutAFile)
{
    std::stop_source stop;
    stop.request_stop();
    const QString output = tmp.filePath("joined.m4a");
    const AudioJoinOutcome outcome = joinAudioFiles({file(tone10, 10)}, output, stop.get_token());
    ASSERT_TRUE(outcome.error);
    EXPECT_TRUE(outcome.fileMapping.isEmpty());
    EXPECT_FALSE(QFile::exists(output));
    EXPECT_TRUE(reencodeAudioLowBandwidth(tone10, 16000, 24000, stop.get_token()).isEmpty());
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(' ').toStdString();
}

} // namespace
} // namespace vellora
