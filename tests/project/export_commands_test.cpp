#include "model/edit_session.h"
#include "model/media_facts.h"
#include "model/media_library.h"
#include "model/vellora_view_model.h"
#include "platform/notification_bus.h"
#include "platform/task_scope.h"
#include "project/export_service.h"
#include "project/start_timecode_probe.h"
#include "project/video_exporter.h"
#include "support/log_capture.h"
#include "support/media_factory.h"
#include "support/media_import_wait.h"
#include "support/scripted_desktop_services.h"
#include "support/test_util.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <signal.h>

namespace vellora {
namespace {

using namespace std::chrono_literals;

QByteArray contentsOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Two short real files made once: a 25 fps video with a tone and a tone-only M4A.
class ExportCommandsTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_media = new QTemporaryDir;
        ASSERT_FALSE(test::makeVideo(s_media->filePath("talk.mp4"), 3.0).isEmpty());
        ASSERT_FALSE(test::makeTone(s_media->filePath("tone.m4a"), 2.0).isEmpty());
    }
    static void TearDownTestSuite()
    {
        delete s_media;
        s_media = nullptr;
    }

    test::TempSettings temp;
    NotificationBus bus;
    test::ScriptedDesktopServices desktop;
    VelloraViewModel model{temp.settings(), bus, desktop};
    QTemporaryDir out;

    // The two files as a project load brings them: records with the facts probed from `folder`.
    void loadMedia(bool withAudioFile = true, const QString &folder = s_media->path())
    {
        const auto record = [&](const QString &name, double seconds, bool isVideo) {
            const QUrl url = QUrl::fromLocalFile(QDir(folder).filePath(name));
            return MediaFile{QUuid::createUuid(), url, name, seconds, isVideo, QDateTime(),
                             probeMediaFacts(url)};
        };
        QList<MediaFile> files{record("talk.mp4", 3.0, true)};
        if (withAudioFile)
            files.append(record("tone.m4a", 2.0, false));
        model.mediaLibrary().setMediaFiles(files);
        model.editSession().calculateEditedDuration();
    }

    // Whether every file's start-timecode read has reached its facts.
    bool timecodesRead()
    {
        const QList<MediaFile> &files = model.media().mediaFiles();
        return std::all_of(files.begin(), files.end(), [](const MediaFile &file) {
            return file.facts && file.facts->startTimecode;
        });
    }

