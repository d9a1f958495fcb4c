/*
 * Keeps in the settings a compact JSON array of the URL strings that the user removed from the
 * recent list, and filters project lists against it. Every call reads the stored array anew, so a
 * change made in between is seen. Storing an empty list deletes the key rather than writing an
 * empty array.
 */
#include "project/removed_recent_projects.h"

#include "platform/settings.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>

namespace vellora {

namespace {

const QString kRemovedRecentProjectsKey = QStringLiteral("removedRecentProjects");

// Files are told apart by their URLs' absolute forms, as the recent list tells them apart.
QString absoluteForm(const QUrl &url)
{
    return url.toString(QUrl::FullyEncoded);
}

QStringList storedRemovals(const Settings &settings)
{
    // A missing key gives an empty list. Bytes that are not a JSON array also give an empty list,
    // and non-string entries are skipped.
    const std::optional<QByteArray> stored = settings.dataValue(kRemovedRecentProjectsKey);
    if (!stored)
        return {};
    QStringList removed;
    for (const QJsonValue &value : QJsonDocument::fromJson(*stored).array()) {
        if (value.isString())
            removed.append(value.toString());
    }
    return removed;
}

void storeRemovals(Settings &settings, const QStringList &removed)
{
    if (removed.isEmpty()) {
        settings.remove(kRemovedRecentProjectsKey);
        return;
    }
    settings.setData(
        kRemovedRecentProjectsKey,
        QJsonDocument(QJsonArray::fromStringList(removed)).toJson(QJsonDocument::Compact));
}

} // namespace

void rememberRemovedRecentProject(Settings &settings, const QUrl &url)
{
    QStringList removed = storedRemovals(settings);
    // A URL already stored is not added again, so each appears at most once.
    if (removed.contains(absoluteForm(url)))
        return;
    removed.append(absoluteForm(url));
    storeRemovals(settings, removed);
}

void forgetRemovedRecentProject(Settings &settings, const QUrl &url)
{
    QStringList removed = storedRemovals(settings);
    // The settings are written only when an entry was actually removed.
    if (removed.removeAll(absoluteForm(url)) > 0)
        storeRemovals(settings, removed);
}

QStringList removedRecentProjects(const Settings &settings)
{
    return storedRemovals(settings);
}

QStringList goneRemovedRecentProjects(const QStringList &removals)
{
    QStringList gone;
    for (const QString &entry : removals) {
        const QUrl url(entry);
        // A non-local URL counts as gone, as does a local file that no longer exists.
        if (!url.isLocalFile() || !QFileInfo::exists(url.toLocalFile()))
            gone.append(entry);
    }
    return gone;
}

QList<QUrl>
withoutRemovedRecentProjects(Settings &settings, QList<QUrl> projects, const QStringList &gone)
{
    // Read again rather than taken from the check: a removal made while the folder was listed
    // must hold too.
    QStringList removed = storedRemovals(settings);
    if (removed.isEmpty())
        return projects;
    const QSet<QString> forgotten(gone.begin(), gone.end());
    // The settings are rewritten only when at least one gone entry was dropped.
    if (removed.removeIf([&forgotten](const QString &entry) { return forgotten.contains(entry); }) >
        0)
        storeRemovals(settings, removed);
    const QSet<QString> hidden(removed.begin(), removed.end());
    // Compared as FullyEncoded strings, the same form the entries were stored in.
    projects.removeIf([&hidden](const QUrl &url) { return hidden.contains(absoluteForm(url)); });
    return projects;
}

} // namespace vellora
