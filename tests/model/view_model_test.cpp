/*
 * Tests for the view model: a fixture builds a model over temporary settings, a notification bus
 * and scripted desktop services, fills the media library with records that have no real file
 * behind them, and each test drives the edit session's document, transport, tables, loudness and
 * word-cut queue before reading the results back through the model's state parts. Announcements
 * counts each part's changed signal, so a test can check which parts a change reached and how
 * often. The checks cover announcement order, settings defaults, cut-cache versions, probed media
 * facts, the debounced edited duration, undo and redo, and the lookup of words, seeks and scrubs
 * by timeline time.
 */
#include "model/edit_session.h"
#include "model/media_facts.h"
#include "model/media_library.h"
#include "platform/notification_bus.h"
#include "project/project_store.h"
#include "state/vellora_view_model.h"
#include "support/log_capture.h"
#include "support/media_factory.h"
#include "support/media_import_wait.h"
#include "support/scripted_desktop_services.h"
#include "support/test_util.h"
#include "transcription/transcription_service.h"

#include <QFile>
#include <QSettings>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace vellora {
namespace {

using namespace std::chrono_literals;

// Only the edited-duration debounce is shortened, to 30 ms, so tests that wait for the debounced
// value finish quickly; every other timing keeps its default.
VelloraViewModel::Timings fastTimings()
{
    VelloraViewModel::Timings t;
    t.editedDurationDebounce = 30ms;
    return t;
}

// Members are initialised in declaration order, so temp, bus and desktop must stay above model,
// whose initialiser passes them to the constructor; the model is also destroyed first, before the
// objects it was given.
class ViewModelTest : public ::testing::Test
{
protected:
    test::TempSettings temp;
    NotificationBus bus;
    test::ScriptedDesktopServices desktop;
    std::unique_ptr<VelloraViewModel> model = makeModel();

    // Each call builds a fresh model over the same settings, bus and desktop services.
    std::unique_ptr<VelloraViewModel> makeModel()
    {
        return std::make_unique<VelloraViewModel>(temp.settings(), bus, desktop, fastTimings());
    }

    // Media files of the given durations, without real files behind them.
    QList<MediaFile> files(std::initializer_list<double> durations)
    {
        // Each record gets a new id, the same missing local path and name, the given duration,
        // false and empty facts; the library lays them end to end in list order, so files({5, 7,
        // 9}) puts the third file at 12 s.
        QList<MediaFile> list;
        double total = 0;
        for (double d : durations) {
            list.append({QUuid::createUuid(),
                         QUrl::fromLocalFile("/nonexistent.wav"),
                         "f.wav",
                         d,
                         false,
                         {}});
            total += d;
        }
        // Replaces the whole library, so a second call drops the files of the first.
        model->mediaLibrary().setMediaFiles(list);
        // Returned so tests can key transcriptions and envelopes by the files' ids.
        return list;
    }