    // A stand-in for ffprobe: a shell script `body` in the output folder, made the configured
    // program.
    QString configureFfprobe(const QByteArray &body, const QString &name = "fake-ffprobe")
    {
        QFile script(out.filePath(name));
        EXPECT_TRUE(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\n" + body);
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        temp.settings().setString(settings_key::kFfprobePath, script.fileName());
        return script.fileName();
    }

    QString read(const QString &name)
    {
        QFile file(out.filePath(name));
        EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
        return QString::fromUtf8(file.readAll());
    }

    void cut(double start, double end)
    {
        QList<RepetitionRegion> regions = model.cuts().aiEditRegions();
        regions.append({QUuid::createUuid(), start, end, "Manual cut", 1.0});
        model.editSession().setAiEditRegions(regions);
        model.editSession().calculateEditedDuration();
    }

    QUrl target(const QString &name) { return QUrl::fromLocalFile(out.filePath(name)); }

    bool settled() { return !desktop.revealed.isEmpty() || !desktop.alerts.isEmpty(); }

    static inline QTemporaryDir *s_media = nullptr;
};

TEST_F(ExportCommandsTest, VideoAndAudioExportsRenderTheEditAndRevealIt)
{
    loadMedia();
    cut(1.0, 2.0);
    cut(2.8, 3.4); // across the file boundary

    desktop.savePanelAnswers.enqueue(target("edited_video.mp4"));
    model.exportService().exportVideo();
    ASSERT_EQ(desktop.savePanels.size(), 1);
    EXPECT_EQ(desktop.savePanels[0].suggestedName, "edited_video.mp4");
    ASSERT_TRUE(test::waitUntil([&] { return settled(); }, 60s));
    ASSERT_TRUE(desktop.alerts.isEmpty()) << desktop.alerts[0].message.toStdString();
    EXPECT_EQ(desktop.revealed, QList<QUrl>{target("edited_video.mp4")});
    // 1.0 + 0.8 + 1.6 seconds kept.
    EXPECT_NEAR(test::ffprobeDuration(out.filePath("edited_video.mp4")), 3.4, 0.04);

    desktop.savePanelAnswers.enqueue(target("edited_audio.m4a"));
    model.exportService().exportAudio();
    EXPECT_EQ(desktop.savePanels.last().suggestedName, "edited_audio.m4a");
    ASSERT_TRUE(test::waitUntil([&] { return desktop.revealed.size() == 2; }, 60s));
    QString streams;
    test::runTool("ffprobe",
                  {"-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0",
                   out.filePath("edited_audio.m4a")},
                  &streams);
    EXPECT_EQ(streams.trimmed(), "audio");
    EXPECT_NEAR(test::ffprobeDuration(out.filePath("edited_audio.m4a")), 3.4, 0.03);
    test::runEventLoopFor(20ms); // lets the finished export release itself
}

TEST_F(ExportCommandsTest, EveryExportOfOneEditLastsTheFramesTheMovieHas)
{
    // A 30 fps file and cuts whose edges fall 0.4 and 0.6 of a frame past a frame, so each kept
    // piece is cut on the frame grid a little shorter than its length in seconds, and two cuts
    // that keep 0.0008 s between them, across the middle of frame 135: one frame of the movie.
    const QString movie = test::makeVideo(out.filePath("thirty.mp4"), 6.0, "30");
    ASSERT_FALSE(movie.isEmpty());
    const QUrl url = QUrl::fromLocalFile(movie);
    model.mediaLibrary().setMediaFiles(
        {{QUuid::createUuid(), url, "thirty.mp4", 6.0, true, QDateTime(), probeMediaFacts(url)}});
    const double frame = 1.0 / 30;
    for (double second : {1.0, 2.0, 3.0})
        cut(second + 0.4 * frame, second + 0.5 + 0.6 * frame);
    cut(4.0, 135.49 * frame);
    cut(135.49 * frame + 0.0008, 4.6);
    model.editSession().calculateEditedDuration();

    const QStringList names{"edit.mp4", "edit.fcpxml", "edit.xml"};
    for (const QString &name : names)
        desktop.savePanelAnswers.enqueue(target(name));
    model.exportService().exportVideo();
    model.exportService().exportToFCP();
    model.exportService().exportToPremiere();
    // The FCPXML document is written once the file's start-timecode read is over.
    ASSERT_TRUE(test::waitUntil(
        [&] { return desktop.revealed.size() == 1 && QFile::exists(out.filePath("edit.fcpxml")); },
        60s));
    ASSERT_TRUE(desktop.alerts.isEmpty()) << desktop.alerts[0].message.toStdString();

    QString counted;
    ASSERT_TRUE(
        test::runTool("ffprobe",
                      {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                       "stream=nb_read_frames", "-of", "csv=p=0", out.filePath("edit.mp4")},
                      &counted));
    const int frames = counted.trimmed().toInt();
    // Frames 0-30, 46-60, 76-90, 106-120, 135 and 138-180.
    EXPECT_EQ(frames, 115);

    const QString fcp = read("edit.fcpxml");
    const QRegularExpressionMatch sequence =
        QRegularExpression("<sequence duration=\"(\\d+)/30s\"").match(fcp);
    ASSERT_TRUE(sequence.hasMatch()) << fcp.toStdString();
    EXPECT_EQ(sequence.captured(1).toInt(), frames);
    int clipFrames = 0;
    for (const QRegularExpressionMatch &clip :
         QRegularExpression("<asset-clip [^>]* duration=\"(\\d+)/30s\"").globalMatch(fcp))
        clipFrames += clip.captured(1).toInt();
    EXPECT_EQ(clipFrames, frames);

    const QString premiere = read("edit.xml");
    const QRegularExpressionMatch premiereDuration =
        QRegularExpression("<sequence>\\s*<name>[^<]*</name>\\s*<duration>(\\d+)</duration>")
            .match(premiere);
    ASSERT_TRUE(premiereDuration.hasMatch()) << premiere.toStdString();
    EXPECT_EQ(premiereDuration.captured(1).toInt(), frames);
    test::runEventLoopFor(20ms); // lets the finished export release itself
}

TEST_F(ExportCommandsTest, FailedExportsAlertAndKeepTheEarlierFile)
{
    loadMedia();
    QFile earlier(out.filePath("edit.mp4"));
    ASSERT_TRUE(earlier.open(QIODevice::WriteOnly));
    earlier.write("earlier export");
    earlier.close();

    // Removals covering the whole timeline: nothing to export is a failure, not the uncut edit.
    cut(0, 5);
    desktop.savePanelAnswers.enqueue(target("edit.mp4"));
    model.exportService().exportVideo();
    ASSERT_EQ(desktop.alerts.size(), 1);
    EXPECT_EQ(desktop.alerts[0].title, "Export Failed");
    EXPECT_EQ(desktop.alerts[0].message, "Video export failed.");
    EXPECT_EQ(desktop.alerts[0].style, AlertStyle::Critical);
    EXPECT_EQ(desktop.alerts[0].buttons, QStringList{"OK"});

    // A source that went missing fails the render; the earlier file stays.
    model.editSession().setAiEditRegions({});
    QList<MediaFile> files = model.media().mediaFiles();
    files[1].url = QUrl::fromLocalFile(out.filePath("gone.m4a"));
    model.mediaLibrary().setMediaFiles(files);
    desktop.savePanelAnswers.enqueue(target("edit.mp4"));
    model.exportService().exportVideo();
    ASSERT_TRUE(test::waitUntil([&] { return desktop.alerts.size() == 2; }, 60s));
    EXPECT_EQ(desktop.alerts[1].title, "Export Failed");
    EXPECT_TRUE(desktop.revealed.isEmpty());
    ASSERT_TRUE(earlier.open(QIODevice::ReadOnly));
    EXPECT_EQ(earlier.readAll(), QByteArray("earlier export"));
    EXPECT_EQ(QDir(out.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"edit.mp4"});
    test::runEventLoopFor(20ms); // lets the finished export release itself
}

TEST_F(ExportCommandsTest, AnExportOntoItsOwnMediaIsRefused)
{
    // Copies of the media, so a replaced original would not spoil the other tests.
    ASSERT_TRUE(QFile::copy(s_media->filePath("talk.mp4"), out.filePath("talk.mp4")));
    ASSERT_TRUE(QFile::copy(s_media->filePath("tone.m4a"), out.filePath("tone.m4a")));
    ASSERT_TRUE(QFile::link(out.filePath("tone.m4a"), out.filePath("link.m4a")));
    const QByteArray video = contentsOf(out.filePath("talk.mp4"));
    const QByteArray tone = contentsOf(out.filePath("tone.m4a"));
    QList<MediaFile> files{{QUuid::createUuid(), target("talk.mp4"), "talk.mp4", 3.0, true, {}},
                           {QUuid::createUuid(), target("tone.m4a"), "tone.m4a", 2.0, false, {}}};
    model.mediaLibrary().setMediaFiles(files);
    cut(1.0, 2.0);

    // The file itself, the other file through a link, and a timeline document onto a source.
    desktop.savePanelAnswers.enqueue(target("talk.mp4"));
    model.exportService().exportVideo();
    desktop.savePanelAnswers.enqueue(target("link.m4a"));
    model.exportService().exportAudio();
    desktop.savePanelAnswers.enqueue(target("tone.m4a"));
    model.exportService().exportToPremiere();
    test::runEventLoopFor(200ms);
    ASSERT_EQ(desktop.alerts.size(), 3);
    for (const auto &alert : desktop.alerts) {
        EXPECT_EQ(alert.title, "Export Failed");
        EXPECT_TRUE(alert.message.contains("is one of this project's media files"))
            << alert.message.toStdString();
        EXPECT_EQ(alert.style, AlertStyle::Critical);
    }
    EXPECT_TRUE(desktop.revealed.isEmpty());
    EXPECT_EQ(contentsOf(out.filePath("talk.mp4")), video);
    EXPECT_EQ(contentsOf(out.filePath("tone.m4a")), tone);
}

TEST_F(ExportCommandsTest, CancelledPanelsDoNothing)
{
    loadMedia();
    model.exportService().exportVideo();
    model.exportService().exportAudio();
    model.exportService().exportToFCP();
    model.exportService().exportToPremiere();
    model.exportService().exportToDaVinciResolve();
    model.exportService().exportTranscript();
    test::runEventLoopFor(50ms);
    EXPECT_EQ(desktop.savePanels.size(), 6);
    EXPECT_EQ(desktop.savePanels[4].title, "Export for DaVinci Resolve");
    EXPECT_EQ(desktop.savePanels[5].title, "Export Edited Transcript");
    EXPECT_EQ(desktop.savePanels[5].message, "Save the cleaned transcript (after AI editing)");
    EXPECT_TRUE(desktop.alerts.isEmpty());
    EXPECT_TRUE(desktop.revealed.isEmpty());
    EXPECT_TRUE(QDir(out.path()).isEmpty());
}

TEST_F(ExportCommandsTest, WithNoMediaNoExportAsksForAFileOrWritesOne)
{
    // Answers ready for every panel: none may be asked for, and no file may appear.
    const QStringList names{"v.mp4", "a.m4a", "t.fcpxml", "t.xml", "r.xml"};
    for (const QString &name : names)
        desktop.savePanelAnswers.enqueue(target(name));
    model.exportService().exportVideo();
    model.exportService().exportAudio();
    model.exportService().exportToFCP();
    model.exportService().exportToPremiere();
    model.exportService().exportToDaVinciResolve();
    test::runEventLoopFor(50ms);
    EXPECT_TRUE(desktop.savePanels.isEmpty());
    EXPECT_TRUE(desktop.alerts.isEmpty());
    EXPECT_TRUE(QDir(out.path()).isEmpty()) << QDir(out.path()).entryList().join(' ').toStdString();
}

TEST_F(ExportCommandsTest, TimelineExportsWriteDocumentsAndAlertWhenTheyCannot)
{
    // The start timecode comes from a configurable ffprobe, read as the files enter the project;
    // here one that prints 00:00:01:00.
    configureFfprobe("printf '[STREAM]\\nTAG:timecode=00:00:01:00\\n[/STREAM]\\n'\n");
    loadMedia();
    cut(1.0, 2.0);
    ASSERT_TRUE(test::waitUntil([&] { return timecodesRead(); }));

    desktop.savePanelAnswers.enqueue(target("timeline.fcpxml"));
    model.exportService().exportToFCP();
    desktop.savePanelAnswers.enqueue(target("timeline_resolve.xml"));
    model.exportService().exportToDaVinciResolve();
    desktop.savePanelAnswers.enqueue(target("timeline.xml"));
    model.exportService().exportToPremiere();
    EXPECT_TRUE(desktop.alerts.isEmpty());
    EXPECT_TRUE(desktop.revealed.isEmpty());

    const QString fcp = read("timeline.fcpxml");
    EXPECT_TRUE(fcp.contains("frameDuration=\"1/25s\" width=\"320\" height=\"240\""))
        << fcp.toStdString();
    EXPECT_TRUE(fcp.contains("name=\"talk\" uid=")) << fcp.toStdString();
    EXPECT_TRUE(fcp.contains("start=\"25/25s\" duration=\"75/25s\" hasVideo=\"1\""))
        << fcp.toStdString();
    // The clips: talk 0-1 s and 2-3 s (both from timecode 25), then the tone.
    EXPECT_TRUE(fcp.contains("offset=\"25/25s\" ref=\"r2\" start=\"75/25s\" duration=\"25/25s\""))
        << fcp.toStdString();
    EXPECT_TRUE(fcp.contains("hasVideo=\"0\" format=\"r1\" hasAudio=\"1\" audioSources=\"1\" "
                             "audioChannels=\"1\""));
    // Resolve gets the same document apart from the two random identifiers.
    const auto withoutUids = [](QString text) {
        static const QRegularExpression uid("uid=\"[0-9A-F-]{36}\"");
        return text.replace(uid, "uid=\"\"");
    };
    EXPECT_EQ(withoutUids(read("timeline_resolve.xml")), withoutUids(fcp));
    EXPECT_TRUE(read("timeline.xml").contains("<clipitem id=\"talk.mp4 1\">"));

    // A folder that cannot be written: the same alert as the media exports.
    desktop.savePanelAnswers.enqueue(QUrl::fromLocalFile(out.filePath("missing/timeline.xml")));
    model.exportService().exportToPremiere();
    desktop.savePanelAnswers.enqueue(QUrl::fromLocalFile(out.filePath("missing/timeline.fcpxml")));
    model.exportService().exportToFCP();
    ASSERT_EQ(desktop.alerts.size(), 2);
    for (const test::RecordedAlert &alert : desktop.alerts) {
        EXPECT_EQ(alert.title, "Export Failed");
        EXPECT_FALSE(alert.message.isEmpty());
        EXPECT_EQ(alert.style, AlertStyle::Critical);
    }
}

TEST_F(ExportCommandsTest, TimelineDocumentsAreWrittenFromTheFactsWithTheMediaGone)
{
    // Copies, probed as they enter the project and then deleted: the documents can only carry
    // the tracks' size, rate and channels from the facts.
    QDir(out.path()).mkdir("media");
    const QString folder = out.filePath("media");
    for (const char *name : {"talk.mp4", "tone.m4a"})
        ASSERT_TRUE(QFile::copy(s_media->filePath(name), QDir(folder).filePath(name)));
    configureFfprobe("exit 1\n");
    loadMedia(true, folder);
    ASSERT_TRUE(QDir(folder).removeRecursively());

    const QString fcp = model.exportService().generateFCPXML();
    EXPECT_TRUE(fcp.contains("frameDuration=\"1/25s\" width=\"320\" height=\"240\""))
        << fcp.toStdString();
    EXPECT_TRUE(fcp.contains("hasVideo=\"0\" format=\"r1\" hasAudio=\"1\" audioSources=\"1\" "
                             "audioChannels=\"1\""))
        << fcp.toStdString();
    const QString premiere = model.exportService().generatePremiereXML();
    EXPECT_TRUE(premiere.contains("<width>320</width>")) << premiere.toStdString();
    EXPECT_TRUE(premiere.contains("<timebase>25</timebase>")) << premiere.toStdString();
}

TEST_F(ExportCommandsTest, StartTimecodeIsReadInTheBackgroundWhenAFileIsImported)
{
    const QString movie = test::makeMedia(
        out.filePath("tc.mp4"), {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:d=1", "-c:v",
                                 "libx264", "-preset", "ultrafast", "-timecode", "01:00:00:00"});
    ASSERT_FALSE(movie.isEmpty());
    struct Case
    {
        const char *name;
        // The configured program; empty: Debian's ffprobe on PATH.
        QString program;
        std::optional<QString> timecode;
        const char *assetStart;
    };
    const std::vector<Case> cases{
        {"ffprobe", {}, "01:00:00:00", "start=\"90000/25s\""},
        {"a configured program that does not exist", out.filePath("no-ffprobe"), std::nullopt,
         "start=\"0/25s\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        model.mediaLibrary().clearAllFiles();
        temp.settings().setString(settings_key::kFfprobePath, c.program);
        test::LogCapture log;
        ASSERT_TRUE(test::importMedia(model, QUrl::fromLocalFile(movie)));
        // Exported at once, while the read may still run: the export is written when the read
        // is over, however long it takes, rather than running ffprobe again.
        const QString document = out.filePath(QStringLiteral("%1.fcpxml").arg(c.name));
        desktop.savePanelAnswers.enqueue(QUrl::fromLocalFile(document));
        model.exportService().exportToFCP();
        ASSERT_TRUE(test::waitUntil([&] { return QFile::exists(document); }, 60s));
        EXPECT_TRUE(QString::fromUtf8(contentsOf(document)).contains(c.assetStart));
        ASSERT_TRUE(test::waitUntil([&] { return log.contains("Running ffprobe for: tc.mp4"); }));
        if (c.timecode) {
            ASSERT_TRUE(test::waitUntil([&] { return timecodesRead(); }));
        } else {
            ASSERT_TRUE(
                test::waitUntil([&] { return log.contains("ffprobe execution failed: "); }));
            test::runEventLoopFor(20ms); // lets the failed read's hand-back arrive
        }
        EXPECT_EQ(model.media().mediaFiles()[0].facts->startTimecode, c.timecode);
        EXPECT_TRUE(model.exportService().generateFCPXML().contains(c.assetStart));
        EXPECT_FALSE(log.contains("not read yet"));
    }
}

TEST_F(ExportCommandsTest, ASlowTimecodeReadBlocksNothingAndEndsWithTheStateObject)
{
    // A program that never answers in time: it notes its process id, then becomes a sleep.
    configureFfprobe("echo $$ > \"$(dirname \"$0\")/pid\"\nexec sleep 30\n");
    ViewModelTimings timings;
    timings.startTimecodeWait = 200ms;
    auto slow = std::make_unique<VelloraViewModel>(temp.settings(), bus, desktop, timings);
    test::LogCapture log;

    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(test::importMedia(*slow, QUrl::fromLocalFile(s_media->filePath("tone.m4a"))));
    EXPECT_LT(clock.elapsed(), 5000);
    ASSERT_TRUE(test::waitUntil([&] { return !contentsOf(out.filePath("pid")).isEmpty(); }));
    const pid_t pid = contentsOf(out.filePath("pid")).trimmed().toInt();
    ASSERT_GT(pid, 0);

    // The document of the moment writes the file as starting at 0.
    clock.restart();
    EXPECT_TRUE(slow->exportService().generateFCPXML().contains("start=\"0/"));
    EXPECT_LT(clock.elapsed(), 5000);
    EXPECT_TRUE(log.contains("Start timecode of tone.m4a not read yet - asset.start=0"));
    EXPECT_FALSE(slow->media().mediaFiles()[0].facts->startTimecode);

    // The export command returns at once and writes the document when its wait is over.
    desktop.savePanelAnswers.enqueue(target("slow.fcpxml"));
    slow->exportService().exportToFCP();
    EXPECT_FALSE(QFile::exists(out.filePath("slow.fcpxml")));
    ASSERT_TRUE(test::waitUntil([&] { return QFile::exists(out.filePath("slow.fcpxml")); }));
    EXPECT_TRUE(read("slow.fcpxml").contains("start=\"0/"));

    // Quitting kills the program and reaps it.
    clock.restart();
    slow.reset();
    EXPECT_LT(clock.elapsed(), 1500);
    EXPECT_NE(::kill(pid, 0), 0);
    EXPECT_EQ(errno, ESRCH);
}

TEST_F(ExportCommandsTest, ATimecodeReadOfAFileThatLeftIsDropped)
{
    // The first read answers late with one timecode; the file leaves and comes back (as when its
    // project is opened again) and a second read answers at once with another.
    configureFfprobe("sleep 0.4\nprintf '[FORMAT]\\nTAG:timecode=01:00:00:00\\n[/FORMAT]\\n'\n");
    loadMedia(false);
    const QList<MediaFile> files = model.media().mediaFiles();
    model.mediaLibrary().clearAllFiles();
    configureFfprobe("printf '[FORMAT]\\nTAG:timecode=02:00:00:00\\n[/FORMAT]\\n'\n",
                     "second-ffprobe");
    model.mediaLibrary().setMediaFiles(files);
    ASSERT_TRUE(test::waitUntil([&] { return timecodesRead(); }));
    // Longer than the first read would take, had it not been stopped.
    test::runEventLoopFor(800ms);
    EXPECT_EQ(model.media().mediaFiles()[0].facts->startTimecode, "02:00:00:00");
    EXPECT_EQ(model.media().mediaFiles()[0].id, files[0].id);
}

TEST_F(ExportCommandsTest, TranscriptReportIsWrittenRevealedOrAlerted)
{
    loadMedia();
    const QUuid talk = model.media().mediaFiles()[0].id;
    const QUuid tone = model.media().mediaFiles()[1].id;
    test::LogCapture log;

    desktop.savePanelAnswers.enqueue(target("edited_transcript.txt"));
    model.exportService().exportTranscript();
    EXPECT_TRUE(log.contains("No transcriptions available to export"));
    EXPECT_TRUE(desktop.revealed.isEmpty());
    EXPECT_FALSE(QFile::exists(out.filePath("edited_transcript.txt")));

    model.editSession().setTranscriptions(
        {{talk, {{QUuid::createUuid(), "one", 0.2, 0.5}, {QUuid::createUuid(), "two", 1.2, 1.5}}},
         {tone, {{QUuid::createUuid(), "three", 0.57, 0.9}}}});
    cut(1.0, 2.0);
    model.exportService().setReportClock(
        [] { return QDateTime(QDate(2026, 12, 13), QTime(12, 45, 3), QTimeZone::utc()); });
    desktop.savePanelAnswers.enqueue(target("edited_transcript.txt"));
    model.exportService().exportTranscript();
    ASSERT_EQ(desktop.revealed, QList<QUrl>{target("edited_transcript.txt")});
    QFile report(out.filePath("edited_transcript.txt"));
    ASSERT_TRUE(report.open(QIODevice::ReadOnly));
    EXPECT_EQ(report.readAll().toStdString(), "EDITED TRANSCRIPT\n"
                                              "Generated by Vellora\n"
                                              "Date: 2026-12-13 12:45:03 +0000\n\n"
                                              "Original duration: 0:05\n"
                                              "Edited duration: 0:04\n"
                                              "Words removed: 1 of 3\n\n"
                                              "--- TRANSCRIPT ---\n\n"
                                              "one\n\n"
                                              "three\n"
                                              "\n\n--- DETAILED WORD TIMING ---\n\n"
                                              "[00:00.20] one\n"
                                              "[00:03.57] three\n");
    EXPECT_TRUE(log.contains("Transcript exported to: " + out.filePath("edited_transcript.txt")));

    model.exportService().generateAndSaveTranscript(
        QUrl::fromLocalFile(out.filePath("missing/report.txt")));
    ASSERT_EQ(desktop.alerts.size(), 1);
    EXPECT_EQ(desktop.alerts[0].title, "Export Failed");
    EXPECT_TRUE(desktop.alerts[0].message.startsWith("Failed to save transcript: "));
    EXPECT_EQ(desktop.revealed.size(), 1);
}

TEST_F(ExportCommandsTest, ExporterReportsProgressToOneAndCompletesOnce)
{
    const QList<VideoExporter::SourceFile> files{
        {QUrl::fromLocalFile(s_media->filePath("talk.mp4")), 3.0}};
    TaskScope scope;
    QList<double> progress;
    int completions = 0;
    bool succeeded = false;
    VideoExporter::exportMedia(
        scope, files, target("p.mp4"), {{QUuid::createUuid(), 0.5, 1.0}}, false,
        [&](double fraction) { progress.append(fraction); },
        [&](bool success, std::optional<QString>) {
            ++completions;
            succeeded = success;
        },
        {10ms, {}});
    EXPECT_EQ(completions, 0); // the render runs on
    ASSERT_TRUE(test::waitUntil([&] { return completions > 0; }, 60s));
    const qsizetype reports = progress.size();
    test::runEventLoopFor(100ms);
    EXPECT_EQ(completions, 1);
    // The progress reports ended with the completion.
    EXPECT_EQ(progress.size(), reports);
    EXPECT_TRUE(succeeded);
    ASSERT_FALSE(progress.isEmpty());
    EXPECT_DOUBLE_EQ(progress.last(), 1.0);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));

