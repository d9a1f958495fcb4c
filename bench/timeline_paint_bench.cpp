// Painting one 1,200 px viewport of the timeline's track at zoom 60, offscreen into an image:
// a two-hour project (three files, 20,000 words, 2,000 cut regions, 1,500 pauses, a third of
// them trimmed) against a one-minute project of the same density, in the same run. A frame should
// cost what is visible, not what the project holds; the last line is the ratio of the two frame
// times. Also printed: the repaint that follows a commit at fit zoom in a two-hour project with
// 2,000 cut regions and 4,000 pauses (new scene, whole timeline in the viewport), where every
// pause bar shows its trim, split into the effective cuts, the scene (the panel's builder keeps
// the word starts and pause bars of the unchanged words; a scene built from nothing beside it)
// and the painting.

#include "bench_support.h"
#include "editor/timeline_geometry.h"
#include "editor/timeline_scene.h"
#include "editor/timeline_track.h"
#include "model/edit_session.h"
#include "model/media_library.h"
#include "platform/notification_bus.h"
#include "platform/settings.h"
#include "state/vellora_view_model.h"

#include <QApplication>
#include <QImage>
#include <QLoggingCategory>
#include <QPainter>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

using vellora::bench::median;
using vellora::bench::NoDesktop;
using Clock = std::chrono::steady_clock;

constexpr double kTwoHours = 2 * 3600;
constexpr double kWordsPerSecond = 20000 / kTwoHours;
constexpr double kCutsPerSecond = 2000 / kTwoHours;
constexpr double kGapsPerSecond = 1500 / kTwoHours;
constexpr double kZoom = 60;
constexpr int kViewportWidth = 1200;
// Viewports painted per run, spread over the project.
constexpr int kPositions = 8;
constexpr int kRuns = 41;

struct Project
{
    QTemporaryDir dir;
    vellora::Settings settings{dir.filePath(QStringLiteral("settings.ini"))};
    vellora::NotificationBus bus;
    NoDesktop desktop;
    vellora::VelloraViewModel model{settings, bus, desktop};
};

// Fills `project` with three files of `total` / 3 seconds at the two-hour project's density.
void fill(vellora::VelloraViewModel &model,
          double total,
          QRandomGenerator &random,
          double gapsPerSecond = kGapsPerSecond)
{
    const double fileDuration = total / 3;
    QList<vellora::MediaFile> files;
    QHash<QUuid, QList<vellora::WordTimestamp>> words;
    QHash<QUuid, QList<vellora::GapRegion>> gaps;
    QList<vellora::RepetitionRegion> regions;

    const int wordsPerFile = static_cast<int>(fileDuration * kWordsPerSecond);
    const int gapsPerFile = std::max(1, static_cast<int>(fileDuration * gapsPerSecond));
    for (int f = 0; f < 3; ++f) {
        vellora::MediaFile file;
        file.id = QUuid::createUuid();
        file.name = QStringLiteral("file%1.mp4").arg(f);
        file.duration = fileDuration;
        file.isVideo = true;
        files.append(file);

        QList<vellora::WordTimestamp> list;
        const double spacing = fileDuration / wordsPerFile;
        for (int i = 0; i < wordsPerFile; ++i) {
            const double start = i * spacing;
            list.append(
                {QUuid::createUuid(), QStringLiteral("word"), start, start + spacing * 0.6});
        }
        words.insert(file.id, list);

        QList<vellora::GapRegion> pauses;
        const double gapSpacing = fileDuration / gapsPerFile;
        for (int i = 0; i < gapsPerFile; ++i) {
            const double start = i * gapSpacing + random.bounded(gapSpacing / 2);
            const double end = start + 0.2 + random.bounded(0.8);
            pauses.append(vellora::GapRegion::make(QUuid::createUuid(), start, end, {}, {}));
            if (i % 3 == 0) {
                const double offset = f * fileDuration;
                regions.append({QUuid::createUuid(), offset + start + 0.05, offset + end - 0.05,
                                QStringLiteral("Manual gap trim"), 1.0});
            }
        }
        gaps.insert(file.id, pauses);
    }

    // The gap trims count among the cut regions.
    const int cuts =
        std::max(1, static_cast<int>(std::lround(total * kCutsPerSecond) - regions.size()));
    const double cutSpacing = total / cuts;
    for (int i = 0; i < cuts; ++i) {
        const double start = i * cutSpacing + random.bounded(cutSpacing / 2);
        regions.append({QUuid::createUuid(), start, start + 0.2 + random.bounded(1.0),
                        QStringLiteral("Manual cut"), 1.0});
    }

    model.mediaLibrary().setMediaFiles(files);
    model.editSession().document().setTranscriptions(words);
    model.editSession().document().setGapRegions(gaps);
    model.editSession().document().setAiEditRegions(regions);
}

// One project's track at zoom 60 and the image its viewports are painted into.
class Painter
{
public:
    Painter(vellora::VelloraViewModel &model, double total) : m_track(model, model.editSession())
    {
        m_track.setScene(vellora::buildTimelineScene(model, model.editSession()));
        const auto layout = vellora::timeline::trackLayout(kViewportWidth, total, kZoom);
        m_track.setGeometryOf(kZoom, layout);
        m_track.setPlayhead(total / 2);
        m_track.setCurrentWordTime(total / 2 + 0.3);
        m_span = layout.contentWidth - kViewportWidth;
        paintAll();
    }

