// How much view work one playhead tick causes. The preview publishes the playhead about 30 times
// a second; when the state object had one announcement for every change, every view of the
// window re-derived its state on every tick. Builds the real main window over a two-file
// project, publishes 3,000 ticks and counts the view slots each tick reaches, against the
// listeners of all parts together (what one announcement for everything would wake).

#include "app/main_window.h"
#include "bench_support.h"
#include "cloud/cloud_service.h"
#include "model/edit_session.h"
#include "model/media_library.h"
#include "platform/notification_bus.h"
#include "platform/settings.h"
#include "project/project_store.h"
#include "state/vellora_view_model.h"
#include "transcription/transcription_service.h"

#include <QApplication>
#include <QLoggingCategory>
#include <QTemporaryDir>

#include <cstdio>

int main(int argc, char **argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("com.vellora.app.*.debug=false"));

    QTemporaryDir dir;
    qputenv("HOME", dir.path().toUtf8());
    vellora::Settings settings(dir.filePath(QStringLiteral("settings.ini")));
    vellora::NotificationBus bus;
    vellora::bench::NoDesktop desktop;
    vellora::VelloraViewModel model(settings, bus, desktop);
    model.mediaLibrary().setMediaFiles({{QUuid::createUuid(),
                                         QUrl::fromLocalFile(QStringLiteral("/a.mp4")),
                                         QStringLiteral("a.mp4"),
                                         600,
                                         true,
                                         {}},
                                        {QUuid::createUuid(),
                                         QUrl::fromLocalFile(QStringLiteral("/b.m4a")),
                                         QStringLiteral("b.m4a"),
                                         300,
                                         false,
                                         {}}});
    vellora::MainWindow window(model);
    QCoreApplication::processEvents();

    const QList<vellora::StatePart *> parts{
        &model.media(),         &model.transcripts(), &model.cuts(), &model.playback(),
        &model.transcription(), &model.project(),     &model.cloud()};
    static const char *const kNames[] = {"media",         "transcripts", "cuts", "playback",
                                         "transcription", "project",     "cloud"};
    long everything = 0;
    for (qsizetype i = 0; i < parts.size(); ++i) {
        std::printf("listeners of %s: %d\n", kNames[i], parts[i]->listenerCount());
        everything += parts[i]->listenerCount();
    }

    long reached = 0;
    QObject counter;
    for (vellora::StatePart *part : parts) {
        const int views = part->listenerCount();
        QObject::connect(part, &vellora::StatePart::changed, &counter,
                         [&reached, views] { reached += views; });
    }

    constexpr int kTicks = 3000;
    for (int tick = 1; tick <= kTicks; ++tick) {
        model.editSession().transport().setPlayheadPosition(tick / 30.0);
        QCoreApplication::processEvents();
    }
    const double perTick = static_cast<double>(reached) / kTicks;

    // Equal assignments: the same ticks again and a burst of edits that store what is already
    // there. A part that announces them wakes its views for nothing. One burst first brings the
    // derived values (the edited duration) up to date, which is a real change.
    const auto equalBurst = [&model] {
        model.mediaLibrary().setMediaFiles(model.media().mediaFiles());
        model.editSession().document().setTranscriptions(model.transcripts().transcriptions());
        model.editSession().document().setGapRegions(model.transcripts().gapRegions());
        model.editSession().document().setSelectedWords(model.transcripts().selectedWords());
        model.editSession().document().setAiEditRegions(model.cuts().aiEditRegions());
        model.editSession().document().setSilenceRegions(model.cuts().silenceRegions());
        model.editSession().document().setRemoveBlipsDuration(model.cuts().removeBlipsDuration());
        model.editSession().document().setMinKeepDuration(model.cuts().minKeepDuration());
        model.editSession().transport().setHighlightLeadSeconds(
            model.playback().highlightLeadSeconds());
        model.transcriptionService().setIsTranscribing(model.transcription().isTranscribing());
        model.projectStore().setHasUnsavedChanges(model.project().hasUnsavedChanges());
        model.cloudService().setEditVersions(model.cloud().editVersions());
    };
    equalBurst();
    QCoreApplication::processEvents();
    long equalAnnouncements = 0;
    QObject equalCounter;
    for (vellora::StatePart *part : parts)
        QObject::connect(part, &vellora::StatePart::changed, &equalCounter,
                         [&equalAnnouncements] { ++equalAnnouncements; });
    for (int tick = 1; tick <= kTicks; ++tick) {
        model.editSession().transport().setPlayheadPosition(model.playback().playheadPosition());
        if (tick % 30 == 0)
            equalBurst();
        QCoreApplication::processEvents();
    }
    std::printf("announcements: %ld equal assignments announced\n", equalAnnouncements);
    std::printf("one announcement for everything: %ld calls per tick\n", everything);
    std::printf("view_refresh: %g calls per tick\n", perTick);
    return 0;
}