    // A stop request ends a render as the exporter's own failure, once.
    std::stop_source stop;
    stop.request_stop();
    std::optional<QString> error;
    completions = 0;
    VideoExporter::exportMedia(scope, files, target("q.mp4"), {}, false, {},
                               [&](bool, std::optional<QString> e) {
                                   ++completions;
                                   error = e;
                               },
                               {10ms, stop.get_token()});
    ASSERT_TRUE(test::waitUntil([&] { return completions > 0; }, 60s));
    test::runEventLoopFor(50ms);
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(error, "Video export failed.");
    EXPECT_FALSE(QFile::exists(out.filePath("q.mp4")));
}

// Quitting during an export: the state object goes while ten minutes of video render; its end
// stops the render, returns within a second and leaves no partial file beside the target.
TEST_F(ExportCommandsTest, DestroyingTheStateObjectStopsAnExportPromptlyAndLeavesNoFile)
{
    const QString longVideo = test::makeVideo(s_media->filePath("long.mp4"), 600);
    ASSERT_FALSE(longVideo.isEmpty());
    auto owner = std::make_unique<VelloraViewModel>(temp.settings(), bus, desktop);
    owner->mediaLibrary().setMediaFiles(
        {{QUuid::createUuid(), QUrl::fromLocalFile(longVideo), "long.mp4", 600.0, true, {}}});
    owner->editSession().calculateEditedDuration();
    desktop.savePanelAnswers.enqueue(target("edited_video.mp4"));
    owner->exportService().exportVideo();
    const auto partFiles = [&] {
        return QDir(out.path()).entryInfoList({"*.part"}, QDir::Files | QDir::Hidden);
    };
    // Started: the render is writing its partial file.
    ASSERT_TRUE(test::waitUntil(
        [&] {
            const QFileInfoList parts = partFiles();
            return parts.size() == 1 && parts[0].size() > 0;
        },
        60s));
    const auto before = std::chrono::steady_clock::now();
    owner.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    EXPECT_TRUE(partFiles().isEmpty());
    EXPECT_TRUE(QDir(out.path()).entryList(QDir::Files | QDir::Hidden).isEmpty());
    test::runEventLoopFor(50ms);
    EXPECT_TRUE(desktop.revealed.isEmpty());
}