    // Every call makes a new id, so two regions built with the same times are still distinct
    // records.
    static RepetitionRegion region(double start, double end, const QString &reason = "Manual cut")
    {
        return {QUuid::createUuid(), start, end, reason, 1.0};
    }
};

// Counts the announcements of every part.
struct Announcements
{
    // Starts every part's count at zero and bumps it from a lambda tied to context, so the
    // connections end when this object is destroyed.
    explicit Announcements(VelloraViewModel &model)
    {
        // All seven parts are listed; a part left out here would never show up in take().
        const QList<std::pair<const char *, StatePart *>> parts{
            {"media", &model.media()},
            {"transcripts", &model.transcripts()},
            {"cuts", &model.cuts()},
            {"playback", &model.playback()},
            {"transcription", &model.transcription()},
            {"project", &model.project()},
            {"cloud", &model.cloud()}};
        for (const auto &[name, part] : parts) {
            const QString key = QString::fromLatin1(name);
            counts.insert(key, 0);
            // The key is captured by value, since the loop's local string is gone by the time the
            // signal fires.
            QObject::connect(part, &StatePart::changed, &context, [this, key] { ++counts[key]; });
        }
    }
    // The parts announced since the last call, with their counts.
    QMap<QString, int> take()
    {
        // Returns only the parts with a nonzero count and zeroes them as it goes, so consecutive
        // calls report separate intervals and an empty map means nothing was announced in between.
        QMap<QString, int> seen;
        for (auto it = counts.begin(); it != counts.end(); ++it) {
            if (it.value() > 0)
                seen.insert(it.key(), std::exchange(it.value(), 0));
        }
        return seen;
    }
    // Declared before context, so context is destroyed first and its connections are cut before
    // the map they write to goes away.
    QMap<QString, int> counts;
    QObject context;
};

TEST_F(ViewModelTest, AnnouncesEachPartAfterStoringItsValues)
{
    // A 10 s file gives the edited duration a total to follow, which is why the media part is
    // announced below.
    files({10});
    Announcements seen(*model);

    // A view reads the new value while handling the announcement; an equal assignment
    // announces nothing.
    QList<double> read;
    // Records the value at the moment of the announcement, proving the part stores its value
    // before emitting.
    QObject::connect(&model->cuts(), &StatePart::changed, model.get(),
                     [&] { read.append(model->cuts().removeBlipsDuration()); });
    // The second, equal assignment must produce neither a second read nor a second announcement.
    model->editSession().document().setRemoveBlipsDuration(0.2);
    model->editSession().document().setRemoveBlipsDuration(0.2);
    EXPECT_EQ(read, QList<double>({0.2}));
    // The edited duration follows the first assignment (the media part hears of it), the
    // project kept the setting and is now unsaved, and the equal one moves nothing.
    EXPECT_EQ(seen.take(), (QMap<QString, int>{{"cuts", 1}, {"media", 1}, {"project", 1}}));
    // Equal lists and settings of every part wake no view either.
    model->mediaLibrary().setMediaFiles(model->media().mediaFiles());
    // Each setter receives the value it already holds, taken straight from the part it feeds.
    model->editSession().document().setTranscriptions(model->transcripts().transcriptions());
    model->editSession().document().setSelectedWords(model->transcripts().selectedWords());
    model->editSession().document().setAiEditRegions(model->cuts().aiEditRegions());
    model->editSession().transport().setHighlightLeadSeconds(
        model->playback().highlightLeadSeconds());
    model->projectStore().setHasUnsavedChanges(model->project().hasUnsavedChanges());
    EXPECT_TRUE(seen.take().isEmpty());

    // A playhead tick reaches playback alone, and an equal one reaches nothing.
    model->editSession().transport().setPlayheadPosition(1.5);
    EXPECT_EQ(seen.take(), (QMap<QString, int>{{"playback", 1}}));
    model->editSession().transport().setPlayheadPosition(1.5);
    EXPECT_TRUE(seen.take().isEmpty());
    model->editSession().transport().seekToTime(4);
    EXPECT_EQ(seen.take(), (QMap<QString, int>{{"playback", 1}}));
}

// Enqueues many single-word cuts and checks that they reach the views and the undo history as one
// change.
TEST_F(ViewModelTest, ABurstOfWordCutsAnnouncesTheCutsOnce)
{
    const QList<MediaFile> media = files({30});
    QList<WordTimestamp> words;
    QHash<QUuid, bool> cuts;
    // Word i spans i*0.7 to i*0.7+0.5 s, so word 39 ends at 27.8 s inside the 30 s file; every
    // third word (i = 0, 3, …, 39) is cut, 14 in all.
    for (int i = 0; i < 40; ++i) {
        words.append({QUuid::createUuid(), "w", i * 0.7, i * 0.7 + 0.5});
        if (i % 3 == 0)
            cuts.insert(words.last().id, true);
    }
    model->editSession().document().setTranscriptions({{media[0].id, words}});
    // Gaps are detected from the same words before any cut is queued.
    model->editSession().document().detectGaps(media[0].id, words);

    Announcements seen(*model);
    // Each cut is queued in its own request, so the test sees a burst rather than one batch.
    for (auto it = cuts.cbegin(); it != cuts.cend(); ++it)
        model->editSession().wordCuts().enqueue({{it.key(), it.value()}});
    // The first request makes Undo available (it takes the waiting cuts back); the others
    // change nothing that is shown.
    EXPECT_EQ(seen.take(), (QMap<QString, int>{{"cuts", 1}}));
    EXPECT_TRUE(model->cuts().canUndoCuts());
    // Applies the queued cuts without waiting for the queue's timer.
    model->editSession().wordCuts().applyNow();
    ASSERT_FALSE(model->cuts().aiEditRegions().isEmpty());
    const QMap<QString, int> announced = seen.take();
    EXPECT_EQ(announced.value("cuts"), 1);
    EXPECT_FALSE(announced.contains("playback"));

    // Undoing the burst is one step and one announcement of the cuts.
    model->editSession().document().undoCuts();
    EXPECT_TRUE(model->cuts().aiEditRegions().isEmpty());
    EXPECT_EQ(seen.take().value("cuts"), 1);
}

TEST_F(ViewModelTest, DefaultsComeFromStoredSettingsWithoutWritingThem)
{
    EXPECT_EQ(model->playback().highlightLeadSeconds(), 0);
    EXPECT_TRUE(model->cuts().snapCutsToAudioDips());
    EXPECT_EQ(model->cuts().cutRegionCacheVersion(), 0u);
    // Syncing and then reading the raw file shows that reading defaults wrote no key.
    temp.settings().sync();
    EXPECT_TRUE(QSettings(temp.path(), QSettings::IniFormat).allKeys().isEmpty());

    struct Stored
    {
        QString lead;
        QString snap;
        double expectedLead;
        bool expectedSnap;
    };
    // The first case stores readable values that override the defaults; the second stores text
    // that parses as neither number nor boolean, and the defaults 0 and true are kept.
    for (const Stored &s : {Stored{"0.15", "false", 0.15, false}, Stored{"soon", "no", 0, true}}) {
        {
            QSettings raw(temp.path(), QSettings::IniFormat);
            raw.setValue(settings_key::kHighlightLead, s.lead);
            raw.setValue(settings_key::kSnapCuts, s.snap);
        }
        test::TempSettings unused;
        // Reads the file the raw writer just changed, so the fresh model sees those stored values.
        Settings reread(temp.path());
        VelloraViewModel fresh(reread, bus, desktop, fastTimings());
        EXPECT_DOUBLE_EQ(fresh.playback().highlightLeadSeconds(), s.expectedLead);
        EXPECT_EQ(fresh.cuts().snapCutsToAudioDips(), s.expectedSnap);
    }
}

TEST_F(ViewModelTest, ObserversOfSettingsAndTranscriptionStage)
{
    // Setters write straight through to the stored settings, as the reads below confirm.
    model->editSession().transport().setHighlightLeadSeconds(0.2);
    model->editSession().document().setSnapCutsToAudioDips(false);
    EXPECT_EQ(temp.settings().doubleValue(settings_key::kHighlightLead), 0.2);
    EXPECT_EQ(temp.settings().boolValue(settings_key::kSnapCuts), false);

    struct StageCase
    {
        TranscriptionStage before;
        bool confirmed;
        TranscriptionStage after;
    };
    // The stage is the operations' own: confirming moves it on from idle only.
    for (const StageCase &c :
         {StageCase{TranscriptionStage::Idle, false, TranscriptionStage::Idle},
          StageCase{TranscriptionStage::Idle, true, TranscriptionStage::ExtractingAudio},
          StageCase{TranscriptionStage::ExtractingAudio, true,
                    TranscriptionStage::ExtractingAudio}}) {
        // Each case starts from the stage the previous one left, so the order of the cases
        // matters.
        ASSERT_EQ(model->transcription().transcriptionStage(), c.before);
        if (c.confirmed)
            model->transcriptionService().confirmTranscription();
        else
            model->transcriptionService().setTranscriptionConfirmed(false);
        EXPECT_EQ(model->transcription().transcriptionStage(), c.after);
    }

    // Before any loudness analysis the silence settings change only themselves.
    const quint64 version = model->cuts().cutRegionCacheVersion();
    model->editSession().document().setSilenceThreshold(-30);
    model->editSession().document().setMinimumSilenceDuration(0.8);
    EXPECT_EQ(model->cuts().cutRegionCacheVersion(), version);
    EXPECT_TRUE(model->cuts().silenceRegions().isEmpty());
}

TEST_F(ViewModelTest, CutInputsInvalidateTheCache)
{
    files({10});
    // Each of the eight calls below bumps the version by one, including the equal list assignment
    // and the empty silence list.
    const quint64 start = model->cuts().cutRegionCacheVersion();
    model->editSession().document().setAiEditRegions(
        model->cuts().aiEditRegions()); // equal lists count
    model->editSession().document().setSilenceRegions({});
    model->editSession().document().setRemoveBlipsDuration(0.1);
    model->editSession().document().setMinKeepDuration(0.1);
    model->editSession().document().setCutBufferFramesBefore(1);
    model->editSession().document().setCutBufferFramesAfter(1);
    model->editSession().document().setSnapCutsToAudioDips(false);
    model->editSession().loudness().setAudioAmplitudeData({});
    EXPECT_EQ(model->cuts().cutRegionCacheVersion(), start + 8);

    // Only the cut inputs move it.
    model->editSession().transport().setPlayheadPosition(3);
    model->editSession().document().setTranscriptions({});
    EXPECT_EQ(model->cuts().cutRegionCacheVersion(), start + 8);
}

TEST_F(ViewModelTest, CacheAnswersPerFlagUntilAnInputChanges)
{
    files({10});
    model->editSession().document().setCutBufferFramesBefore(
        3); // 0.1 s at the default 30 frames per second
    // With the 0.1 s buffer the cut 2–3 starts at 1.9 s when buffered and stays at 2.0 s when not.
    const RepetitionRegion a = region(2, 3);
    model->editSession().document().setAiEditRegions({a});

    test::LogCapture log;
    const auto buffered = model->editSession().tables().getEffectiveCutRegions(true);
    ASSERT_EQ(buffered.size(), 1);
    EXPECT_NEAR(buffered[0].startTime, 1.9, 1e-9);
    // A computation writes exactly one summary line to the app log; a cache hit writes none.
    EXPECT_EQ(log.texts("com.vellora.app.app"),
              QStringList({"getEffectiveCutRegions: original=1, afterBlips=1 (removed 0), "
                           "afterMerge=1 (0 merges), final=1 (autoAdded 0)"}));

    const auto unbuffered = model->editSession().tables().getEffectiveCutRegions(false);
    EXPECT_EQ(unbuffered[0].startTime, 2.0);
    // The infos of the two computations are kept apart.
    EXPECT_EQ(model->editSession().tables().effectiveCuts(false)->infos.value(a.id).startTime, 2.0);
    EXPECT_NEAR(model->editSession().tables().effectiveCuts(true)->infos.value(a.id).startTime, 1.9,
                1e-9);

    // Hits: no log line, the infos keep describing the latest computation.
    log.clear();
    EXPECT_EQ(model->editSession().tables().getEffectiveCutRegions(true), buffered);
    EXPECT_EQ(model->editSession().tables().getEffectiveCutRegions(false), unbuffered);
    EXPECT_TRUE(log.texts("com.vellora.app.app").isEmpty());
    EXPECT_EQ(model->editSession().tables().effectiveCuts(false)->infos.value(a.id).startTime, 2.0);
    EXPECT_NEAR(model->editSession().tables().effectiveCuts(true)->infos.value(a.id).startTime, 1.9,
                1e-9);

    // An equal assignment still invalidates.
    model->editSession().document().setAiEditRegions({a});
    model->editSession().tables().getEffectiveCutRegions(true);
    EXPECT_EQ(log.texts("com.vellora.app.app").size(), 1);
    EXPECT_NEAR(model->editSession().tables().effectiveCuts(true)->infos.value(a.id).startTime, 1.9,
                1e-9);
}

TEST_F(ViewModelTest, MediaFactsAreProbedOnceWhenAFileEntersTheProject)
{
    QTemporaryDir dir;
    // A 1 s tone and a 1 s video at 25 frames per second; the video is imported last.
    const QString audio = test::makeTone(dir.filePath("a.m4a"), 1);
    const QString video = test::makeVideo(dir.filePath("v.mp4"), 1, "25");
    ASSERT_FALSE(video.isEmpty());
    test::LogCapture log;
    ASSERT_TRUE(test::importMedia(*model, QUrl::fromLocalFile(audio)));
    ASSERT_TRUE(test::importMedia(*model, QUrl::fromLocalFile(video)));
    const MediaFile imported = model->media().mediaFiles().constLast();
    ASSERT_TRUE(imported.facts.has_value());
    EXPECT_DOUBLE_EQ(imported.facts->frameRate, 25);

    // Reading the rate, the buffered cuts and their edges opens no file: the facts travel with
    // the records, so a file gone from the disk still reads the same.
    ASSERT_TRUE(QFile::remove(video));
    // Five frames at the imported 25 frames per second.
    model->editSession().document().setCutBufferFramesBefore(5);
    model->editSession().document().setAiEditRegions({region(0.2, 0.6)});
    EXPECT_EQ(model->editSession().tables().getEffectiveCutRegions(true).size(), 1);
    // The project rate comes from the video's stored facts, not from the file that was just
    // deleted.
    EXPECT_DOUBLE_EQ(model->editSession().tables().projectFrameRate(), 25);
    EXPECT_FALSE(log.contains("Probing media facts"));

    // Probed again (as a project load does), a file that is gone has no facts.
    EXPECT_FALSE(probeMediaFacts(QUrl::fromLocalFile(video)).has_value());
    // An audio-only file probes with a frame rate of 0.
    EXPECT_DOUBLE_EQ(probeMediaFacts(QUrl::fromLocalFile(audio))->frameRate, 0);

    // Only an audio record with empty facts remains, and the project rate falls back to 30, the
    // rate the buffer examples above assume.
    model->mediaLibrary().setMediaFiles(
        {{QUuid::createUuid(), QUrl::fromLocalFile(audio), "a.m4a", 1, false, {}}});
    EXPECT_DOUBLE_EQ(model->editSession().tables().projectFrameRate(), 30);
}

TEST_F(ViewModelTest, EditedDurationNowAndDebounced)
{
    files({10});
    // Cuts of 1.5 s and 2.25 s remove 3.75 s of the 10 s file, leaving 6.25 s.
    model->editSession().document().setAiEditRegions({region(1, 2.5), region(5, 7.25)});

    test::LogCapture log;
    model->editSession().tables().calculateEditedDuration();
    EXPECT_DOUBLE_EQ(model->media().editedDuration(), 6.25);
    EXPECT_TRUE(log.texts("com.vellora.app.app")
                    .contains("Duration calculation: Total=10.000000s, Cuts=3.750000s, "
                              "Edited=6.250000s"));

    // A burst of requests assigns once, after the delay.
    model->editSession().document().setAiEditRegions({region(0, 4)});
    int assignments = 0;
    double lastSeen = -1;
    // Counts only the changes that actually move the value, so an assignment of an equal value is
    // not counted.
    QObject::connect(&model->media(), &StatePart::changed, model.get(), [&] {
        if (model->media().editedDuration() != lastSeen) {
            lastSeen = model->media().editedDuration();
            ++assignments;
        }
    });
    lastSeen = model->media().editedDuration();
    // No event is processed between the requests, so the timer cannot fire in between.
    model->editSession().tables().recalcEditedDurationSoon();
    model->editSession().tables().recalcEditedDurationSoon();
    model->editSession().tables().recalcEditedDurationSoon();
    // Right after the requests the old value is still shown; the debounce has not fired.
    EXPECT_DOUBLE_EQ(model->media().editedDuration(), 6.25);
    ASSERT_TRUE(test::waitUntil([&] { return model->media().editedDuration() == 6.0; }));
    // Waits past any further timer so a second assignment would be seen and counted.
    ASSERT_TRUE(test::waitPastTimers(30ms));
    EXPECT_EQ(assignments, 1);

    // More removed than there is gives 0, never a negative length.
    files({3});
    model->editSession().tables().calculateEditedDuration();
    EXPECT_EQ(model->media().editedDuration(), 0);
}

TEST_F(ViewModelTest, CutSettingsUpdateTheEditedDuration)
{
    files({10});
    // Unbuffered, the cut 4–5 leaves 9 of 10 s.
    model->editSession().document().setAiEditRegions({region(4, 5)});
    model->editSession().tables().calculateEditedDuration();
    // A one-second buffer before the cut makes it 3–5, leaving 8 s, and this setter recalculates
    // at once.
    model->editSession().document().setCutBufferFramesBefore(
        30);                                              // one second at 30 frames per second
    EXPECT_DOUBLE_EQ(model->media().editedDuration(), 8); // before the setter returned

    // One envelope for the file, starting at 0 with no samples.
    model->editSession().loudness().setAudioAmplitudeData(
        {AmplitudeEnvelope{model->media().mediaFiles()[0].id, 0, {}}});
    // Snap off, a longer cut 4–6, snap back on: these changes only request the debounced
    // recalculation.
    model->editSession().document().setSnapCutsToAudioDips(false);
    model->editSession().document().setAiEditRegions({region(4, 6)});
    model->editSession().document().setSnapCutsToAudioDips(true);
    EXPECT_DOUBLE_EQ(model->media().editedDuration(), 8); // only after the debounce
    // With the buffer the cut runs 3–6, so 10 − 3 = 7 s once the debounce fires.
    EXPECT_TRUE(test::waitUntil([&] { return model->media().editedDuration() == 7; }));
}

TEST_F(ViewModelTest, DurationTexts)
{
    struct TextCase
    {
        double seconds;
        const char *text;
    };
    // Fractions are dropped (59.9 reads 0:59), minutes are not folded into hours (3725 = 62·60 + 5
    // reads 62:05), and NaN, infinity and 1e300 all read 0:00.
    for (const TextCase &c : {TextCase{0, "0:00"}, TextCase{59.9, "0:59"}, TextCase{60, "1:00"},
                              TextCase{3725, "62:05"}, TextCase{std::nan(""), "0:00"},
                              TextCase{INFINITY, "0:00"}, TextCase{1e300, "0:00"}}) {
        EXPECT_EQ(durationText(c.seconds), c.text) << c.seconds;
    }
    // Total 125 s reads 2:05; cutting 10–70 removes 60 s, leaving 65 s, which reads 1:05.
    files({100, 25});
    model->editSession().document().setAiEditRegions({region(10, 70)});
    model->editSession().tables().calculateEditedDuration();
    EXPECT_EQ(model->media().totalDurationString(), "2:05");
    EXPECT_EQ(model->media().editedDurationString(), "1:05");
}

TEST_F(ViewModelTest, UndoAndRedoWalkEveryStep)
{
    files({20});
    QSignalSpy cutsChanged(&bus, &NotificationBus::transcriptCutsChanged);

    struct State
    {
        QList<RepetitionRegion> regions;
        QList<SilenceRegion> silences;
    };
    // states[0] is the starting state; states[i] is the state after step i.
    QList<State> states{{model->cuts().aiEditRegions(), model->cuts().silenceRegions()}};
    const QStringList names{"Cut Word", "Edit Cuts", "Gap Cut"};
    for (int step = 0; step < names.size(); ++step) {
        // The snapshot, named by the step, is taken before the change so that undo returns to the
        // state before it.
        model->editSession().document().snapshotCutsForUndo(names[step]);
        QList<RepetitionRegion> regions = model->cuts().aiEditRegions();
        regions.append(region(step * 2, step * 2 + 1));
        model->editSession().document().setAiEditRegions(regions);
        model->editSession().document().setSilenceRegions(
            {SilenceRegion{QUuid::createUuid(), 10.0 + step, 11.0 + step}});
        states.append({model->cuts().aiEditRegions(), model->cuts().silenceRegions()});
        EXPECT_EQ(model->editSession().document().cutsUndoManager().undoText(), names[step]);
    }
    EXPECT_TRUE(model->cuts().canUndoCuts());
    EXPECT_FALSE(model->cuts().canRedoCuts());

    // Saved here: each undo then leaves the project unsaved.
    model->editSession().document().markSaved();
    for (int i = names.size() - 1; i >= 0; --i) {
        model->editSession().document().cutsUndoManager().undo();
        EXPECT_EQ(model->cuts().aiEditRegions(), states[i].regions) << "undo to " << i;
        EXPECT_EQ(model->cuts().silenceRegions(), states[i].silences) << "undo to " << i;
        EXPECT_EQ(model->editSession().document().cutsUndoManager().redoText(), names[i]);
    }
    EXPECT_TRUE(model->project().hasUnsavedChanges());
    EXPECT_FALSE(model->cuts().canUndoCuts());
    EXPECT_TRUE(model->cuts().canRedoCuts());

    for (int i = 1; i <= names.size(); ++i) {
        model->editSession().document().cutsUndoManager().redo();
        EXPECT_EQ(model->cuts().aiEditRegions(), states[i].regions) << "redo to " << i;
        EXPECT_EQ(model->cuts().silenceRegions(), states[i].silences) << "redo to " << i;
    }
    // One announcement per undo and per redo: three of each gives six.
    EXPECT_EQ(cutsChanged.count(), 2 * names.size());
    // Each announcement carries an empty optional rather than a list of word ids.
    for (const QList<QVariant> &args : cutsChanged)
        EXPECT_FALSE(args.at(0).value<std::optional<QList<QUuid>>>().has_value());

    // Two undos, one redo, then a new step: redo history is gone.
    model->editSession().document().cutsUndoManager().undo();
    model->editSession().document().cutsUndoManager().undo();
    model->editSession().document().cutsUndoManager().redo();
    EXPECT_EQ(model->cuts().aiEditRegions(), states[2].regions);
    model->editSession().document().snapshotCutsForUndo("Cut Word");
    EXPECT_FALSE(model->cuts().canRedoCuts());
}

TEST_F(ViewModelTest, StepsInOneMacroUndoAsOne)
{
    files({20});
    const QList<RepetitionRegion> before{region(1, 2)};
    model->editSession().document().setAiEditRegions(before);
    // Three snapshots made inside one macro are recorded as a single undo entry.
    model->editSession().document().cutsUndoManager().beginMacro("Cut Word");
    for (int i = 0; i < 3; ++i) {
        model->editSession().document().snapshotCutsForUndo("Cut Word");
        QList<RepetitionRegion> regions = model->cuts().aiEditRegions();
        regions.append(region(5 + i, 5.5 + i));
        model->editSession().document().setAiEditRegions(regions);
    }
    model->editSession().document().cutsUndoManager().endMacro();
    const QList<RepetitionRegion> after = model->cuts().aiEditRegions();
    EXPECT_TRUE(model->cuts().canUndoCuts());

    model->editSession().document().cutsUndoManager().undo();
    EXPECT_EQ(model->cuts().aiEditRegions(), before);
    // After one undo nothing is left to undo, so the macro was the only entry.
    EXPECT_FALSE(model->cuts().canUndoCuts());
    model->editSession().document().cutsUndoManager().redo();
    EXPECT_EQ(model->cuts().aiEditRegions(), after);
}

TEST_F(ViewModelTest, DestroyingTheModelAnnouncesNothing)
{
    // The undo history is emptied on the way out; a view hearing of it would read an object
    // whose members are already gone.
    model->editSession().document().snapshotCutsForUndo("Cut Word");
    model->editSession().document().setAiEditRegions({region(1, 2)});
    model->editSession().document().snapshotCutsForUndo("Cut Word");
    model->editSession().document().cutsUndoManager().undo();
    Announcements seen(*model);
    // Destroys the model while the counters are still connected to its parts.
    model.reset();
    EXPECT_TRUE(seen.take().isEmpty());
}

TEST_F(ViewModelTest, ClearingCutsKeepsSilencesAndIsOneStep)
{
    files({20});
    const QList<SilenceRegion> silences{{QUuid::createUuid(), 8, 9}};
    model->editSession().document().setSilenceRegions(silences);
    // The snapshot precedes the cuts, so undo past the clear goes back to no cuts.
    model->editSession().document().snapshotCutsForUndo("Cut Word");
    const QList<RepetitionRegion> cuts{region(1, 2)};
    model->editSession().document().setAiEditRegions(cuts);

    test::LogCapture log;
    // Clearing empties only the cut regions and records its own "Clear Cuts" step.
    model->editSession().document().clearAIEdits();
    EXPECT_TRUE(model->cuts().aiEditRegions().isEmpty());
    EXPECT_EQ(model->cuts().silenceRegions(), silences);
    EXPECT_TRUE(model->project().hasUnsavedChanges());
    EXPECT_EQ(log.texts("com.vellora.app.ai"),
              QStringList({"Clearing all AI edits",
                           "AI edits cleared. Transcript is now in fresh state."}));
    // The kept 8–9 silence is still turned into one effective cut.
    EXPECT_EQ(model->editSession().tables().getEffectiveCutRegions(true).size(),
              1); // the silence still cuts

    EXPECT_EQ(model->editSession().document().cutsUndoManager().undoText(), "Clear Cuts");

    // Undo brings the cuts back, and then goes on to the step before.
    model->editSession().document().cutsUndoManager().undo();
    EXPECT_EQ(model->cuts().aiEditRegions(), cuts);
    model->editSession().document().cutsUndoManager().undo();
    EXPECT_TRUE(model->cuts().aiEditRegions().isEmpty());
    model->editSession().document().cutsUndoManager().redo();
    model->editSession().document().cutsUndoManager().redo();
    EXPECT_TRUE(model->cuts().aiEditRegions().isEmpty());
}

TEST_F(ViewModelTest, WordUnderTheTime)
{
    // The words sit in the second file, which starts at 10 s, so they span 11.0–11.5 and 12.0–12.5
    // on the timeline.
    const auto media = files({10, 10});
    const WordTimestamp first{QUuid::createUuid(), "one", 1.0, 1.5};
    const WordTimestamp second{QUuid::createUuid(), "two", 2.0, 2.5};
    model->editSession().document().setTranscriptions({{media[1].id, {first, second}}});

    struct WordCase
    {
        double time;
        QUuid expected;
    };
    // Midpoints are 11.25 and 12.25; 11.75 lies exactly between them and picks the earlier word,
    // 11.8 picks the later one, and times before the first word or after the last map to the
    // nearest word.
    for (const WordCase &c :
         {WordCase{11.2, first.id}, WordCase{11.5, first.id}, WordCase{11.8, second.id},
          WordCase{11.75, first.id}, WordCase{20.0, second.id}, WordCase{0.0, first.id}}) {
        EXPECT_EQ(model->editSession().transport().wordId(c.time), c.expected) << c.time;
    }
    // With no transcriptions no word is found.
    model->editSession().document().setTranscriptions({});
    EXPECT_EQ(model->editSession().transport().wordId(11.2), std::nullopt);
}

TEST_F(ViewModelTest, ATimeExactlyBetweenTwoWordsFindsTheEarlier)
{
    // Midway between the words' timeline midpoints (101.695 and 102.52) behind a 100 s file.
    // Midpoints taken from file-relative times and shifted afterwards make the later word nearer.
    const auto media = files({100, 10});
    const WordTimestamp first{QUuid::createUuid(), "one", 1.45, 1.94};
    const WordTimestamp second{QUuid::createUuid(), "two", 2.26, 2.78};
    model->editSession().document().setTranscriptions({{media[1].id, {first, second}}});
    // 102.1075 is the mean of 101.695 and 102.52, the exact tie, so the earlier word must be
    // returned.
    EXPECT_EQ(model->editSession().transport().wordId(102.1075), first.id);
}

TEST_F(ViewModelTest, SeekAndScrubClampAndNameTheWord)
{
    // Two 60 s files give a 120 s timeline, the range seeks are clamped to.
    const auto media = files({60, 60});
    const WordTimestamp word{QUuid::createUuid(), "far", 30, 31};
    QSignalSpy seeks(&bus, &NotificationBus::seekToTime);
    QSignalSpy scrubs(&bus, &NotificationBus::scrubToTime);

    test::LogCapture log;
    // Before any transcription a seek still clamps the playhead but leaves the current word unset.
    model->editSession().transport().seekToTime(-3);
    EXPECT_EQ(model->playback().playheadPosition(), 0);
    EXPECT_EQ(model->playback().currentWordId(), std::nullopt); // no words: unchanged
    model->editSession().document().setTranscriptions({{media[0].id, {word}}});
    // Past the end, the seek is clamped to 120 and the only word becomes the current one.
    model->editSession().transport().seekToTime(500);
    EXPECT_EQ(model->playback().playheadPosition(), 120);
    EXPECT_EQ(model->playback().currentWordId(), word.id);
    EXPECT_EQ(log.texts("com.vellora.app.app"),
              QStringList({"ViewModel seekToTime: 0.000000 (original: -3.000000)",
                           "ViewModel seekToTime: 120.000000 (original: 500.000000)"}));
    // Each seek is published on the bus with the clamped time.
    ASSERT_EQ(seeks.count(), 2);
    EXPECT_EQ(seeks.at(1).at(0).toDouble(), 120);

    log.clear();
    // A scrub moves the playhead and notifies the bus but writes no log line.
    model->editSession().transport().scrubToTime(45);
    EXPECT_EQ(model->playback().playheadPosition(), 45);
    EXPECT_TRUE(log.texts("com.vellora.app.app").isEmpty());
    ASSERT_EQ(scrubs.count(), 1);
    EXPECT_EQ(scrubs.at(0).at(0).toDouble(), 45);
}

TEST_F(ViewModelTest, TimelineStartOfAWord)
{
    const auto media = files({5, 7, 9});
    const WordTimestamp word{QUuid::createUuid(), "third", 2.0, 2.5};
    const WordTimestamp orphan{QUuid::createUuid(), "gone", 1.0, 1.5};
    model->editSession().document().setTranscriptions(
        {{media[2].id, {word}}, {QUuid::createUuid(), {orphan}}});
    // The word sits 2 s into the third file, which starts at 5 + 7 = 12 s, giving 14 s; a word
    // under an id that matches no media file, and an unknown word id, give no time.
    EXPECT_EQ(model->editSession().transport().absoluteTime(word.id), 14.0);
    EXPECT_EQ(model->editSession().transport().absoluteTime(orphan.id), std::nullopt);
    EXPECT_EQ(model->editSession().transport().absoluteTime(QUuid::createUuid()), std::nullopt);
}

} // namespace
} // namespace vellora
