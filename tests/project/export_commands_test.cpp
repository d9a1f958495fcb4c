#include "model/cut_editing.h"
#include "model/edit_document.h"
#include "model/edit_session.h"
#include "model/edit_tables.h"
#include "model/kept_pieces.h"
#include "model/loudness_analysis.h"
#include "model/media_facts.h"
#include "model/media_library.h"
#include "model/word_cut_queue.h"
#include "platform/notification_bus.h"
#include "platform/task_scope.h"
#include "project/export_service.h"
#include "project/project_store.h"
#include "project/video_exporter.h"
#include "state/vellora_view_model.h"
#include "support/log_capture.h"
#include "support/media_factory.h"
#include "support/media_import_wait.h"
#include "support/scripted_desktop_services.h"
#include "support/test_util.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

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
        model.editSession().tables().calculateEditedDuration();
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
        model.editSession().document().setAiEditRegions(regions);
        model.editSession().tables().calculateEditedDuration();
    }

    QUrl target(const QString &name) { return QUrl::fromLocalFile(out.filePath(name)); }

    bool settled() { return !desktop.revealed.isEmpty() || !desktop.alerts.isEmpty(); }

    static inline QTemporaryDir *s_media = nullptr;
};

// Each export's panel opens in the folder of the project's media, or in the folder last chosen
// for that kind of export in this project, and suggests a name made from the project's: not in
// the folder the program was started from, not "edited_video.mp4".
TEST_F(ExportCommandsTest, PanelsStartInTheMediaFolderAndSuggestTheProjectsName)
{
    loadMedia();
    const auto panelOf = [&](void (ExportService::*run)()) {
        desktop.savePanels.clear();
        (model.exportService().*run)();
        EXPECT_EQ(desktop.savePanels.size(), 1);
        return desktop.savePanels.value(0);
    };
    // Before the project has a file, the first media file names the exports.
    EXPECT_EQ(panelOf(&ExportService::exportVideo).suggestedName, "talk edited.mp4");

    model.projectStore().setCurrentProjectPath(
        QUrl::fromLocalFile(out.filePath("River walk 10-42.vellora")));
    const struct
    {
        void (ExportService::*run)();
        const char *name;
        const char *suffix;
    } panels[] = {
        {&ExportService::exportVideo, "River walk 10-42 edited.mp4", "mp4"},
        {&ExportService::exportAudio, "River walk 10-42 edited.m4a", "m4a"},
        {&ExportService::exportToFCP, "River walk 10-42.fcpxml", "fcpxml"},
        {&ExportService::exportToPremiere, "River walk 10-42 Premiere.xml", "xml"},
        {&ExportService::exportToDaVinciResolve, "River walk 10-42 Resolve.xml", "xml"},
        {&ExportService::exportTranscript, "River walk 10-42 transcript.txt", "txt"},
    };
    for (const auto &p : panels) {
        SCOPED_TRACE(p.name);
        const SavePanelOptions panel = panelOf(p.run);
        EXPECT_EQ(panel.suggestedName, QString::fromUtf8(p.name));
        EXPECT_EQ(panel.defaultSuffix, QString::fromLatin1(p.suffix));
        EXPECT_EQ(panel.directory, s_media->path());
    }

    // The transcript's panel keeps the folder chosen for it; the other kinds do not follow.
    model.editSession().document().setTranscriptions(
        {{model.media().mediaFiles().first().id, {{QUuid::createUuid(), "hello", 0.2, 0.6}}}});
    desktop.savePanelAnswers.enqueue(target("chosen.txt"));
    model.exportService().exportTranscript();
    ASSERT_TRUE(test::waitUntil([&] { return settled(); }));
    EXPECT_EQ(panelOf(&ExportService::exportTranscript).directory, out.path());
    EXPECT_EQ(panelOf(&ExportService::exportToFCP).directory, s_media->path());
    // A project read from a file without an id gets one when it is next written: still the
    // same work, so the folder stays.
    model.projectStore().setCurrentProjectId(QUuid::createUuid());
    EXPECT_EQ(panelOf(&ExportService::exportTranscript).directory, out.path());
    // Another project starts by its own media again.
    model.projectStore().newProject();
    ASSERT_TRUE(test::waitUntil([&] { return model.media().mediaFiles().isEmpty(); }));
    loadMedia();
    EXPECT_EQ(panelOf(&ExportService::exportTranscript).directory, s_media->path());
}

