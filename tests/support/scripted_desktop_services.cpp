/*
 * Stands in for the desktop. Each call is appended to a public record list, and calls that need an
 * answer take the next one from a queue the test fills.
 */
#include "support/scripted_desktop_services.h"

namespace vellora::test {

void ScriptedDesktopServices::presentAlert(const QString &title,
                                           const QString &message,
                                           AlertStyle style,
                                           const QStringList &buttons,
                                           std::function<void(int)> completion)
{
    alerts.append({title, message, style, buttons});
    // Completions are held even when they are empty, and the test calls them later with the index
    // it chooses.
    if (holdAlertAnswers) {
        heldAlertCompletions.append(std::move(completion));
        return;
    }
    // Each alert takes one scripted answer; with the queue empty it answers 0, the first button.
    const int answer = alertAnswers.isEmpty() ? 0 : alertAnswers.dequeue();
    if (completion)
        completion(answer);
}

std::optional<QList<QUrl>> ScriptedDesktopServices::runOpenPanel(const OpenPanelOptions &options)
{
    openPanels.append(options);
    // Each panel takes one queued answer, and an empty queue reads as cancelled.
    return openPanelAnswers.isEmpty() ? std::nullopt : openPanelAnswers.dequeue();
}

std::optional<QUrl> ScriptedDesktopServices::runSavePanel(const SavePanelOptions &options)
{
    savePanels.append(options);
    return savePanelAnswers.isEmpty() ? std::nullopt : savePanelAnswers.dequeue();
}

void ScriptedDesktopServices::revealInFileManager(const QUrl &fileUrl)
{
    revealed.append(fileUrl);
}

void ScriptedDesktopServices::showInFileManager(const QUrl &fileUrl)
{
    shownOnRequest.append(fileUrl);
}

void ScriptedDesktopServices::openUrl(const QUrl &url)
{
    openedUrls.append(url);
}

void ScriptedDesktopServices::copyToClipboard(const QString &text)
{
    clipboard.append(text);
}

} // namespace vellora::test
