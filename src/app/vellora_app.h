#pragma once

// The application object: the settings, the notification bus, the desktop services, the shared
// network access and account key store, the one state object and the main window, created once and
// living until the program ends. Main thread; create it after the QApplication.

#include "app/qt_desktop_services.h"
#include "cloud/account_key_store.h"
#include "platform/notification_bus.h"
#include "platform/settings.h"

#include <QNetworkAccessManager>

#include <memory>

class QApplication;

namespace vellora {

class MainWindow;
class VelloraViewModel;

class VelloraApp
{
public:
    // Sets the dark appearance on `app` and builds the window, not yet shown. Alerts, panels and
    // the file manager go to `desktop` when given (it must outlive this object), else to the
    // desktop's own.
    explicit VelloraApp(QApplication &app, DesktopServices *desktop = nullptr);
    ~VelloraApp();
    VelloraApp(const VelloraApp &) = delete;
    VelloraApp &operator=(const VelloraApp &) = delete;

    // SIGTERM and SIGINT end the program as Quit does, but without the question about unsaved
    // changes that nobody is there to answer: the unsaved edit is saved, or kept in a recovery
    // copy where its file cannot take it (the program then ends with code 1), and the server
    // jobs are let go for another instance. The entry point asks for it.
    void quitOnTerminationSignals();

    VelloraViewModel &viewModel() { return *m_viewModel; }
    MainWindow &window() { return *m_window; }

private:
    Settings m_settings;
    NotificationBus m_bus;
    QtDesktopServices m_qtDesktop;
    DesktopServices &m_desktop;
    // Shared by every road that talks to the maker's service; they outlive the state object.
    QNetworkAccessManager m_network;
    AccountKeyStore m_keys{m_settings};
    std::unique_ptr<VelloraViewModel> m_viewModel;
    std::unique_ptr<MainWindow> m_window;
};

} // namespace vellora