TEST_F(ExportCommandsTest, VideoAndAudioExportsRenderTheEditAndRevealIt)
{
    loadMedia();
    cut(1.0, 2.0);
    cut(2.8, 3.4); // across the file boundary

    desktop.savePanelAnswers.enqueue(target("edited_video.mp4"));
    model.exportService().exportVideo();
    ASSERT_EQ(desktop.savePanels.size(), 1);
    EXPECT_EQ(desktop.savePanels[0].suggestedName, "talk edited.mp4");
    ASSERT_TRUE(test::waitUntil([&] { return settled(); }, 60s));
    ASSERT_TRUE(desktop.alerts.isEmpty()) << desktop.alerts[0].message.toStdString();
    EXPECT_EQ(desktop.revealed, QList<QUrl>{target("edited_video.mp4")});
    // 1.0 + 0.8 + 1.6 seconds kept.
    EXPECT_NEAR(test::ffprobeDuration(out.filePath("edited_video.mp4")), 3.4, 0.04);

    desktop.savePanelAnswers.enqueue(target("edited_audio.m4a"));
    model.exportService().exportAudio();
    EXPECT_EQ(desktop.savePanels.last().suggestedName, "talk edited.m4a");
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
    model.editSession().tables().calculateEditedDuration();

    const QStringList names{"edit.mp4", "edit.fcpxml", "edit.xml"};
    for (const QString &name : names)
        desktop.savePanelAnswers.enqueue(target(name));
    model.exportService().exportVideo();
    model.exportService().exportToFCP();
    model.exportService().exportToPremiere();
    ASSERT_TRUE(test::waitUntil([&] { return desktop.revealed.size() == 1; }, 60s));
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

TEST_F(ExportCommandsTest, EachStandardRateIsExportedAtItselfWithEveryFrame)
{
    // 720 frames of video alone at each rate: the movie holds every one of them, and the
    // documents count in that rate's own frames. 24/1 lies within a thousandth of 24000/1001,
    // and a render at 23.976 would drop a frame every 41.7 s.
    struct Case
    {
        const char *rate;
        const char *frameDuration;
        int timebase;
        const char *ntsc;
        int unitsPerFrame;
    };
    const std::vector<Case> cases{
        {"24", "1/24s", 24, "FALSE", 1}, {"24000/1001", "1001/24000s", 24, "TRUE", 1001},
        {"25", "1/25s", 25, "FALSE", 1}, {"30000/1001", "1001/30000s", 30, "TRUE", 1001},
        {"30", "1/30s", 30, "FALSE", 1},
    };
    constexpr int kFrames = 720;
    int exported = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rate);
        const QString name = QString::number(c.timebase) + (c.unitsPerFrame > 1 ? "ntsc" : "");
        const QString movie = test::makeMedia(
            out.filePath(name + ".mp4"),
            {"-f", "lavfi", "-i", QStringLiteral("testsrc2=size=64x48:rate=%1").arg(c.rate),
             "-frames:v", QString::number(kFrames), "-c:v", "libx264", "-preset", "ultrafast",
             "-pix_fmt", "yuv420p"});
        ASSERT_FALSE(movie.isEmpty());
        model.mediaLibrary().clearAllFiles();
        ASSERT_TRUE(test::importMedia(model, QUrl::fromLocalFile(movie)));

        const QString edited = name + "-edit.mp4";
        desktop.savePanelAnswers.enqueue(target(edited));
        desktop.savePanelAnswers.enqueue(target(name + ".fcpxml"));
        desktop.savePanelAnswers.enqueue(target(name + ".xml"));
        model.exportService().exportVideo();
        model.exportService().exportToFCP();
        model.exportService().exportToPremiere();
        ++exported;
        ASSERT_TRUE(test::waitUntil([&] { return desktop.revealed.size() == exported; }, 60s));
        ASSERT_TRUE(desktop.alerts.isEmpty()) << desktop.alerts[0].message.toStdString();

        QString counted;
        ASSERT_TRUE(test::runTool("ffprobe",
                                  {"-v", "error", "-count_frames", "-select_streams", "v:0",
                                   "-show_entries", "stream=r_frame_rate,nb_read_frames", "-of",
                                   "csv=p=0", out.filePath(edited)},
                                  &counted));
        const QString rate = c.unitsPerFrame > 1 ? QString(c.rate) : QString(c.rate) + "/1";
        EXPECT_EQ(counted.trimmed().toStdString(),
                  QStringLiteral("%1,%2").arg(rate).arg(kFrames).toStdString());

        const QString fcp = read(name + ".fcpxml");
        EXPECT_TRUE(fcp.contains(QStringLiteral("frameDuration=\"%1\"").arg(c.frameDuration)))
            << fcp.toStdString();
        const QString units = QStringLiteral("%1/%2s")
                                  .arg(kFrames * c.unitsPerFrame)
                                  .arg(c.timebase * (c.unitsPerFrame > 1 ? 1000 : 1));
        EXPECT_TRUE(fcp.contains(QStringLiteral("<sequence duration=\"%1\"").arg(units)))
            << fcp.toStdString();

        const QString premiere = read(name + ".xml");
        const QRegularExpressionMatch sequence =
            QRegularExpression("<sequence>\\s*<name>[^<]*</name>\\s*<duration>(\\d+)</duration>\\s*"
                               "<rate>\\s*<timebase>(\\d+)</timebase>\\s*<ntsc>(\\w+)</ntsc>")
                .match(premiere);
        ASSERT_TRUE(sequence.hasMatch()) << premiere.toStdString();
        EXPECT_EQ(
            sequence.capturedTexts().mid(1).join(' ').toStdString(),
            QStringLiteral("%1 %2 %3").arg(kFrames).arg(c.timebase).arg(c.ntsc).toStdString());
    }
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
    model.editSession().document().setAiEditRegions({});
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
    // The video states the start timecode 00:00:01:00, which its facts carry.
    QDir(out.path()).mkdir("media");
    const QDir folder(out.filePath("media"));
    ASSERT_FALSE(
        test::makeMedia(folder.filePath("talk.mp4"), {"-i", s_media->filePath("talk.mp4"), "-c",
                                                      "copy", "-timecode", "00:00:01:00"})
            .isEmpty());
    ASSERT_TRUE(QFile::copy(s_media->filePath("tone.m4a"), folder.filePath("tone.m4a")));
    loadMedia(true, folder.path());
    cut(1.0, 2.0);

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

