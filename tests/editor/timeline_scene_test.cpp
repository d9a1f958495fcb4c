/*
 * Checks that the timeline panel keeps its drawn state in step with the edit model, comparing it
 * against a fresh build. The fixture loads two files with generated words and pauses and two
 * manual cuts, then shows a SimpleTimeline at 1000×172. One case applies a series of edits and,
 * after settle(), compares the panel track's scene with buildTimelineScene field by field and
 * pixel by pixel. Both images come from painted(), which renders a new track at the same zoom,
 * layout and playhead. Other cases check that the cached wave heights follow new loudness data and
 * new zooms, and that word ticks land in exactly the pixel columns that hold a word start.
 */
#include "editor/simple_timeline.h"
#include "editor/timeline_scene.h"
#include "editor/timeline_track.h"
#include "model/edit_session.h"
#include "model/media_library.h"
#include "shell_fixture.h"

#include <QImage>
#include <QRandomGenerator>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <set>

namespace vellora {
namespace {

using test::ShellTest;

// `count` words from `from`, one every `every` seconds, with a pause of `pause` seconds after
// every fifth.
QList<WordTimestamp> spokenWords(double from, int count, double every, double pause)
{
    QList<WordTimestamp> list;
    double start = from;
    for (int i = 0; i < count; ++i) {
        list.append(
            WordTimestamp{QUuid::createUuid(), QStringLiteral("w%1").arg(i), start, start + 0.4});
        // Each word lasts 0.4 s. With from 0.5, every 0.6 and pause 1.5, the starts are 0.5, 1.1,
        // 1.7, 2.3 and 2.9, and the sixth is 2.9 + 0.6 + 1.5 = 5.0.
        start += every + (i % 5 == 4 ? pause : 0);
    }
    return list;
}

// Compares field by field so that a failure names the gap index that differs, not just the whole
// scene.
void expectSameScene(const TimelineScene &shown, const TimelineScene &fresh)
{
    EXPECT_EQ(shown.totalDuration, fresh.totalDuration);
    EXPECT_EQ(shown.fileDurations, fresh.fileDurations);
    EXPECT_EQ(shown.cuts, fresh.cuts);
    EXPECT_EQ(shown.cutStarts, fresh.cutStarts);
    EXPECT_EQ(shown.cutMaxEnds, fresh.cutMaxEnds);
    EXPECT_EQ(shown.wordStarts(), fresh.wordStarts());
    EXPECT_EQ(shown.gapStarts(), fresh.gapStarts());
    EXPECT_EQ(shown.gapMaxEnds(), fresh.gapMaxEnds());
    ASSERT_EQ(shown.gaps().size(), fresh.gaps().size());
    // gapTrims holds one optional trim per gap. The sizes are asserted before the loop indexes
    // both lists with the same i.
    ASSERT_EQ(shown.gapTrims.size(), shown.gaps().size());
    ASSERT_EQ(fresh.gapTrims.size(), fresh.gaps().size());
    for (std::size_t i = 0; i < shown.gaps().size(); ++i) {
        const TimelineScene::Gap &a = shown.gaps()[i];
        const TimelineScene::Gap &b = fresh.gaps()[i];
        EXPECT_EQ(a.id, b.id) << i;
        EXPECT_EQ(a.lane, b.lane) << i;
        EXPECT_EQ(a.fileStart, b.fileStart) << i;
        EXPECT_EQ(a.start, b.start) << i;
        EXPECT_EQ(a.end, b.end) << i;
        const auto &trimA = shown.gapTrims[i];
        const auto &trimB = fresh.gapTrims[i];
        // A trim is compared only when both scenes have one. If just one scene has a trim, that is
        // a mismatch and ends the comparison.
        ASSERT_EQ(trimA.has_value(), trimB.has_value()) << i;
        if (trimA) {
            EXPECT_EQ(trimA->start, trimB->start) << i;
            EXPECT_EQ(trimA->end, trimB->end) << i;
        }
    }
}

// The whole track as `scene` paints it at the panel track's zoom and layout.
QImage painted(VelloraViewModel &model, const TimelineTrack &like, TimelineScene scene)
{
    // A new track has never painted, so nothing cached from earlier scenes can show. Copying the
    // zoom and layout of `like` makes both images line up column for column.
    TimelineTrack track(model, model.editSession());
    track.setScene(std::move(scene));
    track.setGeometryOf(like.zoom(), like.trackLayout());
    // The playhead is fixed so that two images differ only by their scenes.
    track.setPlayhead(3);
    QImage image(track.size(), QImage::Format_ARGB32_Premultiplied);
    track.render(&image);
    return image;
}

// Two files of 60 and 90 s with words and pauses, two manual cuts, in a panel at zoom 10.
class TimelineSceneTest : public ShellTest
{
protected:
    void SetUp() override
    {
        m_files = {mediaRecord("a.mp4", 60, true), mediaRecord("c.mp4", 90, true)};
        loadMedia(m_files);
        // File 0 gets 60 words from 0.5 s and file 1 gets 80 words from 1.0 s. setWords also runs
        // gap detection for each file by default.
        setWords(0, spokenWords(0.5, 60, 0.6, 1.5));
        setWords(1, spokenWords(1.0, 80, 0.7, 0.8));
        edit().document().setAiEditRegions({cut(20, 24), cut(88, 92)});
        m_panel = std::make_unique<SimpleTimeline>(*m_viewModel, m_viewModel->editSession(),
                                                   m_viewModel->projectStore());
        m_panel->resize(1000, 172);
        m_panel->show();
        // settle() runs before any case reads the panel's scene.
        settle();
    }

