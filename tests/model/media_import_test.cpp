#include "model/edit_session.h"
#include "model/media_import_fixture.h"
#include "model/transport.h"
#include "project/project_store.h"
#include "support/bytes_read.h"
#include "support/damaged_media.h"
#include "support/log_capture.h"
#include "support/project_save_wait.h"
#include "transcription/media_recheck.h"

#include <QFile>
#include <QFileInfo>
#include <QMimeData>
#include <QSet>
#include <QStandardPaths>
#include <QThreadPool>

#include <algorithm>
#include <functional>
#include <sys/stat.h>
#include <tuple>
#include <utility>
#include <vector>

namespace vellora {
namespace {

using namespace std::chrono_literals;

class MediaImportTest : public test::MediaImportFixture
{};

TEST_F(MediaImportTest, OrdersByCreationDateWithTiesInImportOrder)
{
    tone("late.mkv", 1.0, "2022-01-01T00:00:00Z");
    tone("early.mkv", 2.0, "2020-01-01T00:00:00Z");
    tone("mid1.mkv", 1.5, "2021-06-01T12:00:00Z");
    tone("mid2.mkv", 0.5, "2021-06-01T12:00:00Z");
    for (const QString name : {"late.mkv", "early.mkv", "mid1.mkv", "mid2.mkv"})
        ASSERT_TRUE(test::importMedia(*model, url(name)));

    EXPECT_EQ(names(), QList<QString>({"early.mkv", "mid1.mkv", "mid2.mkv", "late.mkv"}));
    const QList<double> durations{2.0, 1.5, 0.5, 1.0};
    const QList<double> offsets{0, 2.0, 3.5, 4.0};
    for (qsizetype i = 0; i < 4; ++i) {
        const MediaFile &file = model->media().mediaFiles()[i];
        EXPECT_NEAR(file.duration, durations[i], 0.01) << i;
        EXPECT_NEAR(fileOffset(model->media().mediaFiles(), i), offsets[i], 0.02) << i;
        EXPECT_FALSE(file.isVideo);
        EXPECT_EQ(file.url, url(file.name));
    }
    EXPECT_EQ(model->media().mediaFiles()[0].creationDate,
              QDateTime(QDate(2020, 1, 1), QTime(0, 0), Qt::UTC));
    EXPECT_NEAR(model->media().totalDuration(), 5.0, 0.04);
    EXPECT_TRUE(model->project().hasUnsavedChanges());
    EXPECT_TRUE(desktop.alerts.isEmpty());
    // The edited length follows the new total.
    EXPECT_TRUE(test::waitUntil(
        [&] { return model->media().editedDuration() == model->media().totalDuration(); }));
}

TEST_F(MediaImportTest, KindsOfFilesAndTheirDates)
{
    const QString video = test::makeVideo(dir.filePath("clip.mp4"), 1.0);
    const QString music = test::makeTone(dir.filePath("song.m4a"), 1.0);
    const QString cover = test::makeMedia(
        dir.filePath("cover.png"), {"-f", "lavfi", "-i", "color=c=red:s=64x64", "-frames:v", "1"});
    test::makeMedia(dir.filePath("song.mp3"),
                    {"-i", music, "-i", cover, "-map", "0:a", "-map", "1:v", "-c:v", "png",
                     "-disposition:v", "attached_pic"});
    struct Case
    {
        QString name;
        bool isVideo;
    };
    for (const Case &c :
         {Case{"clip.mp4", true}, Case{"song.m4a", false}, Case{"song.mp3", false}}) {
        ASSERT_TRUE(test::importMedia(*model, url(c.name))) << c.name.toStdString();
        const auto found =
            std::find_if(model->media().mediaFiles().begin(), model->media().mediaFiles().end(),
                         [&](const MediaFile &f) { return f.name == c.name; });
        ASSERT_NE(found, model->media().mediaFiles().end());
        EXPECT_EQ(found->isVideo, c.isVideo) << c.name.toStdString();
        EXPECT_NEAR(found->duration, 1.0, 0.1) << c.name.toStdString();
        // Without a creation_time tag the file system's birth time dates the file.
        EXPECT_EQ(found->creationDate, QFileInfo(dir.filePath(c.name)).birthTime())
            << c.name.toStdString();
    }
}

TEST_F(MediaImportTest, CutsKeepTheirAudioWhenAFileIsSortedInBeforeThem)
{
    tone("a.mkv", 5.0, "2021-01-01T00:00:00Z");
    tone("b.mkv", 4.0, "2023-01-01T00:00:00Z");
    tone("between.mkv", 3.0, "2022-01-01T00:00:00Z");
    tone("last.mkv", 1.0, "2024-01-01T00:00:00Z");
    ASSERT_TRUE(test::importMedia(*model, url("a.mkv")));
    ASSERT_TRUE(test::importMedia(*model, url("b.mkv")));

    // Timeline: a 0-5, b 5-9. One cut in a, one across the seam, one in b; restored words in a,
    // across the seam and in b.
    const QList<RestoredSpan> restored{{4.0, 4.4}, {4.8, 5.5}, {8.2, 8.6}};
    EditDocument::Contents document;
    document.restoredSpans = restored;
    model->editSession().document().replaceDocument(std::move(document));
    const RepetitionRegion inA{QUuid::createUuid(), 1, 2, "Manual cut", 1.0};
    const RepetitionRegion across{QUuid::createUuid(), 4.5, 6, "Intro", 0.8};
    const RepetitionRegion inB{QUuid::createUuid(), 7, 8, "Manual gap cut", 1.0};
    model->editSession().document().snapshotCutsForUndo("Cut Word");
    model->editSession().document().setAiEditRegions({inA, across, inB});
    ASSERT_TRUE(model->cuts().canUndoCuts());

    // Sorted last: nothing moves and the undo history stays.
    ASSERT_TRUE(test::importMedia(*model, url("last.mkv")));
    EXPECT_EQ(model->cuts().aiEditRegions(), QList<RepetitionRegion>({inA, across, inB}));
    EXPECT_EQ(model->cuts().restoredSpans(), restored);
    EXPECT_TRUE(model->cuts().canUndoCuts());

    // Sorted in at 5 s: what lies after moves by 3 s, the seam-crossing cut is split there.
    ASSERT_TRUE(test::importMedia(*model, url("between.mkv")));
    ASSERT_EQ(names(), QList<QString>({"a.mkv", "between.mkv", "b.mkv", "last.mkv"}));
    const double d = model->media().mediaFiles()[1].duration;
    const double at = model->media().mediaFiles()[0].duration;
    const QList<RepetitionRegion> cuts = model->cuts().aiEditRegions();
    ASSERT_EQ(cuts.size(), 4);
    EXPECT_EQ(cuts[0], inA);
    EXPECT_EQ(cuts[1], (RepetitionRegion{across.id, 4.5, at, "Intro", 0.8}));
    EXPECT_NE(cuts[2].id, across.id);
    EXPECT_EQ(cuts[2], (RepetitionRegion{cuts[2].id, at + d, 6 + d, "Intro", 0.8}));
    EXPECT_EQ(cuts[3], (RepetitionRegion{inB.id, 7 + d, 8 + d, "Manual gap cut", 1.0}));
    EXPECT_EQ(model->cuts().restoredSpans(),
              (QList<RestoredSpan>{{4.0, 4.4}, {4.8, at}, {at + d, 5.5 + d}, {8.2 + d, 8.6 + d}}));
    // The step before the cuts moved with them: undone and redone, it leaves the new file's
    // seconds alone.
    const QList<RestoredSpan> shiftedRestored = model->cuts().restoredSpans();
    EXPECT_EQ(model->editSession().document().cutsUndoManager().count(), 1);
    model->editSession().document().undoCuts();
    EXPECT_TRUE(model->cuts().aiEditRegions().isEmpty());
    EXPECT_EQ(model->cuts().restoredSpans(), shiftedRestored);
    model->editSession().document().redoCuts();
    EXPECT_EQ(model->cuts().aiEditRegions(), cuts);
}

// The playhead stands on a word. A file sorted in before it moves the word on: the playhead
// moves on with it and the word stays the current one, so the picture, the playhead and the
// marked word agree. A file sorted in after it moves nothing, nor one sorted in before a
// rewound playhead.
TEST_F(MediaImportTest, ThePlayheadMovesOnWithItsWordWhenAFileIsSortedInBeforeIt)
{
    tone("a.mkv", 5.0, "2021-01-01T00:00:00Z");
    tone("b.mkv", 4.0, "2023-01-01T00:00:00Z");
    tone("first.mkv", 2.0, "2020-01-01T00:00:00Z");
    tone("opening.mkv", 1.0, "2019-01-01T00:00:00Z");
    tone("between.mkv", 3.0, "2022-01-01T00:00:00Z");
    tone("last.mkv", 1.0, "2024-01-01T00:00:00Z");
    ASSERT_TRUE(test::importMedia(*model, url("a.mkv")));
    ASSERT_TRUE(test::importMedia(*model, url("b.mkv")));
    const QUuid b = model->media().mediaFiles()[1].id;
    const WordTimestamp the{QUuid::createUuid(), "the", 2.0, 3.0};
    model->editSession().document().setTranscriptions({{b, {the}}});
    Transport &transport = model->editSession().transport();
    const auto bOffset = [&] {
        const QList<MediaFile> &files = model->media().mediaFiles();
        const auto found = std::find_if(files.cbegin(), files.cend(),
                                        [&](const MediaFile &f) { return f.id == b; });
        return fileOffset(files, found - files.cbegin());
    };
    // A rewound playhead stays at the start.
    ASSERT_TRUE(test::importMedia(*model, url("opening.mkv")));
    EXPECT_EQ(model->playback().playheadPosition(), 0);
    transport.seekToTime(bOffset() + 2.5);
    ASSERT_EQ(model->playback().currentWordId(), the.id);

    const struct
    {
        const char *name;
        bool movesOn;
    } imports[] = {{"last.mkv", false}, {"first.mkv", true}, {"between.mkv", true}};
    for (const auto &each : imports) {
        SCOPED_TRACE(each.name);
        const double before = model->playback().playheadPosition();
        ASSERT_TRUE(test::importMedia(*model, url(each.name)));
        const double after = model->playback().playheadPosition();
        EXPECT_NEAR(after, bOffset() + 2.5, 1e-9);
        EXPECT_EQ(after > before, each.movesOn);
        EXPECT_EQ(model->playback().currentWordId(), the.id);
        EXPECT_EQ(transport.wordId(after), the.id);
    }
    EXPECT_EQ(names(), QList<QString>({"opening.mkv", "first.mkv", "a.mkv", "between.mkv", "b.mkv",
                                       "last.mkv"}));
}

// An undone word cut stays in the history when a file is sorted in before it: redone, it cuts
// the same word in its new seconds, not the new file's audio that now lies where the word was.
TEST_F(MediaImportTest, AnUndoneWordCutIsRedoneOnItsWordAfterAFileIsSortedInBeforeIt)
{
    tone("a.mkv", 5.0, "2021-01-01T00:00:00Z");
    tone("b.mkv", 4.0, "2023-01-01T00:00:00Z");
    tone("between.mkv", 3.0, "2022-01-01T00:00:00Z");
    ASSERT_TRUE(test::importMedia(*model, url("a.mkv")));
    ASSERT_TRUE(test::importMedia(*model, url("b.mkv")));
    const QUuid b = model->media().mediaFiles()[1].id;
    const WordTimestamp word{QUuid::createUuid(), "word", 2.0, 3.0};
    EditDocument &document = model->editSession().document();
    document.setTranscriptions({{b, {word}}});
    model->editSession().wordCuts().enqueue({{word.id, true}});
    model->editSession().wordCuts().applyNow();
    ASSERT_TRUE(
        document.isWordCurrentlyCut(word.id, b, fileOffset(model->media().mediaFiles(), 1)));
    document.undoCuts();
    ASSERT_TRUE(model->cuts().aiEditRegions().isEmpty());

    ASSERT_TRUE(test::importMedia(*model, url("between.mkv")));
    ASSERT_EQ(names(), QList<QString>({"a.mkv", "between.mkv", "b.mkv"}));
    EXPECT_TRUE(model->cuts().canRedoCuts());
    document.redoCuts();
    const double offset = fileOffset(model->media().mediaFiles(), 2);
    EXPECT_TRUE(document.isWordCurrentlyCut(word.id, b, offset));
    ASSERT_EQ(model->cuts().aiEditRegions().size(), 1);
    EXPECT_DOUBLE_EQ(model->cuts().aiEditRegions()[0].startTime, offset + word.startTime);
    EXPECT_DOUBLE_EQ(model->cuts().aiEditRegions()[0].endTime, offset + word.endTime);
    EXPECT_TRUE(model->cuts().canUndoCuts());
}

// A cut-edge drag under way when a file is sorted in before its cut goes on over the new
// timeline: its undo step puts back the cut as it was before the drag, moved on with its audio.
TEST_F(MediaImportTest, ADragUnderWayMovesOnWithItsCut)
{
    tone("a.mkv", 5.0, "2021-01-01T00:00:00Z");
    tone("b.mkv", 4.0, "2023-01-01T00:00:00Z");
    tone("between.mkv", 3.0, "2022-01-01T00:00:00Z");
    ASSERT_TRUE(test::importMedia(*model, url("a.mkv")));
    ASSERT_TRUE(test::importMedia(*model, url("b.mkv")));
    EditDocument &document = model->editSession().document();
    const RepetitionRegion cut{QUuid::createUuid(), 7, 8, "Manual cut", 1.0};
    document.replaceCutRegions("Cut Word", {cut});
    const auto dragEndTo = [&](double seconds, bool commit) {
        const QList<RepetitionRegion> shown =
            model->editSession().tables().getEffectiveCutRegions(true);
        ASSERT_EQ(shown.size(), 1);
        document.adjustCutEdge(shown[0].id, CutEdgePosition::End, seconds, commit);
    };
    dragEndTo(8.5, false);

    ASSERT_TRUE(test::importMedia(*model, url("between.mkv")));
    const double length = model->media().mediaFiles()[1].duration;
    dragEndTo(8.7 + length, true);
    EXPECT_EQ(model->cuts().aiEditRegions(),
              QList<RepetitionRegion>({{cut.id, 7 + length, 8.7 + length, cut.reason, 1.0}}));
    ASSERT_EQ(document.cutsUndoManager().count(), 2);
    document.undoCuts();
    EXPECT_EQ(model->cuts().aiEditRegions(),
              QList<RepetitionRegion>({{cut.id, 7 + length, 8 + length, cut.reason, 1.0}}));
}

// Four seconds of tone with three pauses, in seconds of the file: digital silence from 0.2 to
// 1.1 and from 1.4 to 1.9, then a tone at -42 dB from 2.2 to 3.2. The default settings (-40 dB,
// 0.5 s) find all three, a minimum of 0.8 s the first and the last, and -50 dB with 0.8 s only
// the first.
struct PausedFile
{
    static QString source()
    {
        return QStringLiteral("aevalsrc='if(between(t,0.2,1.1)+between(t,1.4,1.9),0,"
                              "if(between(t,2.2,3.2),0.008,0.5)*sin(2*PI*440*t))':s=44100:d=4");
    }
    static QList<std::pair<double, double>> silences(float thresholdDb, double minimum)
    {
        QList<std::pair<double, double>> found{{0.2, 1.1}};
        if (minimum <= 0.5)
            found.append({1.4, 1.9});
        if (thresholdDb > -42)
            found.append({2.2, 3.2});
        return found;
    }
};

// Silences found before a file is dropped in stay where their audio went, and the new file's
// are found with the same threshold and minimum, measuring only the new file.
TEST_F(MediaImportTest, DetectedSilencesStayAndTheNewFileGetsItsOwn)
{
    toneWithPause("a.mkv", 3.0, 1.0, 2.0, "2021-01-01T00:00:00Z");
    toneWithPause("b.mkv", 3.0, 0.5, 1.5, "2023-01-01T00:00:00Z");
    audio("mid.mkv", PausedFile::source(), "2022-01-01T00:00:00Z");
    desktop.openPanelAnswers.enqueue(QList<QUrl>{url("a.mkv"), url("b.mkv")});
    model->mediaLibrary().addFiles();
    ASSERT_TRUE(importsAreOver());
    EditDocument &document = model->editSession().document();
    document.setSnapCutsToAudioDips(false);
    document.setMinimumSilenceDuration(0.8);
    model->editSession().loudness().detectSilence();
    ASSERT_TRUE(test::waitUntil([&] { return !model->cuts().isDetectingSilence(); }));
    ASSERT_EQ(model->cuts().silenceRegions().size(), 2);
    const QList<SilenceRegion> before = model->cuts().silenceRegions();
    const qsizetype steps = document.cutsUndoManager().count();
    model->projectStore().setHasUnsavedChanges(false);

    test::LogCapture log;
    QMimeData data;
    data.setUrls({url("mid.mkv")});
    model->mediaLibrary().handleDrop(data);
    ASSERT_TRUE(importsAreOver());
    ASSERT_EQ(names(), QList<QString>({"a.mkv", "mid.mkv", "b.mkv"}));
    const double at = model->media().mediaFiles()[0].duration;
    const double length = model->media().mediaFiles()[1].duration;
    ASSERT_TRUE(test::waitUntil([&] { return model->cuts().silenceRegions().size() == 4; }));
    EXPECT_EQ(model->media().audioAmplitudeData().size(), 3);
    EXPECT_TRUE(log.contains("Audio amplitude analysis complete (1 files)"));

    const QList<SilenceRegion> &after = model->cuts().silenceRegions();
    EXPECT_EQ(after[0], before[0]);
    const auto expected = PausedFile::silences(-40, 0.8);
    ASSERT_EQ(expected.size(), 2);
    for (qsizetype i = 0; i < 2; ++i) {
        EXPECT_NEAR(after[1 + i].startTime, at + expected[i].first, 0.02) << i;
        EXPECT_NEAR(after[1 + i].endTime, at + expected[i].second, 0.02) << i;
    }
    EXPECT_DOUBLE_EQ(after[3].startTime, before[1].startTime + length);
    EXPECT_DOUBLE_EQ(after[3].endTime, before[1].endTime + length);
    // The edited length loses every silence, and the project holds them unsaved.
    double silent = 0;
    for (const SilenceRegion &silence : after)
        silent += silence.endTime - silence.startTime;
    EXPECT_TRUE(test::waitUntil([&] {
        return std::abs(model->media().editedDuration() -
                        (model->media().totalDuration() - silent)) < 0.001;
    }));
    EXPECT_TRUE(model->project().hasUnsavedChanges());
    // No step was recorded and none was lost.
    EXPECT_EQ(document.cutsUndoManager().count(), steps);
    EXPECT_TRUE(desktop.alerts.isEmpty());
}

// The house walk across an import: every step of a history with detected silences, setting
// changes, word cuts, a restore, a cut across the seam and a re-transcription, two of them
// undone, then a file sorted in between the two files. Undo back to the start and redo to the
// end visit every recorded state, moved on by the new file's length after it, and those that
// held detected silences also hold the new file's, found with their own settings.
TEST_F(MediaImportTest, UndoAndRedoWalkEveryStepAcrossAFileSortedIntoTheMiddle)
{
    toneWithPause("a.mkv", 3.0, 1.0, 2.0, "2021-01-01T00:00:00Z");
    toneWithPause("b.mkv", 3.0, 0.5, 1.5, "2023-01-01T00:00:00Z");
    audio("mid.mkv", PausedFile::source(), "2022-01-01T00:00:00Z");
    ASSERT_TRUE(test::importMedia(*model, url("a.mkv")));
    ASSERT_TRUE(test::importMedia(*model, url("b.mkv")));
    const QList<MediaFile> files = model->media().mediaFiles();
    const WordTimestamp first{QUuid::createUuid(), "one", 0.2, 0.8};
    const WordTimestamp second{QUuid::createUuid(), "two", 2.2, 2.8};
    const WordTimestamp third{QUuid::createUuid(), "three", 1.8, 2.6};
    const QHash<QUuid, QList<WordTimestamp>> words{{files[0].id, {first, second}},
                                                   {files[1].id, {third}}};
    EditDocument &document = model->editSession().document();
    document.setTranscriptions(words);
    for (auto it = words.cbegin(); it != words.cend(); ++it)
        document.detectGaps(it.key(), it.value());

    struct State
    {
        QList<RepetitionRegion> regions;
        QList<SilenceRegion> silences;
        QList<RestoredSpan> restored;
        float threshold = 0;
        double minimum = 0;
    };
    const auto now = [&] {
        return State{model->cuts().aiEditRegions(), model->cuts().silenceRegions(),
                     model->cuts().restoredSpans(), model->cuts().silenceThreshold(),
                     model->cuts().minimumSilenceDuration()};
    };
    QList<State> states;
    const auto step = [&](const std::function<void()> &edit) {
        states.append(now());
        edit();
        ASSERT_EQ(document.cutsUndoManager().count(), states.size());
    };
    const auto cutWord = [&](const QUuid &id, bool cut) {
        model->editSession().wordCuts().enqueue({{id, cut}});
        model->editSession().wordCuts().applyNow();
    };
    step([&] {
        model->editSession().loudness().detectSilence();
        ASSERT_TRUE(test::waitUntil([&] { return !model->cuts().isDetectingSilence(); }));
    });
    step([&] { document.setMinimumSilenceDuration(0.8); });
    step([&] { document.setSilenceThreshold(-50); });
    step([&] { cutWord(second.id, true); });
    step([&] { cutWord(third.id, true); });
    step([&] { cutWord(second.id, false); });
    step([&] {
        QList<RepetitionRegion> regions = model->cuts().aiEditRegions();
        regions.append({QUuid::createUuid(), 2.9, 3.2, "Intro", 0.8});
        document.replaceCutRegions("Intro", regions);
    });
    step([&] { document.landWords(words, EditDocument::WordLanding::MergeAndClearCuts); });
    states.append(now());
    ASSERT_EQ(states[1].silences.size(), 2);
    ASSERT_FALSE(states[6].restored.isEmpty());
    ASSERT_TRUE(states[8].regions.isEmpty());
    // Two steps undone: the re-transcription and the cut across the seam wait to be redone.
    document.undoCuts();
    document.undoCuts();
    const qsizetype current = 6;

    QMimeData data;
    data.setUrls({url("mid.mkv")});
    model->mediaLibrary().handleDrop(data);
    ASSERT_TRUE(importsAreOver());
    ASSERT_EQ(names(), QList<QString>({"a.mkv", "mid.mkv", "b.mkv"}));
    const double at = model->media().mediaFiles()[0].duration;
    const double length = model->media().mediaFiles()[1].duration;
    ASSERT_TRUE(test::waitUntil([&] { return model->media().audioAmplitudeData().size() == 3; }));
    ASSERT_TRUE(test::flushPostedEvents());
    ASSERT_EQ(document.cutsUndoManager().count(), states.size() - 1);
    ASSERT_EQ(document.cutsUndoManager().index(), current);

    // Where a span of the old timeline lies on the new one.
    const auto movedOn = [&](double start, double end) {
        QList<std::pair<double, double>> pieces;
        if (start >= at)
            pieces.append({start + length, end + length});
        else if (end > at)
            pieces.append({{start, at}, {at + length, end + length}});
        else
            pieces.append({start, end});
        return pieces;
    };
    const auto expectState = [&](qsizetype i, const char *how) {
        SCOPED_TRACE(testing::Message() << how << " state " << i);
        const State &old = states[i];
        const State seen = now();
        EXPECT_EQ(seen.threshold, old.threshold);
        EXPECT_EQ(seen.minimum, old.minimum);
        QList<std::tuple<double, double, QString>> regions;
        for (const RepetitionRegion &r : old.regions) {
            for (const auto &[start, end] : movedOn(r.startTime, r.endTime))
                regions.append({start, end, r.reason});
        }
        ASSERT_EQ(seen.regions.size(), regions.size());
        for (qsizetype k = 0; k < regions.size(); ++k) {
            EXPECT_DOUBLE_EQ(seen.regions[k].startTime, std::get<0>(regions[k])) << k;
            EXPECT_DOUBLE_EQ(seen.regions[k].endTime, std::get<1>(regions[k])) << k;
            EXPECT_EQ(seen.regions[k].reason, std::get<2>(regions[k])) << k;
        }
        QList<RestoredSpan> restored;
        for (const RestoredSpan &r : old.restored) {
            for (const auto &[start, end] : movedOn(r.startTime, r.endTime))
                restored.append({start, end});
        }
        EXPECT_EQ(seen.restored, restored);
        // Silences: those of the old files moved on, and the new file's where silences were
        // detected, found with the state's own settings.
        QList<std::pair<double, double>> silences;
        for (const SilenceRegion &r : old.silences)
            silences.append(movedOn(r.startTime, r.endTime));
        if (!old.silences.isEmpty()) {
            for (const auto &[start, end] : PausedFile::silences(old.threshold, old.minimum))
                silences.append({at + start, at + end});
        }
        std::sort(silences.begin(), silences.end());
        ASSERT_EQ(seen.silences.size(), silences.size());
        for (qsizetype k = 0; k < silences.size(); ++k) {
            const bool inNewFile = silences[k].first >= at && silences[k].second <= at + length;
            const double tolerance = inNewFile ? 0.02 : 1e-9;
            EXPECT_NEAR(seen.silences[k].startTime, silences[k].first, tolerance) << k;
            EXPECT_NEAR(seen.silences[k].endTime, silences[k].second, tolerance) << k;
        }
    };

    expectState(current, "after the import");
    for (qsizetype i = current - 1; i >= 0; --i) {
        ASSERT_TRUE(model->cuts().canUndoCuts());
        document.undoCuts();
        expectState(i, "undo to");
    }
    EXPECT_FALSE(model->cuts().canUndoCuts());
    for (qsizetype i = 1; i < states.size(); ++i) {
        ASSERT_TRUE(model->cuts().canRedoCuts());
        document.redoCuts();
        expectState(i, "redo to");
    }
    EXPECT_FALSE(model->cuts().canRedoCuts());
}

TEST_F(MediaImportTest, UnreadableFilesAreRejectedWithAnAlert)
{
    QFile junk(dir.filePath("notes.mp4"));
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
    junk.write("this is not a video");
    junk.close();
    // Readable by FFmpeg, but neither video nor audio.
    QFile subtitles(dir.filePath("words.srt"));
    ASSERT_TRUE(subtitles.open(QIODevice::WriteOnly));
    subtitles.write("1\n00:00:00,000 --> 00:00:01,000\nHello\n");
    subtitles.close();
    // A FIFO with no writer would block an open for ever.
    ASSERT_EQ(::mkfifo(QFile::encodeName(dir.filePath("pipe.mp4")).constData(), 0600), 0);

    const QList<QUrl> urls{url("notes.mp4"), url("missing.wav"), url("words.srt"),
                           QUrl("http://127.0.0.1:9/remote.mp4"), url("pipe.mp4")};
    for (const QUrl &u : urls)
        EXPECT_FALSE(test::importMedia(*model, u)) << u.toString().toStdString();

    EXPECT_TRUE(model->media().mediaFiles().isEmpty());
    EXPECT_EQ(model->media().totalDuration(), 0);
    EXPECT_FALSE(model->project().hasUnsavedChanges());
    ASSERT_EQ(desktop.alerts.size(), urls.size());
    const QStringList shownNames{"notes.mp4", "missing.wav", "words.srt", "remote.mp4", "pipe.mp4"};
    for (qsizetype i = 0; i < urls.size(); ++i) {
        EXPECT_TRUE(desktop.alerts[i].message.contains(shownNames[i]))
            << desktop.alerts[i].message.toStdString();
        EXPECT_TRUE(desktop.alerts[i].message.contains("not a readable video or audio file"));
    }
}

// A file cut short with its index intact, a length claim far short of the data, or channels in
// no speaker layout enter the timeline with the length their data holds, not the one their
// header claims; the log says which were cut.
TEST_F(MediaImportTest, DamagedFilesImportWithTheLengthTheirDataHolds)
{
    test::LogCapture log;
    const std::vector<test::DamagedMedia> made = test::makeDamagedMedia(dir.path());
    for (const test::DamagedMedia &c : made) {
        SCOPED_TRACE(c.name.toStdString());
        ASSERT_TRUE(test::importMedia(*model, QUrl::fromLocalFile(c.path)));
        const QList<MediaFile> files = model->media().mediaFiles();
        const auto found = std::find_if(files.begin(), files.end(), [&](const MediaFile &f) {
            return f.name == QFileInfo(c.path).fileName();
        });
        ASSERT_NE(found, files.end());
        const MediaFile &file = *found;
        if (c.shorter)
            EXPECT_LT(file.duration, c.seconds - 0.3);
        else
            EXPECT_NEAR(file.duration, c.seconds, 0.1);
        EXPECT_EQ(log.contains(QFileInfo(c.path).fileName() + " is cut short"), c.cut);
    }
    EXPECT_TRUE(desktop.alerts.isEmpty());
}

TEST_F(MediaImportTest, OpenPanelImportsTheChosenFilesAndAnalysesThem)
{
    tone("one.mkv", 1.0, "2021-01-01T00:00:00Z");
    QFile junk(dir.filePath("broken.m4a"));
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
    junk.write("garbage");
    junk.close();

    // Cancelled: nothing changes.
    model->mediaLibrary().addFiles();
    ASSERT_EQ(desktop.openPanels.size(), 1);
    const OpenPanelOptions &options = desktop.openPanels[0];
    EXPECT_EQ(options.title, "Import Media Files");
    EXPECT_EQ(options.message, "Select video or audio files to import");
    EXPECT_TRUE(options.allowsMultipleSelection);
    EXPECT_FALSE(options.canChooseDirectories);
    const QString filters = options.nameFilters.join(' ');
    for (const char *ext : {"mp4", "mov", "m4v", "mkv", "webm", "avi", "m4a", "mp3", "wav", "aac",
                            "flac", "ogg", "opus"})
        EXPECT_TRUE(filters.contains(QStringLiteral("*.%1").arg(ext))) << ext;
    EXPECT_TRUE(model->media().mediaFiles().isEmpty());
    EXPECT_FALSE(model->project().hasUnsavedChanges());

    desktop.openPanelAnswers.enqueue(QList<QUrl>{url("broken.m4a"), url("one.mkv")});
    model->mediaLibrary().addFiles();
    ASSERT_TRUE(importsAreOver());
    EXPECT_EQ(names(), QList<QString>({"one.mkv"}));
    EXPECT_EQ(desktop.alerts.size(), 1);
    EXPECT_TRUE(model->project().hasUnsavedChanges());
    ASSERT_TRUE(test::waitUntil([&] { return !model->media().audioAmplitudeData().isEmpty(); }));
    EXPECT_EQ(model->media().audioAmplitudeData()[0].fileId, model->media().mediaFiles()[0].id);
}

TEST_F(MediaImportTest, OpenPanelStartsInTheFolderOfTheLastImport)
{
    const QString videos = QStandardPaths::writableLocation(QStandardPaths::MoviesLocation);
    tone("one.flac", 1.0);
    model->mediaLibrary().addFiles();
    ASSERT_EQ(desktop.openPanels.size(), 1);
    EXPECT_EQ(desktop.openPanels[0].directory, videos);

    desktop.openPanelAnswers.enqueue(QList<QUrl>{url("one.flac")});
    model->mediaLibrary().addFiles();
    model->mediaLibrary().addFiles();
    ASSERT_EQ(desktop.openPanels.size(), 3);
    EXPECT_EQ(desktop.openPanels[2].directory, dir.path());

    // Remembered for the next start of the program, as long as the folder is there.
    auto next = makeModel();
    next->mediaLibrary().addFiles();
    EXPECT_EQ(desktop.openPanels.last().directory, dir.path());
    QTemporaryDir gone;
    temp.settings().setString("lastImportDirectory", gone.path() + "/gone");
    next->mediaLibrary().addFiles();
    EXPECT_EQ(desktop.openPanels.last().directory, videos);
}

TEST_F(MediaImportTest, DropsImportOnlyLocalVideoAndAudio)
{
    test::LogCapture log;
    test::makeVideo(dir.filePath("movie.mp4"), 1.0);
    tone("voice.flac", 1.0);
    QFile text(dir.filePath("readme.txt"));
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.write("hello");
    text.close();

    QMimeData data;
    data.setUrls({url("readme.txt"), url("movie.mp4"), QUrl("https://example.com/clip.mp4"),
                  QUrl::fromLocalFile(dir.path()), url("voice.flac")});
    model->mediaLibrary().handleDrop(data);
    ASSERT_TRUE(importsAreOver());

    EXPECT_EQ(names(), QList<QString>({"movie.mp4", "voice.flac"}));
    EXPECT_TRUE(desktop.alerts.isEmpty());

    // A drop of nothing importable changes nothing and starts no analysis.
    ASSERT_TRUE(test::waitUntil([&] { return model->media().audioAmplitudeData().size() == 2; }));
    log.clear();
    QMimeData none;
    none.setUrls({url("readme.txt"), QUrl("https://example.com/clip.mp4")});
    model->mediaLibrary().handleDrop(none);
    ASSERT_TRUE(importsAreOver());
    ASSERT_TRUE(test::flushPostedEvents());
    EXPECT_EQ(names(), QList<QString>({"movie.mp4", "voice.flac"}));
    EXPECT_FALSE(log.contains("Analyzing audio amplitude envelope"));
    EXPECT_EQ(model->media().audioAmplitudeData().size(), 2);
}

// A drop is the same import as the panel's: the lanes get their files' loudness, not the
// placeholder wave, whether the window was empty or already held files.
TEST_F(MediaImportTest, DroppedFilesGetTheirLoudness)
{
    tone("a.mkv", 2.0, "2020-01-01T00:00:00Z");
    tone("b.mkv", 1.0, "2021-01-01T00:00:00Z");
    toneWithPause("c.mkv", 2.0, 0.5, 1.5, "2022-01-01T00:00:00Z");
    tone("d.mkv", 1.0, "2023-01-01T00:00:00Z");
    struct Case
    {
        const char *name;
        QList<QUrl> imported;
    };
    for (const Case &c :
         {Case{"empty window", {}}, Case{"window with files", {url("a.mkv"), url("b.mkv")}}}) {
        SCOPED_TRACE(c.name);
        model = makeModel();
        if (!c.imported.isEmpty()) {
            desktop.openPanelAnswers.enqueue(c.imported);
            model->mediaLibrary().addFiles();
            ASSERT_TRUE(importsAreOver());
            ASSERT_TRUE(test::waitUntil(
                [&] { return model->media().audioAmplitudeData().size() == c.imported.size(); }));
        }
        QMimeData data;
        data.setUrls({url("c.mkv"), url("d.mkv")});
        model->mediaLibrary().handleDrop(data);
        ASSERT_TRUE(importsAreOver());
        const qsizetype files = c.imported.size() + 2;
        ASSERT_EQ(model->media().mediaFiles().size(), files);
        ASSERT_TRUE(
            test::waitUntil([&] { return model->media().audioAmplitudeData().size() == files; }));
        const QList<AmplitudeEnvelope> &envelopes = model->media().audioAmplitudeData();
        for (qsizetype i = 0; i < files; ++i) {
            const MediaFile &file = model->media().mediaFiles()[i];
            EXPECT_EQ(envelopes[i].fileId, file.id) << i;
            EXPECT_NEAR(envelopes[i].timeOffset, fileOffset(model->media().mediaFiles(), i), 0.02);
            // About 100 points a second, loud where the tone sounds and quiet in its pause.
            EXPECT_NEAR(static_cast<double>(envelopes[i].amplitudes.size()), file.duration * 100, 5)
                << i;
        }
        const AmplitudeEnvelope &paused = envelopes[files - 2];
        auto levelAt = [&](double seconds) {
            return paused.amplitudes[static_cast<qsizetype>(seconds * 100)].amplitude;
        };
        EXPECT_GT(levelAt(0.25), levelAt(1.0) + 0.1f);
        EXPECT_GT(levelAt(1.75), levelAt(1.0) + 0.1f);
    }
}

// The probe opens the file, which can take long on a slow or network disk: the call returns
// before anything is read, and the file joins the list on a later turn, in its place by date.
TEST_F(MediaImportTest, TheFileJoinsOnceProbedWithoutHoldingTheCaller)
{
    tone("early.mkv", 1.0, "2020-01-01T00:00:00Z");
    tone("late.mkv", 2.0, "2022-01-01T00:00:00Z");
    QFile junk(dir.filePath("notes.mp4"));
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
    junk.write("this is not a video");
    junk.close();
    ASSERT_TRUE(test::importMedia(*model, url("late.mkv")));
    model->projectStore().setHasUnsavedChanges(false);

    model->mediaLibrary().addMediaFile(url("early.mkv"));
    model->mediaLibrary().addMediaFile(url("notes.mp4"));
    EXPECT_TRUE(model->mediaLibrary().isImporting());
    EXPECT_EQ(names(), QList<QString>({"late.mkv"}));
    EXPECT_NEAR(model->media().totalDuration(), 2.0, 0.04);
    EXPECT_FALSE(model->project().hasUnsavedChanges());
    EXPECT_TRUE(desktop.alerts.isEmpty());

    ASSERT_TRUE(test::waitUntil([&] { return model->media().mediaFiles().size() == 2; }));
    EXPECT_EQ(names(), QList<QString>({"early.mkv", "late.mkv"}));
    EXPECT_NEAR(model->media().totalDuration(), 3.0, 0.04);
    EXPECT_TRUE(model->project().hasUnsavedChanges());
    ASSERT_TRUE(test::waitUntil([&] { return !desktop.alerts.isEmpty(); }));
    ASSERT_TRUE(importsAreOver());
    ASSERT_EQ(desktop.alerts.size(), 1);
    EXPECT_EQ(desktop.alerts[0].title, "Cannot Import File");
    EXPECT_EQ(desktop.alerts[0].message,
              QString::fromUtf8("\u201cnotes.mp4\u201d is not a readable video or audio file."));
    EXPECT_EQ(desktop.alerts[0].style, AlertStyle::Warning);
    EXPECT_EQ(desktop.alerts[0].buttons, QStringList({"OK"}));
    EXPECT_EQ(names(), QList<QString>({"early.mkv", "late.mkv"}));
}

// Views hear a drop once, with every file of it in place.
TEST_F(MediaImportTest, FilesDroppedTogetherJoinTheListTogether)
{
    tone("a.mkv", 1.0, "2021-01-01T00:00:00Z");
    tone("b.mkv", 1.0, "2020-01-01T00:00:00Z");
    tone("c.mkv", 1.0, "2022-01-01T00:00:00Z");
    QList<qsizetype> seen;
    QObject::connect(&model->media(), &StatePart::changed,
                     [&] { seen.append(model->media().mediaFiles().size()); });
    QMimeData data;
    data.setUrls({url("a.mkv"), url("b.mkv"), url("c.mkv")});
    model->mediaLibrary().handleDrop(data);
    ASSERT_TRUE(importsAreOver());
    EXPECT_EQ(names(), QList<QString>({"b.mkv", "a.mkv", "c.mkv"}));
    ASSERT_FALSE(seen.isEmpty());
    EXPECT_EQ(seen.first(), 3);
    EXPECT_FALSE(seen.contains(1) || seen.contains(2));
}

// An import still probing when its edit goes (cleared, or another project opened) belongs to
// that edit: its file must not land in the next one.
TEST_F(MediaImportTest, AnImportOverlappedByAnotherEditIsDropped)
{
    tone("kept.mkv", 1.0);
    tone("late.mkv", 1.0);
    ASSERT_TRUE(test::importMedia(*model, url("kept.mkv")));
    const QUrl project = url("kept.vellora");
    model->projectStore().saveProjectToURL(project, false);
    ASSERT_TRUE(test::waitForSaves(model->projectStore()));
    // Opening the project already open reads nothing, so the project opened is a copy.
    const QUrl other = url("other.vellora");
    ASSERT_TRUE(QFile::copy(project.toLocalFile(), other.toLocalFile()));

    struct Case
    {
        const char *name;
        std::function<void()> leave;
        QList<QString> after;
    };
    const std::vector<Case> cases{
        {"another project opened",
         [&] { model->projectStore().loadProjectFromURL(other); },
         {"kept.mkv"}},
        {"cleared", [&] { model->mediaLibrary().clearAllFiles(); }, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        model->mediaLibrary().addMediaFile(url("late.mkv"));
        c.leave();
        ASSERT_TRUE(importsAreOver());
        ASSERT_TRUE(test::waitUntil([&] { return !model->projectStore().isOpening(); }));
        EXPECT_EQ(names(), c.after);
        EXPECT_TRUE(desktop.alerts.isEmpty());
    }
    // Imports started afterwards join as ever.
    ASSERT_TRUE(test::importMedia(*model, url("late.mkv")));
    EXPECT_EQ(names(), QList<QString>({"late.mkv"}));
}

TEST_F(MediaImportTest, ClearingKeepsCutsAndWords)
{
    tone("a.mkv", 1.0);
    ASSERT_TRUE(test::importMedia(*model, url("a.mkv")));
    const QUuid fileId = model->media().mediaFiles()[0].id;
    model->editSession().document().setTranscriptions(
        {{fileId, {{QUuid::createUuid(), "hello", 0.1, 0.4}}}});
    model->editSession().document().setAiEditRegions(
        {{QUuid::createUuid(), 0.5, 0.7, "Manual cut", 1.0}});
    model->editSession().tables().calculateEditedDuration();
    model->editSession().document().snapshotCutsForUndo("Cut Word");
    model->projectStore().setHasUnsavedChanges(false);

    model->mediaLibrary().clearAllFiles();
    EXPECT_FALSE(model->cuts().canUndoCuts());
    EXPECT_EQ(model->editSession().document().cutsUndoManager().count(), 0);
    EXPECT_TRUE(model->media().mediaFiles().isEmpty());
    EXPECT_EQ(model->media().totalDuration(), 0);
    EXPECT_EQ(model->media().editedDuration(), 0);
    EXPECT_FALSE(model->media().waveform().has_value());
    EXPECT_EQ(model->cuts().aiEditRegions().size(), 1);
    EXPECT_EQ(model->transcripts().transcriptions().size(), 1);
    EXPECT_TRUE(model->project().hasUnsavedChanges());
}

// A file is listed as soon as it is probed, and its bytes are read behind it, each file's on its
// own: the small file of an import is recorded while the large one is still being read. Leaving
// the project, or the state object going with its window, ends that read at once.
TEST_F(MediaImportTest, AFileIsListedOnceProbedAndItsBytesAreReadBehindItUntilTheProjectIsLeft)
{
    tone("small.mkv", 1.0);
    ASSERT_FALSE(test::makeLargeAudio(dir.filePath("large.m4a"), qint64(2) << 30).isEmpty());
    const auto listed = [this](const QString &name) -> std::optional<MediaFile> {
        for (const MediaFile &file : model->media().mediaFiles()) {
            if (file.name == name)
                return file;
        }
        return std::nullopt;
    };
    const struct
    {
        const char *name;
        std::function<void()> leave;
    } cases[] = {
        {"a new project",
         [&] {
             model->projectStore().newProject();
             ASSERT_TRUE(test::waitUntil([&] { return model->media().mediaFiles().isEmpty(); }));
         }},
        {"the window closing", [&] { model.reset(); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        model = makeModel();
        const qint64 atStart = test::bytesReadByThisProcess();
        QMimeData data;
        data.setUrls({url("large.m4a"), url("small.mkv")});
        model->mediaLibrary().handleDrop(data);
        // A quarter of a gigabyte in, the large file is being read.
        ASSERT_TRUE(test::waitUntil(
            [&] { return test::bytesReadByThisProcess() - atStart > qint64(256) << 20; }));
        const std::optional<MediaFile> small = listed("small.mkv");
        const std::optional<MediaFile> large = listed("large.m4a");
        EXPECT_TRUE(small && small->recorded);
        EXPECT_TRUE(large && !large->recorded);

        const qint64 atStop = test::bytesReadByThisProcess();
        c.leave();
        // Whatever was still reading has returned.
        ASSERT_TRUE(test::waitUntil(
            [] { return QThreadPool::globalInstance()->activeThreadCount() == 0; }));
        EXPECT_LT(test::bytesReadByThisProcess() - atStop, 16 << 20);
    }
}

// A file written to after its probe and before its bytes are read whole is not recorded as the
// bytes it holds then, which are not the ones that were probed: it is named as changed, as a
// file changed later is.
TEST_F(MediaImportTest, AFileChangedBeforeItsBytesAreReadWholeIsNamedAsChanged)
{
    const QString large = test::makeLargeAudio(dir.filePath("large.m4a"), qint64(1) << 30);
    ASSERT_FALSE(large.isEmpty());
    const qint64 atStart = test::bytesReadByThisProcess();
    model->mediaLibrary().addMediaFile(url("large.m4a"));
    ASSERT_TRUE(test::waitUntil(
        [&] { return test::bytesReadByThisProcess() - atStart > qint64(128) << 20; }));
    {
        // Far past what has been read so far.
        QFile file(large);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.seek(file.size() - (qint64(64) << 20)));
        ASSERT_EQ(file.write(QByteArray(64, '\x55')), 64);
    }
    ASSERT_TRUE(importsAreOver());
    ASSERT_EQ(model->media().mediaFiles().size(), 1);
    const MediaRecheck checked = recheckMediaFiles(model->media().mediaFiles());
    ASSERT_EQ(checked.changed.size(), 1);
    EXPECT_EQ(describeChangedFiles(checked.changed),
              "\u201clarge.m4a\u201d changed since it was added");
}

} // namespace
} // namespace vellora