TEST_F(ExportCommandsTest, TheStartTimecodeComesWithTheFactsAndIsWrittenAtOnce)
{
    // Made with a timecode track (MP4, MOV), a container tag (Matroska, WAVE), or none.
    const QStringList video{"-f",   "lavfi",   "-i",      "testsrc2=size=160x120:rate=25:d=1",
                            "-c:v", "libx264", "-preset", "ultrafast"};
    struct Case
    {
        const char *name;
        QStringList arguments;
        std::optional<QString> timecode;
        const char *assetStart;
    };
    const std::vector<Case> cases{
        {"tc.mp4", video + QStringList{"-timecode", "01:00:00:00"}, "01:00:00:00",
         "start=\"90000/25s\""},
        {"tc.mov", video + QStringList{"-timecode", "00:00:10:05"}, "00:00:10:05",
         "start=\"255/25s\""},
        {"tc.mkv", video + QStringList{"-metadata", "timecode=00:01:00:00"}, "00:01:00:00",
         "start=\"1500/25s\""},
        {"tc.wav",
         {"-f", "lavfi", "-i", "sine=d=1", "-timecode", "00:00:02:00"},
         "00:00:02:00",
         "start=\"60/30s\""},
        {"none.mp4", video, std::nullopt, "start=\"0/25s\""},
        // A phone's 29.98 fps renders on the 29.97 grid and counts 30 timecode frames a
        // second; a drop-frame timecode counts by its rule.
        {"phone.mp4",
         {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=29.98:d=1", "-c:v", "libx264", "-preset",
          "ultrafast", "-timecode", "01:00:00:00"},
         "01:00:00:00",
         "start=\"108108000/30000s\""},
        {"drop.mp4",
         {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=30000/1001:d=1", "-c:v", "libx264",
          "-preset", "ultrafast", "-timecode", "01:00:00;00"},
         "01:00:00;00",
         "start=\"107999892/30000s\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString file = test::makeMedia(out.filePath(c.name), c.arguments);
        ASSERT_FALSE(file.isEmpty());
        const QUrl url = QUrl::fromLocalFile(file);
        // As a project open probes a stored file again.
        const std::optional<MediaFacts> probed = probeMediaFacts(url);
        ASSERT_TRUE(probed);
        EXPECT_EQ(probed->startTimecode, c.timecode);

        model.mediaLibrary().clearAllFiles();
        ASSERT_TRUE(test::importMedia(model, url));
        EXPECT_EQ(model.media().mediaFiles()[0].facts->startTimecode, c.timecode);
        // The export command writes the document before it returns: nothing is left to wait for.
        const QString document = out.filePath(QStringLiteral("%1.fcpxml").arg(c.name));
        desktop.savePanelAnswers.enqueue(QUrl::fromLocalFile(document));
        model.exportService().exportToFCP();
        const QString written = QString::fromUtf8(contentsOf(document));
        EXPECT_TRUE(written.contains(QRegularExpression("<asset id=\"r2\" [^>]* " +
                                                        QRegularExpression::escape(c.assetStart))))
            << written.toStdString();
    }
}

// Words spoken by the flite "slt" voice in a 16 kHz WAV, with the spans the voice gave them.
struct SpokenWords
{
    QString path;
    double duration = 0;
    QStringList words;
    QList<std::pair<double, double>> spans;
};

// `words` as one sentence, run together as a voice speaks them without a pause: each word's
// span runs from the end of the sound before it to the end of its own last sound, as flite
// timed them.
SpokenWords runTogether(const QString &path, const QStringList &words)
{
    SpokenWords spoken{path, 0, words, {}};
    QString timed;
    if (!test::runTool("flite", {"-voice", "slt", "-psdur", "-t", words.join(' '), "-o", path},
                       &timed))
        return spoken;
    // "pau:0.225 l:0.300 ..." : each sound and the time it ends.
    QList<std::pair<QString, double>> sounds;
    for (const QString &item : timed.split(QRegularExpression("\\s+"), Qt::SkipEmptyParts)) {
        const qsizetype colon = item.lastIndexOf(':');
        if (colon > 0)
            sounds.append({item.left(colon), item.mid(colon + 1).toDouble()});
    }
    qsizetype next = 0;
    double start = 0;
    for (const QString &word : words) {
        QString alone;
        test::runTool("flite", {"-voice", "slt", "-ps", "-t", word, "-o", "none"}, &alone);
        QStringList own = alone.split(QRegularExpression("\\s+"), Qt::SkipEmptyParts);
        own.removeAll("pau");
        while (next < sounds.size() && sounds[next].first == "pau")
            start = sounds[next++].second;
        for (const QString &sound : own) {
            // The sentence says each word as it says it alone.
            if (next >= sounds.size() || sounds[next].first != sound) {
                ADD_FAILURE() << "flite said \"" << word.toStdString() << "\" otherwise";
                return spoken;
            }
            ++next;
        }
        spoken.spans.append({start, sounds[next - 1].second});
        start = sounds[next - 1].second;
    }
    spoken.duration = sounds.isEmpty() ? 0 : sounds.last().second;
    return spoken;
}

// The same words each spoken alone, with pauses of silence between them.
SpokenWords withPauses(const QString &path, const QStringList &words)
{
    const test::SentenceRecording recording = test::makeSentenceRecording(path, words, {0.25});
    SpokenWords spoken{recording.path, recording.duration, words, {}};
    for (const test::SpokenSentence &word : recording.sentences)
        spoken.spans.append({word.start, word.end});
    return spoken;
}

// Snapping moves a cut's edges to the quietest moment nearby, which in speech without a pause
// lies inside the next word. A word cut, a restore or the Delete of a selection must leave every
// other word whole all the same, in the effective cuts, the pane, the report and the exports.
TEST_F(ExportCommandsTest, AWordEditKeepsEveryOtherWordWholeInEveryOutput)
{
    const QStringList words{"look", "at", "the", "weather", "and", "the", "picture", "now"};
    const struct
    {
        const char *name;
        SpokenWords speech;
    } recordings[] = {
        {"continuous", runTogether(out.filePath("continuous.wav"), words)},
        {"paused", withPauses(out.filePath("paused.wav"), words)},
    };
    struct Edit
    {
        const char *name;
        // Batches of word positions and whether each is cut, applied one after the other.
        QList<QList<std::pair<int, bool>>> batches;
        QSet<int> removed;
    };
    const Edit edits[] = {
        // A right click on "weather", then on "picture".
        {"one-word cuts", {{{3, true}}, {{6, true}}}, {3, 6}},
        {"a restore", {{{1, true}, {2, true}, {3, true}}, {{2, false}}}, {1, 3}},
        // Delete of a selection from inside "weather" to "and".
        {"the Delete of a selection", {{{3, true}, {4, true}}}, {3, 4}},
    };
    EditDocument &document = model.editSession().document();
    document.setSnapCutsToAudioDips(true);
    for (const auto &recording : recordings) {
        SCOPED_TRACE(recording.name);
        const SpokenWords &speech = recording.speech;
        ASSERT_EQ(speech.spans.size(), words.size());
        const QUrl url = QUrl::fromLocalFile(speech.path);
        const MediaFile file{QUuid::createUuid(), url,   url.fileName(),
                             speech.duration,     false, QDateTime(),
                             probeMediaFacts(url)};
        model.mediaLibrary().setMediaFiles({file});
        QList<WordTimestamp> list;
        for (qsizetype i = 0; i < words.size(); ++i)
            list.append(
                {QUuid::createUuid(), words[i], speech.spans[i].first, speech.spans[i].second});
        document.setTranscriptions({{file.id, list}});
        bool measured = false;
        model.editSession().loudness().ensureAmplitudeData([&] { measured = true; });
        ASSERT_TRUE(test::waitUntil([&] { return measured; }, 30s));
        ASSERT_FALSE(model.media().audioAmplitudeData().isEmpty());

        for (const Edit &edit : edits) {
            SCOPED_TRACE(edit.name);
            document.clearAIEdits();
            for (const auto &batch : edit.batches) {
                QHash<QUuid, bool> asked;
                for (const auto &[position, cut] : batch)
                    asked.insert(list[position].id, cut);
                model.editSession().wordCuts().enqueue(asked);
                model.editSession().wordCuts().applyNow();
            }
            model.editSession().tables().calculateEditedDuration();
            const QList<RepetitionRegion> cuts =
                model.editSession().tables().getEffectiveCutRegions(true);
            const QString fcp = model.exportService().generateFCPXML();
            const QUrl report = target("report.txt");
            model.exportService().generateAndSaveTranscript(report);
            const QString written = QString::fromUtf8(contentsOf(report.toLocalFile()));
            EXPECT_TRUE(written.contains(QStringLiteral("Words removed: %1 of %2")
                                             .arg(edit.removed.size())
                                             .arg(words.size())))
                << written.toStdString();

            for (qsizetype i = 0; i < list.size(); ++i) {
                SCOPED_TRACE(QStringLiteral("%1 \"%2\" %3-%4")
                                 .arg(i)
                                 .arg(words[i])
                                 .arg(list[i].startTime)
                                 .arg(list[i].endTime)
                                 .toStdString());
                const double start = list[i].startTime;
                const double end = list[i].endTime;
                const bool removed = edit.removed.contains(static_cast<int>(i));
                // The pane strikes what the document removes, by the same rule as the report.
                EXPECT_EQ(model.editSession().tables().isWordRemoved(list[i].id, file.id, 0),
                          removed);
                if (removed) {
                    EXPECT_TRUE(isSpanRemoved(cuts, start, end));
                    continue;
                }
                for (const RepetitionRegion &cut : cuts)
                    EXPECT_TRUE(cut.endTime <= start + 1e-9 || cut.startTime >= end - 1e-9)
                        << "cut " << cut.startTime << "-" << cut.endTime;
                // A clip of the timeline document holds the word, to the frame (1/30 s).
                bool held = false;
                for (const QRegularExpressionMatch &clip :
                     QRegularExpression("<asset-clip [^>]*start=\"(\\d+)/30s\" "
                                        "duration=\"(\\d+)/30s\"")
                         .globalMatch(fcp)) {
                    const double from = clip.captured(1).toDouble() / 30;
                    const double to = from + clip.captured(2).toDouble() / 30;
                    held = held || (from <= start + 1.0 / 30 && to >= end - 1.0 / 30);
                }
                EXPECT_TRUE(held) << fcp.toStdString();
            }

            // The sound lasts what the edit keeps.
            const QString m4a = out.filePath(QStringLiteral("%1.m4a").arg(desktop.revealed.size()));
            desktop.savePanelAnswers.enqueue(QUrl::fromLocalFile(m4a));
            const qsizetype revealed = desktop.revealed.size();
            model.exportService().exportAudio();
            ASSERT_TRUE(test::waitUntil(
                [&] { return desktop.revealed.size() > revealed || !desktop.alerts.isEmpty(); },
                60s));
            ASSERT_TRUE(desktop.alerts.isEmpty()) << desktop.alerts[0].message.toStdString();
            EXPECT_NEAR(test::ffprobeDuration(m4a), model.media().editedDuration(), 0.03);
        }
    }
    test::runEventLoopFor(20ms); // lets the finished export release itself
}

// A word cut waits a moment for the next click before it becomes one edit. An export made in
// that moment (Ctrl+E right after the right-click) still leaves the word out: every output
// reads the edit with the waiting word cuts in, and states the length they leave.
TEST_F(ExportCommandsTest, EveryOutputLeavesOutAWordCutStillWaitingForItsBatch)
{
    loadMedia();
    const QUuid talk = model.media().mediaFiles()[0].id;
    const QList<WordTimestamp> words{{QUuid::createUuid(), "one", 0.2, 0.5},
                                     {QUuid::createUuid(), "two", 1.2, 1.5},
                                     {QUuid::createUuid(), "three", 2.2, 2.5}};
    EditDocument &document = model.editSession().document();
    document.setTranscriptions({{talk, words}});
    WordCutQueue &wordCuts = model.editSession().wordCuts();
    const double whole = model.media().totalDuration();
    const double edited = whole - 0.3;
    const qsizetype wholeClips = model.exportService().generateFCPXML().count("<asset-clip");
    const qsizetype wholeClipItems =
        model.exportService().generatePremiereXML().count("<clipitem ");

    const struct
    {
        const char *name;
        // Makes the output and answers whether it left "two" out.
        std::function<bool()> leavesTheWordOut;
    } outputs[] = {
        // A cut splits the film's clip in two.
        {"FCPXML",
         [&] { return model.exportService().generateFCPXML().count("<asset-clip") > wholeClips; }},
        {"xmeml",
         [&] {
             return model.exportService().generatePremiereXML().count("<clipitem ") >
                    wholeClipItems;
         }},
        {"report",
         [&] {
             const QUrl url = target("report.txt");
             model.exportService().generateAndSaveTranscript(url);
             return QString::fromUtf8(contentsOf(url.toLocalFile()))
                 .contains("Words removed: 1 of 3");
         }},
        {"audio",
         [&] {
             const QUrl url = target(QStringLiteral("%1.m4a").arg(desktop.revealed.size()));
             desktop.savePanelAnswers.enqueue(url);
             const qsizetype revealed = desktop.revealed.size();
             model.exportService().exportAudio();
             EXPECT_TRUE(test::waitUntil(
                 [&] { return desktop.revealed.size() > revealed || !desktop.alerts.isEmpty(); },
                 60s));
             return std::abs(test::ffprobeDuration(url.toLocalFile()) - edited) < 0.05;
         }},
    };
    for (const auto &output : outputs) {
        SCOPED_TRACE(output.name);
        document.clearAIEdits();
        model.editSession().tables().calculateEditedDuration();
        ASSERT_DOUBLE_EQ(model.media().editedDuration(), whole);
        // The right-click on "two"; the output is made before the batch's wait is over.
        wordCuts.enqueue({{words[1].id, true}});
        ASSERT_TRUE(wordCuts.hasPending());
        EXPECT_TRUE(output.leavesTheWordOut());
        EXPECT_FALSE(wordCuts.hasPending());
        EXPECT_NEAR(model.media().editedDuration(), edited, 1e-6);
        EXPECT_TRUE(desktop.alerts.isEmpty());
    }
    test::runEventLoopFor(20ms); // lets the finished export release itself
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

    model.editSession().document().setTranscriptions(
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
        scope, files, target("p.mp4"), {{QUuid::createUuid(), 0.5, 1.0, {}, 1}}, false,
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
    owner->editSession().tables().calculateEditedDuration();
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
    model.editSession().tables().calculateEditedDuration();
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
        ASSERT_TRUE(test::waitUntil([&] { return !exports.isExportingMedia(); }));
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
    const auto region = [](double s, double e) {
        return RepetitionRegion{QUuid::createUuid(), s, e, {}, 1};
    };
    const auto pairs = [](const std::vector<KeptRange> &kept) {
        std::vector<std::pair<double, double>> list;
        for (const KeptRange &k : kept)
            list.emplace_back(k.start, k.end);
        return list;
    };
    using P = std::vector<std::pair<double, double>>;
    EXPECT_EQ(pairs(keptRanges(QList<RepetitionRegion>{}, {10})), P({{0, 10}}));
    // Unsorted, overlapping, touching and out-of-range removals.
    EXPECT_EQ(pairs(keptRanges({region(6, 7), region(-1, 1), region(2, 4), region(3, 5),
                                region(5, 6), region(9, 12)},
                               {10})),
              P({{1, 2}, {7, 9}}));
    EXPECT_TRUE(keptRanges({region(0, 4), region(4, 10)}, {10}).empty());

    // Kept [1, 2] and [3, 6] of files of 4 and 6 seconds.
    const std::vector<KeptRange> pieces =
        keptRanges({region(0, 1), region(2, 3), region(6, 10)}, {4, 6});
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
