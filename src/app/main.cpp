// Entry point: the application, its one window, and the event loop.

#include "app/main_window.h"
#include "app/vellora_app.h"
#include "media/ff/ff_log.h"
#include "platform/heap_arenas.h"

#include <QApplication>

int main(int argc, char **argv)
{
    // Before any thread allocates, so that none gets a heap of its own.
    vellora::useOneHeapArena();
    // Before any media work, so that FFmpeg never writes to the terminal on its own.
    vellora::ff::routeLogToQt();
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Vellora"));
    QCoreApplication::setApplicationName(QStringLiteral("Vellora"));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Vellora"));

    vellora::VelloraApp vellora(app);
    vellora.quitOnTerminationSignals();
    vellora.window().show();
    return QApplication::exec();
}
