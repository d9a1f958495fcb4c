#include "app/vellora_app.h"

#include "app/main_window.h"
#include "platform/termination_signals.h"
#include "platform/texts.h"
#include "project/project_store.h"
#include "state/vellora_view_model.h"
#include "widgets/appearance.h"

#include <QApplication>

namespace vellora {

VelloraApp::VelloraApp(QApplication &app, DesktopServices *desktop)
    : m_desktop(desktop ? *desktop : m_qtDesktop)
{
    Appearance::apply(app);
    Texts::install(app);
    m_viewModel = std::make_unique<VelloraViewModel>(m_settings, m_bus, m_desktop);
    m_viewModel->useSharedServices(m_network, m_keys);
    m_window = std::make_unique<MainWindow>(*m_viewModel);
    m_qtDesktop.setMainWindow(m_window.get());
    m_viewModel->startUp();

    // A quit that closes no window (the session ending) still writes what is pending; after the
    // window has closed this finds nothing left to do.
    QObject::connect(&app, &QCoreApplication::aboutToQuit, m_window.get(),
                     [this] { m_window->flushPendingEdits(); });
}

void VelloraApp::quitOnTerminationSignals()
{
    // exit(), not quit(): quit() closes the windows first, and the window's close asks about
    // unsaved changes and waits for the answer. The loop ends once the edit is on disk; an
    // edit only a recovery copy holds ends the program with a failure, so that whoever asked
    // it to end learns that the project's own file lacks it.
    onTerminationSignals(m_window.get(), [this, ending = false]() mutable {
        if (ending)
            return;
        ending = true;
        m_viewModel->projectStore().saveBeforeEnding(
            [](bool inProjectFile) { QCoreApplication::exit(inProjectFile ? 0 : 1); });
    });
}

VelloraApp::~VelloraApp()
{
    m_qtDesktop.setMainWindow(nullptr);
    m_window.reset();
    m_viewModel.reset();
}

} // namespace vellora