// A running export is listed with its progress until it ends; Stop ends it promptly without a
// file and tells the user, unless the user stopped it to quit.
TEST_F(ExportCommandsTest, AMediaExportIsListedWithItsProgressAndStopsOnRequest)
{
    const QString longVideo = test::makeVideo(s_media->filePath("long.mp4"), 600);
    ASSERT_FALSE(longVideo.isEmpty());
    model.mediaLibrary().setMediaFiles(
        {{QUuid::createUuid(), QUrl::fromLocalFile(longVideo), "long.mp4", 600.0, true, {}}});
    model.editSession().calculateEditedDuration();
    ExportService &exports = model.exportService();
    int changes = 0;
    QObject::connect(&exports, &ExportService::mediaExportsChanged, [&] { ++changes; });
    struct Case
    {
        const char *name;
        std::function<void(quint64 id)> stop;
        QStringList alerts;
    };
    for (const Case &c :
         {Case{"stop", [&](quint64 id) { exports.stopMediaExport(id); }, {"Export Stopped"}},
          Case{"stop to quit", [&](quint64) { exports.stopMediaExportsQuietly(); }, {}}}) {
        SCOPED_TRACE(c.name);
        desktop.alerts.clear();
        changes = 0;
        EXPECT_FALSE(exports.isExportingMedia());
        desktop.savePanelAnswers.enqueue(target("edited_video.mp4"));
        exports.exportVideo();
        ASSERT_EQ(exports.mediaExports().size(), 1);
        EXPECT_EQ(exports.mediaExports()[0].name, "edited_video.mp4");
        EXPECT_EQ(exports.mediaExports()[0].fraction, 0.0);
        EXPECT_EQ(changes, 1);
        ASSERT_TRUE(test::waitUntil(
            [&] { return exports.isExportingMedia() && exports.mediaExports()[0].fraction > 0; },
            60s));
        EXPECT_GT(changes, 1);
        const double reached = exports.mediaExports()[0].fraction;
        EXPECT_LT(reached, 1.0);

        c.stop(exports.mediaExports()[0].id);
        ASSERT_TRUE(test::waitUntil([&] { return !exports.isExportingMedia(); }, 5s));
        EXPECT_TRUE(QDir(out.path()).entryList(QDir::Files | QDir::Hidden).isEmpty());
        QStringList titles;
        for (const test::RecordedAlert &alert : desktop.alerts)
            titles << alert.title;
        EXPECT_EQ(titles, c.alerts);
        EXPECT_TRUE(desktop.revealed.isEmpty());
    }
}

