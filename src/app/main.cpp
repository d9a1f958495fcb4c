// Entry point: the application, its one window, and the event loop.

#include "app/main_window.h"
#include "app/vellora_app.h"

#include <QApplication>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Vellora"));
    QCoreApplication::setApplicationName(QStringLiteral("Vellora"));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Vellora"));

    vellora::VelloraApp vellora(app);
    vellora.window().show();
    return QApplication::exec();
}