    // Milliseconds per frame over one pass of every position.
    double paintAll()
    {
        const auto started = Clock::now();
        for (int position = 0; position < kPositions; ++position) {
            const int x = static_cast<int>(m_span * (position + 0.5) / kPositions);
            m_track.render(&m_image, QPoint(),
                           QRegion(x, 0, kViewportWidth, vellora::timeline::kTrackAreaHeight),
                           QWidget::RenderFlags());
        }
        const std::chrono::duration<double, std::milli> elapsed = Clock::now() - started;
        return elapsed.count() / kPositions;
    }

private:
    vellora::TimelineTrack m_track;
    QImage m_image{kViewportWidth, vellora::timeline::kTrackAreaHeight,
                   QImage::Format_ARGB32_Premultiplied};
    double m_span = 0;
};

struct CommitTimes
{
    // The effective cuts computed, the scene built again by the builder the panel keeps, and the
    // whole timeline painted.
    double repaint = 0;
    // Of that, the effective cuts, the scene and the painting.
    double effectiveCuts = 0;
    double scene = 0;
    double paint = 0;
    // A scene built from nothing over the same effective cuts, for comparison.
    double freshScene = 0;
};

// Milliseconds from a commit of one cut edge to the painted frame at fit zoom: the scene is
// built again, as the panel does after every change of the cuts, and the whole timeline painted.
CommitTimes repaintAfterCommitAtFitZoom(vellora::VelloraViewModel &model, double total, int runs)
{
    vellora::TimelineSceneBuilder builder;
    vellora::TimelineTrack track(model, model.editSession());
    const double fitZoom = kViewportWidth / total;
    track.setGeometryOf(fitZoom, vellora::timeline::trackLayout(kViewportWidth, total, fitZoom));
    QImage image(kViewportWidth, vellora::timeline::kTrackAreaHeight,
                 QImage::Format_ARGB32_Premultiplied);
    track.setScene(builder.build(model, model.editSession()));
    const auto ms = [](Clock::time_point from, Clock::time_point to) {
        return std::chrono::duration<double, std::milli>(to - from).count();
    };
    std::vector<double> times;
    std::vector<double> cutTimes;
    std::vector<double> sceneTimes;
    std::vector<double> paintTimes;
    std::vector<double> freshTimes;
    for (int run = 0; run < runs; ++run) {
        QList<vellora::RepetitionRegion> regions = model.cuts().aiEditRegions();
        vellora::RepetitionRegion &moved = regions[run % regions.size()];
        moved.endTime += run % 2 == 0 ? 0.01 : -0.01;
        model.editSession().document().setAiEditRegions(regions);
        const auto started = Clock::now();
        model.editSession().tables().getEffectiveCutRegions(true);
        const auto cutsDone = Clock::now();
        vellora::TimelineScene scene = builder.build(model, model.editSession());
        const auto built = Clock::now();
        track.setScene(std::move(scene));
        track.render(&image, QPoint(),
                     QRegion(0, 0, kViewportWidth, vellora::timeline::kTrackAreaHeight),
                     QWidget::RenderFlags());
        const auto done = Clock::now();
        times.push_back(ms(started, done));
        cutTimes.push_back(ms(started, cutsDone));
        sceneTimes.push_back(ms(cutsDone, built));
        paintTimes.push_back(ms(built, done));

        const auto freshStarted = Clock::now();
        const vellora::TimelineScene fresh =
            vellora::buildTimelineScene(model, model.editSession());
        freshTimes.push_back(ms(freshStarted, Clock::now()));
    }
    return {median(times), median(cutTimes), median(sceneTimes), median(paintTimes),
            median(freshTimes)};
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("com.vellora.app.*.debug=false"));
    QRandomGenerator random(7);

    Project twoHours;
    fill(twoHours.model, kTwoHours, random);
    Project oneMinute;
    fill(oneMinute.model, 60, random);
    qsizetype wordCount = 0;
    for (const auto &list : twoHours.model.transcripts().transcriptions())
        wordCount += list.size();
    std::printf("two hours: %lld words, %lld cut regions, %lld effective cuts\n",
                static_cast<long long>(wordCount),
                static_cast<long long>(twoHours.model.cuts().aiEditRegions().size()),
                static_cast<long long>(
                    twoHours.model.editSession().tables().getEffectiveCutRegions(true).size()));

    // Alternating, so both see the same load of the machine.
    Painter longPainter(twoHours.model, kTwoHours);
    Painter shortPainter(oneMinute.model, 60);
    std::vector<double> longRuns;
    std::vector<double> shortRuns;
    for (int run = 0; run < kRuns; ++run) {
        longRuns.push_back(longPainter.paintAll());
        shortRuns.push_back(shortPainter.paintAll());
    }
    const double longFrame = median(longRuns);
    const double shortFrame = median(shortRuns);
    std::printf("frame of a 1200 px viewport at zoom 60, two-hour project: %.3f ms\n", longFrame);
    std::printf("frame of a 1200 px viewport at zoom 60, one-minute project: %.3f ms\n",
                shortFrame);

    Project manyPauses;
    fill(manyPauses.model, kTwoHours, random, 4000 / kTwoHours);
    const CommitTimes commit = repaintAfterCommitAtFitZoom(manyPauses.model, kTwoHours, 15);
    qsizetype pauses = 0;
    for (const auto &list : manyPauses.model.transcripts().gapRegions())
        pauses += list.size();
    std::printf("repaint after a commit at fit zoom, two hours, %lld cut regions, %lld pauses: "
                "%.1f ms\n",
                static_cast<long long>(manyPauses.model.cuts().aiEditRegions().size()),
                static_cast<long long>(pauses), commit.repaint);
    std::printf("  of which effective cuts %.2f ms, scene %.2f ms (built from nothing: %.2f ms), "
                "painting %.2f ms\n",
                commit.effectiveCuts, commit.scene, commit.freshScene, commit.paint);
    std::printf("timeline_paint: %.2f x\n", longFrame / shortFrame);
    return 0;
}