TEST(VideoExporterRanges, KeptRangesAndPieces)
{
    const auto region = [](double s, double e) { return SilenceRegion{QUuid::createUuid(), s, e}; };
    const auto pairs = [](const QList<KeptRange> &kept) {
        std::vector<std::pair<double, double>> list;
        for (const KeptRange &k : kept)
            list.emplace_back(k.start, k.end);
        return list;
    };
    using P = std::vector<std::pair<double, double>>;
    EXPECT_EQ(pairs(VideoExporter::keptRanges(10, {})), P({{0, 10}}));
    // Unsorted, overlapping, touching and out-of-range removals.
    EXPECT_EQ(pairs(VideoExporter::keptRanges(10, {region(6, 7), region(-1, 1), region(2, 4),
                                                   region(3, 5), region(5, 6), region(9, 12)})),
              P({{1, 2}, {7, 9}}));
    EXPECT_TRUE(VideoExporter::keptRanges(10, {region(0, 4), region(4, 10)}).isEmpty());

    const QList<VideoExporter::SourceFile> files{{QUrl::fromLocalFile("/a.mp4"), 4},
                                                 {QUrl::fromLocalFile("/b.mp4"), 6}};
    const std::vector<RenderPiece> pieces = VideoExporter::pieces(files, {{1, 2}, {3, 6}});
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[1].source, 0);
    EXPECT_DOUBLE_EQ(pieces[1].start, 3);
    EXPECT_DOUBLE_EQ(pieces[1].end, 4);
    EXPECT_EQ(pieces[2].source, 1);
    EXPECT_DOUBLE_EQ(pieces[2].start, 0);
    EXPECT_DOUBLE_EQ(pieces[2].end, 2);
}

} // namespace
} // namespace vellora
