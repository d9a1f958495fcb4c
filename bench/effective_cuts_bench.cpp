// The effective-cut computation on a long edit: 2 hours of media in three files, 10,000 cut
// regions and 10,000 silences, blips, short keeps, the buffer and snapping on. Prints the time of
// one full computation and of one cache hit; the last line is the median full computation.

#include "bench_support.h"
#include "model/edit_session.h"
#include "model/effective_cuts.h"
#include "model/media_library.h"
#include "platform/desktop_services.h"
#include "platform/notification_bus.h"
#include "platform/settings.h"
#include "state/vellora_view_model.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

using vellora::bench::median;
using vellora::bench::NoDesktop;
using Clock = std::chrono::steady_clock;

} // namespace

// The figures come from the median over the runs, so the random set-up is built once and only the
// cut computation is timed.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Debug output from the app's categories is switched off so that log writing does not add to
    // the timed calls.
    QLoggingCategory::setFilterRules(QStringLiteral("com.vellora.app.*.debug=false"));
    // A fixed seed gives every run of the benchmark the same amplitudes, regions and silences, so
    // results can be compared.
    QRandomGenerator random(42);

    constexpr double kTotal = 2 * 3600;
    const double fileDurations[] = {2400, 2400, 2400};
    QList<vellora::AmplitudeEnvelope> envelopes;
    QList<vellora::MediaFile> media;
    // Each envelope starts where the files before it end, so the three envelopes begin at 0, 2400
    // and 4800 seconds of the 7200-second timeline.
    double offset = 0;
    for (double duration : fileDurations) {
        media.append({QUuid::createUuid(),
                      QUrl::fromLocalFile(QStringLiteral("/bench.wav")),
                      QStringLiteral("bench.wav"),
                      duration,
                      false,
                      {}});
        vellora::AmplitudeEnvelope envelope{media.last().id, offset, {}};
        // Envelopes hold 100 points per second, with times relative to the file's start. A
        // 2400-second file gives 240,000 points with random amplitudes in [0, 1).
        const int samples = static_cast<int>(duration * 100);
        envelope.amplitudes.reserve(samples);
        for (int i = 0; i < samples; ++i)
            envelope.amplitudes.append({i / 100.0, static_cast<float>(random.generateDouble())});
        envelopes.append(envelope);
        offset += duration;
    }

    QList<vellora::RepetitionRegion> regions;
    QList<vellora::SilenceRegion> silences;
    for (int i = 0; i < 10000; ++i) {
        // Starts fall in [0, 7198), so a region of at most 1.1 s or a silence of at most 1.5 s
        // still ends before 7200 s.
        const double start = random.bounded(kTotal - 2);
        regions.append({QUuid::createUuid(), start, start + 0.1 + random.bounded(1.0),
                        QStringLiteral("Manual cut"), 1.0});
        const double silenceStart = random.bounded(kTotal - 2);
        silences.append(
            {QUuid::createUuid(), silenceStart, silenceStart + 0.5 + random.bounded(1.0)});
    }

    // The settings file lives in a throwaway directory that is removed when the directory object
    // goes out of scope.
    QTemporaryDir dir;
    vellora::Settings settings(dir.filePath(QStringLiteral("settings.ini")));
    vellora::NotificationBus bus;
    NoDesktop desktop;
    vellora::VelloraViewModel model(settings, bus, desktop);
    model.mediaLibrary().setMediaFiles(media);
    model.editSession().loudness().setAudioAmplitudeData(envelopes);
    model.editSession().document().setAiEditRegions(regions);
    model.editSession().document().setSilenceRegions(silences);
    model.editSession().document().setSnapCutsToAudioDips(true);
    model.editSession().document().setRemoveBlipsDuration(0.2);
    model.editSession().document().setMinKeepDuration(0.3);
    model.editSession().document().setCutBufferFramesBefore(2);
    model.editSession().document().setCutBufferFramesAfter(2);

    // RUNS in the environment asks for more runs, to profile the computation rather than the
    // set-up.
    const int runs = std::max(qEnvironmentVariableIntValue("RUNS"), 31);
    std::vector<double> full;
    std::vector<double> hits;
    qsizetype cutCount = 0;
    for (int run = 0; run < runs; ++run) {
        // Clearing the cache makes the next call do the full computation. The 1000 calls after it
        // each find the cached result, so t0 to t1 is one full run and t1 to t2 is 1000 cache
        // hits.
        model.editSession().tables().invalidateCutRegionCache();
        auto t0 = Clock::now();
        cutCount = model.editSession().tables().getEffectiveCutRegions(true).size();
        auto t1 = Clock::now();
        for (int i = 0; i < 1000; ++i)
            cutCount = model.editSession().tables().getEffectiveCutRegions(true).size();
        auto t2 = Clock::now();
        full.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        // The microseconds for 1000 calls are divided by 1000 to give the average time of one
        // cache hit.
        hits.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count() / 1000);
    }

    std::printf("inputs: %lld cut regions, %lld silences, %.0f s timeline; result: %lld cuts\n",
                static_cast<long long>(regions.size()), static_cast<long long>(silences.size()),
                kTotal, static_cast<long long>(cutCount));
    // median takes the element at index size/2 after sorting. With the default 31 runs that is
    // index 15, the true middle.
    std::printf("full computation: median %.3f ms, best %.3f ms over %d runs\n", median(full),
                *std::min_element(full.begin(), full.end()), runs);
    std::printf("cache hit: median %.3f us\n", median(hits));
    // This line keeps a fixed "effective_cuts: N ms" form so that it can be read as the
    // benchmark's single result.
    std::printf("effective_cuts: %.3f ms\n", median(full));
    return 0;
}