    EditSession &edit() { return m_viewModel->editSession(); }
    static RepetitionRegion cut(double start, double end)
    {
        return {QUuid::createUuid(), start, end, QStringLiteral("Manual cut"), 1.0};
    }
    // Replaces one file's words inside a copy of every transcription, then stores the whole map.
    // With withGaps false, the file's earlier gap regions stay as they were.
    void setWords(int file, const QList<WordTimestamp> &words, bool withGaps = true)
    {
        auto all = m_viewModel->transcripts().transcriptions();
        all.insert(m_files[file].id, words);
        edit().document().setTranscriptions(all);
        if (withGaps)
            edit().document().detectGaps(m_files[file].id, words);
    }
    // index counts within that file's own list of gap regions, not across files.
    QUuid gapId(int file, int index) const
    {
        return m_viewModel->transcripts().gapRegions().value(m_files[file].id).at(index).id;
    }

    QList<MediaFile> m_files;
    std::unique_ptr<SimpleTimeline> m_panel;
};

// After each change the panel shows what a scene built afresh from the same state shows: the
// parts it kept from before (word starts, pause bars) are still right, whatever changed. A change
// of the cuts alone shares them with the scene before.
TEST_F(TimelineSceneTest, KeptPartsMatchAFreshBuildAfterEveryChange)
{
    struct Change
    {
        const char *name;
        std::function<void()> apply;
        // Changes that touch words or media set this to false, since word starts and gap bars may
        // then be rebuilt.
        bool cutsOnly = true;
    };
    const std::vector<Change> changes{
        {"gap cut added", [&] { edit().document().toggleGapCut(gapId(0, 2)); }},
        {"cut added",
         [&] {
             edit().document().snapshotCutsForUndo(QStringLiteral("Cut"));
             auto regions = m_viewModel->cuts().aiEditRegions();
             regions.append(cut(100, 101.5));
             edit().document().setAiEditRegions(regions);
         }},
        {"cut edge moved",
         [&] {
             // Takes the first effective cut region and moves its end 0.7 s later.
             const RepetitionRegion first = edit().tables().getEffectiveCutRegions(true).at(0);
             edit().document().adjustCutEdge(first.id, CutEdgePosition::End, first.endTime + 0.7,
                                             true);
         }},
        {"gap trim edge moved",
         [&] {
             const auto range = edit().document().gapAbsoluteRange(gapId(1, 3));
             ASSERT_TRUE(range);
             edit().document().adjustGapTrimEdge(gapId(1, 3), CutEdgePosition::Start,
                                                 range->start + 0.3, true);
         }},
        {"undo", [&] { edit().document().undoCuts(); }},
        {"undo again", [&] { edit().document().undoCuts(); }},
        // The words move and the pauses stay: only the words' revision tells.
        {"words changed", [&] { setWords(0, spokenWords(2.5, 50, 0.6, 1.5), false); }, false},
        {"pauses found again", [&] { setWords(0, spokenWords(2.5, 50, 0.6, 1.5)); }, false},
        {"media added before",
         [&] {
             QList<MediaFile> files = m_viewModel->media().mediaFiles();
             files.prepend(mediaRecord("b.m4a", 30, false));
             loadMedia(files);
         },
         false},
        {"cut removed", [&] { edit().document().setAiEditRegions({cut(5, 6)}); }},
    };
    for (const Change &change : changes) {
        SCOPED_TRACE(change.name);
        // The scene is copied before the change so that the kept parts can be compared afterwards.
        const TimelineScene before = m_panel->track()->scene();
        change.apply();
        settle();
        TimelineTrack &track = *m_panel->track();
        // For cut-only changes, the gap bars and sorted word starts must stay equal to the
        // previous scene's.
        if (change.cutsOnly) {
            EXPECT_EQ(track.scene().gapBars, before.gapBars);
            EXPECT_EQ(track.scene().sortedWordStarts, before.sortedWordStarts);
        }
        // Built from the same view model and session the panel reads, so any difference comes from
        // the panel's kept state.
        const TimelineScene fresh = buildTimelineScene(*m_viewModel, edit());
        expectSameScene(track.scene(), fresh);
        EXPECT_EQ(painted(*m_viewModel, track, track.scene()), painted(*m_viewModel, track, fresh));
    }
}

// The wave heights the track keeps between repaints follow a new loudness and a new zoom: the
// panel's track paints what a track that never painted before paints.
TEST_F(TimelineSceneTest, TheLevelWaveFollowsItsLoudnessAndTheZoom)
{
    // Samples every 0.02 s, that is 50 per second, so a 60 s file gets 3000 points. Heights are
    // 0.5 ± 0.45 and stay within 0.05 to 0.95, and a new phase shifts every height.
    const auto loudness = [&](double phase) {
        QList<AmplitudeEnvelope> all;
        for (const MediaFile &file : m_viewModel->media().mediaFiles()) {
            QList<AmplitudeSample> points;
            for (int i = 0; i < file.duration * 50; ++i)
                points.append({i * 0.02, float(0.5 + 0.45 * std::sin(i * 0.013 + phase))});
            all.append({file.id, 0, points});
        }
        edit().loudness().setAudioAmplitudeData(all);
    };
    // Renders the panel's own track with whatever wave heights it cached, so it can be compared
    // with painted()'s fresh track.
    const auto shown = [&](TimelineTrack &track) {
        track.setPlayhead(3);
        QImage image(track.size(), QImage::Format_ARGB32_Premultiplied);
        track.render(&image);
        return image;
    };
    const std::vector<std::pair<const char *, std::function<void()>>> changes{
        {"loudness measured", [&] { loudness(0); }},
        {"zoomed out", [&] { m_panel->fitWholeTimeline(); }},
        {"loudness measured again", [&] { loudness(2); }},
        {"zoomed in", [&] { m_panel->setTimelineZoom(timeline::kDefaultZoom); }},
    };
    for (const auto &[name, change] : changes) {
        SCOPED_TRACE(name);
        change();
        settle();
        TimelineTrack &track = *m_panel->track();
        EXPECT_EQ(shown(track), painted(*m_viewModel, track, track.scene()));
    }
}

// Zoomed out, several words share a pixel column: each column that holds a word's start shows its
// tick, and no other column does.
TEST_F(TimelineSceneTest, EveryColumnHoldingAWordStartShowsATick)
{
    // Runs of close words between gaps of a column or two.
    QRandomGenerator random(5);
    QList<WordTimestamp> words;
    // Seeded with 5, so the run is repeatable. bounded(8) is 0 one time in eight, which gives a
    // 0.2 s jump; otherwise the next word starts 0.01 s later.
    for (double start = 1; start < 85; start += random.bounded(8) == 0 ? 0.2 : 0.01)
        words.append({QUuid::createUuid(), QStringLiteral("w"), start, start + 0.1});
    setWords(1, words, false);
    m_panel->fitWholeTimeline();
    settle();
    TimelineTrack &track = *m_panel->track();
    track.setPlayhead(0);
    // More than two word starts per column on average means many columns must hold several starts.
    ASSERT_GT(track.scene().wordStarts().size(), std::size_t(2 * track.width()))
        << "too few words for columns to be shared";

    QImage image(track.size(), QImage::Format_ARGB32_Premultiplied);
    track.render(&image);
    std::set<int> expected;
    for (const double start : track.scene().wordStarts())
        expected.insert(int(std::floor(start * track.zoom())));
    const int row = TimelineTrack::kWordStripTop + 8;
    // The rightmost pixel of the row serves as the background colour that any tick must differ
    // from.
    const QRgb background = image.pixel(image.width() - 1, row);
    std::set<int> ticked;
    // The playhead covers the first columns.
    for (int x = 4; x < image.width(); ++x) {
        if (image.pixel(x, row) != background)
            ticked.insert(x);
    }
    // Trims the expected columns to the range the scan covered: from column 4 up to, but not
    // including, the image width.
    expected.erase(expected.begin(), expected.lower_bound(4));
    expected.erase(expected.lower_bound(image.width()), expected.end());
    EXPECT_EQ(ticked, expected);
}

} // namespace
} // namespace vellora
