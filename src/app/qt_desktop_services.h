#pragma once

// The desktop for the real program: window-modal alerts, Qt file dialogs, revealing files
// through the freedesktop FileManager1 D-Bus service, the browser and the clipboard. Main
// thread. Lives as long as the application: a reveal's answer from D-Bus comes back to it.

#include "platform/desktop_services.h"

#include <QPointer>
#include <QWidget>

namespace vellora {

class FileLocationNotice;

class QtDesktopServices : public DesktopServices
{
public:
    // `fileManagerService` is the D-Bus name asked to reveal files; tests name one nobody owns.
    explicit QtDesktopServices(
        QString fileManagerService = QStringLiteral("org.freedesktop.FileManager1"));

    // Alerts and panels go on the active window, else on this one.
    void setMainWindow(QWidget *window) { m_mainWindow = window; }

    void presentAlert(const QString &title,
                      const QString &message,
                      AlertStyle style,
                      const QStringList &buttons,
                      std::function<void(int)> completion = {}) override;
    std::optional<QList<QUrl>> runOpenPanel(const OpenPanelOptions &options) override;
    std::optional<QUrl> runSavePanel(const SavePanelOptions &options) override;
    void revealInFileManager(const QUrl &fileUrl) override;
    void showInFileManager(const QUrl &fileUrl) override;
    // Only web and mail links leave the program; other schemes (file, custom handlers) are
    // refused and logged, since the links can come from the network.
    void openUrl(const QUrl &url) override;
    void copyToClipboard(const QString &text) override;

    // The window alerts and panels are placed on.
    QWidget *dialogParent() const;

private:
    // `asked`: the user asked to see the file.
    void reveal(const QUrl &fileUrl, bool asked);
    // The fallback of a reveal: opens the file's folder, or, when nothing can, tells the user
    // where the file is, in a notice along the foot of the main window: once for the files
    // revealed after they are written, and each time the user asks.
    void openContainingFolder(const QUrl &fileUrl, bool asked);

    QString m_fileManagerService;
    QPointer<QWidget> m_mainWindow;
    bool m_fileLocationSaid = false;
    // The one notice of the main window, made the first time it is needed.
    QPointer<FileLocationNotice> m_fileLocationNotice;
};

} // namespace vellora
