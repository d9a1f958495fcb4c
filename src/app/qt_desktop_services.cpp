/*
 * Carries out the program's desktop requests on a Qt desktop: alerts and file dialogs on the
 * active window or the main window, links in the browser, text to the clipboard, and file reveals.
 * A reveal asks the session bus's FileManager1 service to show the file, without waiting for the
 * answer. When the bus or the service fails, it falls back to opening the file's folder. When that
 * fails too, it tells the user the path in a notice or an alert. m_mainWindow, m_fileLocationSaid
 * and m_fileLocationNotice are shared across reveals, so later fallbacks depend on what earlier
 * ones did.
 */
#include "app/qt_desktop_services.h"

#include "app/alert_dialog.h"
#include "app/file_location_notice.h"
#include "app/main_window.h"
#include "platform/log.h"
#include "widgets/edge_overlay.h"

#include <QApplication>
#include <QClipboard>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>

namespace vellora {

namespace {

// Example: an empty title with the message "Choose media" gives a dialog titled "Choose media"; a
// non-empty title wins and the message is not shown.
QString dialogTitle(const QString &title, const QString &message)
{
    // Qt's dialogs have no message line; the title carries the message when there is no title.
    return title.isEmpty() ? message : title;
}

} // namespace

void QtDesktopServices::openContainingFolder(const QUrl &fileUrl, bool asked)
{
    const QString file = fileUrl.toLocalFile();
    const QString folder = QFileInfo(file).absolutePath();
    // The folder is checked first, so a deleted folder is never handed to the desktop. openUrl's
    // result counts as success only when some handler accepted the folder.
    if (QFileInfo(folder).isDir() && QDesktopServices::openUrl(QUrl::fromLocalFile(folder)))
        return;
    // Without a file manager the user would learn nothing of where the file went. The window
    // says so once, without stopping the user; the next files written are named in the log
    // alone, but a user who asks to see a file is always answered.
    qCInfo(Log::app, "No file manager could show %s", qUtf8Printable(file));
    // While the notice is still shown it names the latest file: an earlier path would send the
    // user to where this file is not.
    if (m_fileLocationNotice && m_fileLocationNotice->isVisible()) {
        // Updating the visible notice returns before m_fileLocationSaid is read, so even unasked
        // reveals replace the shown path.
        m_fileLocationNotice->showPath(QDir::toNativeSeparators(file));
        return;
    }
    // After the first notice, reveals made after a write (asked false) are only logged; a reveal
    // the user asked for always goes on.
    if (m_fileLocationSaid && !asked)
        return;
    m_fileLocationSaid = true;
    // With no main window there is nothing to lay a notice over, so an alert names the path
    // instead; it still counts as the one unasked notice.
    if (!m_mainWindow) {
        presentAlert(QStringLiteral("File Location"),
                     QStringLiteral("No file manager could show the file. It is here:\n%1")
                         .arg(QDir::toNativeSeparators(file)),
                     AlertStyle::Informational, {QStringLiteral("OK")});
        return;
    }
    if (!m_fileLocationNotice) {
        // In the program's window it lies over the transcript's head, as the save notice does,
        // and leaves the controls strip and the export progress at the transcript's foot
        // uncovered.
        QWidget *host = m_mainWindow;
        QWidget *anchor = m_mainWindow;
        Qt::Edge edge = Qt::BottomEdge;
        // qobject_cast yields null for any other kind of window, and the notice then lies along
        // the bottom of that window itself.
        if (auto *main = qobject_cast<MainWindow *>(m_mainWindow.data())) {
            host = main->mainColumn();
            anchor = main->transcriptColumnSlot();
            edge = Qt::TopEdge;
        }
        // The notice is parented to its host, so it goes when the host goes; the QPointer then
        // reads null and the next fallback builds a new one. Its copy callback calls back into
        // this object.
        m_fileLocationNotice =
            new FileLocationNotice([this](const QString &text) { copyToClipboard(text); }, host);
        // The overlay is given the notice, the anchor and the edge picked above; no pointer to it
        // is kept here.
        new EdgeOverlay(m_fileLocationNotice, anchor, edge);
    }
    m_fileLocationNotice->showPath(QDir::toNativeSeparators(file));
}

QtDesktopServices::QtDesktopServices(QString fileManagerService)
    : m_fileManagerService(std::move(fileManagerService))
{}

QWidget *QtDesktopServices::dialogParent() const
{
    // A dialog opened from a secondary window sits on that window. When neither window exists, the
    // result is null and dialogs have no parent.
    if (QWidget *active = QApplication::activeWindow())
        return active;
    return m_mainWindow.data();
}

void QtDesktopServices::presentAlert(const QString &title,
                                     const QString &message,
                                     AlertStyle style,
                                     const QStringList &buttons,
                                     std::function<void(int)> completion)
{
    // An empty button list still gets one "OK" button, so every alert has a way to close.
    const QStringList titles = buttons.isEmpty() ? QStringList{QStringLiteral("OK")} : buttons;
    auto *alert = new AlertDialog(title, message, style, titles, dialogParent());
    alert->present(std::move(completion));
}

std::optional<QList<QUrl>> QtDesktopServices::runOpenPanel(const OpenPanelOptions &options)
{
    // The dialog runs modally through exec(). Cancelling, or accepting with nothing selected,
    // gives nullopt.
    QFileDialog dialog(dialogParent(), dialogTitle(options.title, options.message),
                       options.directory);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    // Directories win over multiple selection: with both options set, the dialog picks a single
    // folder.
    if (options.canChooseDirectories)
        dialog.setFileMode(QFileDialog::Directory);
    else if (options.allowsMultipleSelection)
        dialog.setFileMode(QFileDialog::ExistingFiles);
    else
        dialog.setFileMode(QFileDialog::ExistingFile);
    if (!options.nameFilters.isEmpty())
        dialog.setNameFilters(options.nameFilters);
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    const QList<QUrl> chosen = dialog.selectedUrls();
    if (chosen.isEmpty())
        return std::nullopt;
    return chosen;
}

std::optional<QUrl> QtDesktopServices::runSavePanel(const SavePanelOptions &options)
{
    QFileDialog dialog(dialogParent(), dialogTitle(options.title, options.message),
                       options.directory);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    if (!options.nameFilters.isEmpty())
        dialog.setNameFilters(options.nameFilters);
    // The suggested name is preselected in the name field. The default suffix is added by
    // QFileDialog only when the typed name has no suffix.
    if (!options.suggestedName.isEmpty())
        dialog.selectFile(options.suggestedName);
    if (!options.defaultSuffix.isEmpty())
        dialog.setDefaultSuffix(options.defaultSuffix);
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    const QList<QUrl> chosen = dialog.selectedUrls();
    if (chosen.isEmpty())
        return std::nullopt;
    // A save dialog yields one file; only the first URL is returned.
    return chosen.first();
}

void QtDesktopServices::revealInFileManager(const QUrl &fileUrl)
{
    // A reveal made after writing a file counts as unasked, so its fallback notice is shown at
    // most once.
    reveal(fileUrl, false);
}

void QtDesktopServices::showInFileManager(const QUrl &fileUrl)
{
    // The user asked for this reveal, so the fallback always answers it.
    reveal(fileUrl, true);
}

void QtDesktopServices::reveal(const QUrl &fileUrl, bool asked)
{
    // A non-local URL is dropped without a fallback or a notice.
    if (!fileUrl.isLocalFile())
        return;
    QDBusMessage call = QDBusMessage::createMethodCall(
        m_fileManagerService, QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    // ShowItems takes a list of URIs and a startup id; the startup id is left empty.
    call << QStringList{fileUrl.toString(QUrl::FullyEncoded)} << QString();
    QDBusConnection bus = QDBusConnection::sessionBus();
    // With no session bus the fallback runs at once, synchronously.
    if (!bus.isConnected()) {
        openContainingFolder(fileUrl, asked);
        return;
    }
    // The call is asynchronous so the interface does not wait on the file manager. The lambda
    // captures this, so this object must still exist when the reply arrives.
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [this, fileUrl, asked](QDBusPendingCallWatcher *finished) {
                         // Any error leads to the fallback, whether the service has no owner or
                         // the call was rejected. A successful call needs nothing more.
                         if (finished->isError()) {
                             qCDebug(Log::app, "File manager reveal unavailable: %s",
                                     qUtf8Printable(finished->error().message()));
                             openContainingFolder(fileUrl, asked);
                         }
                         // The watcher deletes itself after either outcome.
                         finished->deleteLater();
                     });
}

void QtDesktopServices::openUrl(const QUrl &url)
{
    // The scheme is lowered so the comparison ignores case; "HTTPS" is accepted like "https".
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("https") && scheme != QLatin1String("http") &&
        scheme != QLatin1String("mailto")) {
        qCWarning(Log::app, "Refused to open a link with the scheme %s", qUtf8Printable(scheme));
        return;
    }
    QDesktopServices::openUrl(url);
}

void QtDesktopServices::copyToClipboard(const QString &text)
{
    // The text goes to the main clipboard, replacing what it held.
    QGuiApplication::clipboard()->setText(text);
}

} // namespace vellora
