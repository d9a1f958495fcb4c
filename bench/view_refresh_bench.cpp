// How much view work one playhead tick causes. The preview publishes the playhead about 30 times
// a second; before the state object announced by group, every view (menus, top bar, sidebar)
// re-derived its state on every tick. Builds the real main window over a two-file project,
// publishes 3,000 ticks and counts the view slots each tick reaches.

#include "app/main_window.h"
#include "bench_support.h"
#include "model/vellora_view_model.h"
#include "platform/notification_bus.h"
#include "platform/settings.h"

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
    model.setMediaFiles({{QUuid::createUuid(),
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
    // The views listening anywhere: with one announcement for every change, each of them heard
    // every tick.
    long listening = 0;
    for (const vellora::StatePart *part : parts)
        listening += part->listenerCount() > 0 ? 1 : 0;

    long reached = 0;
    QObject counter;
    for (vellora::StatePart *part : parts) {
        const int views = part->listenerCount();
        QObject::connect(part, &vellora::StatePart::changed, &counter,
                         [&reached, views] { reached += views; });
    }

    constexpr int kTicks = 3000;
    for (int tick = 1; tick <= kTicks; ++tick) {
        model.setPlayheadPosition(tick / 30.0);
        QCoreApplication::processEvents();
    }
    const double perTick = static_cast<double>(reached) / kTicks;
    std::printf("views: menus, top bar and sidebar listen to %ld of %ld parts\n", listening,
                static_cast<long>(parts.size()));
    std::printf("before: 3 calls per tick (each view heard every change)\n");
    std::printf("view_refresh: %g calls per tick\n", perTick);
    return 0;
}
