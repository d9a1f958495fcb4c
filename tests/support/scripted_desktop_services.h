#pragma once

// A desktop without a window: records every alert and panel request and answers from a script
// the test sets up. Unscripted alerts answer with the first button, unscripted panels as
// cancelled. Main thread.

#include "platform/desktop_services.h"

#include <QList>
#include <QQueue>

namespace vellora::test {

struct RecordedAlert
{
    QString title;
    QString message;
    AlertStyle style = AlertStyle::Warning;
    QStringList buttons;
};

class ScriptedDesktopServices : public DesktopServices
{
public:
    void presentAlert(const QString &title,
                      const QString &message,
                      AlertStyle style,
                      const QStringList &buttons,
                      std::function<void(int)> completion = {}) override;
    std::optional<QList<QUrl>> runOpenPanel(const OpenPanelOptions &options) override;
    std::optional<QUrl> runSavePanel(const SavePanelOptions &options) override;
    void revealInFileManager(const QUrl &fileUrl) override;
    void showInFileManager(const QUrl &fileUrl) override;
    void openUrl(const QUrl &url) override;
    void copyToClipboard(const QString &text) override;

    // Script: the button index the next alert answers with.
    QQueue<int> alertAnswers;
    // Script: alerts are not answered at once; their completions wait here, as a real alert
    // waits for the user.
    bool holdAlertAnswers = false;
    QList<std::function<void(int)>> heldAlertCompletions;
    // Script: what the next open and save panels return (nullopt = cancelled).
    QQueue<std::optional<QList<QUrl>>> openPanelAnswers;
    QQueue<std::optional<QUrl>> savePanelAnswers;

    // Record.
    QList<RecordedAlert> alerts;
    QList<OpenPanelOptions> openPanels;
    QList<SavePanelOptions> savePanels;
    QList<QUrl> revealed;
    // The files the user asked to see.
    QList<QUrl> shownOnRequest;
    QList<QUrl> openedUrls;
    QStringList clipboard;
};

} // namespace vellora::test
