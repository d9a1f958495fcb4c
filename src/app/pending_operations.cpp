// TEMPORARY: stand-ins for project operations that the sidebar calls and that the projects
// subsystem (src/project/view_model_projects.cpp) has not defined yet. Delete this file when
// that subsystem defines renameProject, removeFromRecentProjects and saveRecentProjects.

#include "model/vellora_view_model.h"
#include "platform/desktop_services.h"
#include "platform/log.h"
#include "platform/settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

namespace vellora {

void VelloraViewModel::renameProject(const QUrl &url, const QString &name)
{
    QString cleaned = name.trimmed();
    // A name that is empty after trimming is ignored, with no alert.
    if (cleaned.isEmpty())
        return;
    // Slashes and colons become dashes, so "Intro: Part 1/2" becomes "Intro- Part 1-2" and the
    // file is renamed to "Intro- Part 1-2.vellora" in the same folder.
    cleaned.replace(QLatin1Char('/'), QLatin1Char('-')).replace(QLatin1Char(':'), QLatin1Char('-'));

    const QString oldPath = url.toLocalFile();
    const QString target = QFileInfo(oldPath).dir().filePath(cleaned + QStringLiteral(".vellora"));
    // Comparing cleaned paths makes a rename to the current name do nothing, instead of raising
    // the "already exists" alert.
    if (QDir::cleanPath(target) == QDir::cleanPath(oldPath))
        return;
    if (QFileInfo::exists(target)) {
        desktopServices().presentAlert(
            QStringLiteral("Name Already Used"),
            QStringLiteral("A project named \"%1\" already exists.").arg(cleaned),
            AlertStyle::Warning, {QStringLiteral("OK")});
        return;
    }
    QFile file(oldPath);
    // A failed rename leaves the file where it was and shows the file's own error text.
    if (!file.rename(target)) {
        desktopServices().presentAlert(QStringLiteral("Rename Failed"), file.errorString(),
                                       AlertStyle::Critical, {QStringLiteral("OK")});
        return;
    }
    const QUrl targetUrl = QUrl::fromLocalFile(target);
    // The open project's path follows the rename only when it was the renamed file, and this
    // happens before the list is reloaded from the folder.
    if (currentProjectPath() == url)
        setCurrentProjectPath(targetUrl);
    loadProjectsFromDirectory();
    qCInfo(Log::project, "Renamed project to %s", qUtf8Printable(QFileInfo(target).fileName()));
}

void VelloraViewModel::removeFromRecentProjects(const QUrl &url)
{
    QList<QUrl> kept = recentProjects();
    // removeAll drops every copy of the URL, so duplicates go too, and the shortened list is
    // written to settings at once.
    kept.removeAll(url);
    setRecentProjects(std::move(kept));
    saveRecentProjects();
}

void VelloraViewModel::saveRecentProjects()
{
    QJsonArray array;
    // Each URL is stored fully encoded in one compact JSON array under the recentProjects key.
    for (const QUrl &url : recentProjects())
        array.append(url.toString(QUrl::FullyEncoded));
    settings().setData(QStringLiteral("recentProjects"),
                       QJsonDocument(array).toJson(QJsonDocument::Compact));
}

} // namespace vellora
