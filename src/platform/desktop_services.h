#pragma once

// What the edit model asks of the desktop: alerts, open and save panels, revealing a file in
// the file manager, opening a link in the browser and the clipboard. The application supplies
// the Qt Widgets implementation; tests supply a scripted one. Called on the main thread.

#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <optional>

namespace vellora {

enum class AlertStyle { Warning, Informational, Critical };

struct OpenPanelOptions
{
    QString title;
    QString message;
    // Name filters as shown by the panel, for example "Media (*.mp4 *.mov)".
    QStringList nameFilters;
    bool allowsMultipleSelection = false;
    bool canChooseDirectories = false;
    QString directory;
};

struct SavePanelOptions
{
    QString title;
    QString message;
    QString suggestedName;
    QStringList nameFilters;
    QString directory;
    // Added to a chosen name that has no extension, so the file keeps its type.
    QString defaultSuffix;
};

class DesktopServices
{
public:
    virtual ~DesktopServices() = default;

    // Shows an alert (window-modal on the main window when there is one) with `buttons` in
    // order, the first being the default, and calls `completion` with the 0-based index of the
    // pressed button. Returns before the user answers.
    virtual void presentAlert(const QString &title,
                              const QString &message,
                              AlertStyle style,
                              const QStringList &buttons,
                              std::function<void(int)> completion = {}) = 0;

    // Runs a modal open panel; nullopt when the user cancels.
    virtual std::optional<QList<QUrl>> runOpenPanel(const OpenPanelOptions &options) = 0;
    // Runs a modal save panel; nullopt when the user cancels.
    virtual std::optional<QUrl> runSavePanel(const SavePanelOptions &options) = 0;

    virtual void revealInFileManager(const QUrl &fileUrl) = 0;
    // The same for a user who asked to see the file: where nothing can show it, the user is told
    // where it is each time, not only the first.
    virtual void showInFileManager(const QUrl &fileUrl) { revealInFileManager(fileUrl); }
    virtual void openUrl(const QUrl &url) = 0;
    virtual void copyToClipboard(const QString &text) = 0;
};

} // namespace vellora
