#pragma once

// The projects the user took out of the sidebar's list with "Remove from Recents". The sidebar
// lists the projects folder, so a removal must outlive every later listing (and a restart) to
// stick: the removed files are kept in the settings until the project is opened or saved
// again, or its file is gone. Main thread (it reads and writes the settings), except
// goneRemovedRecentProjects(), which looks at the disk and runs with the folder's listing.

#include <QList>
#include <QStringList>
#include <QUrl>

namespace vellora {

class Settings;

// Remembers `url` as removed.
void rememberRemovedRecentProject(Settings &settings, const QUrl &url);

// Forgets a removal of `url`: the project was opened or saved again.
void forgetRemovedRecentProject(Settings &settings, const QUrl &url);

// The removals stored now, for goneRemovedRecentProjects().
QStringList removedRecentProjects(const Settings &settings);

// Of `removals`, those whose file no longer exists. Any thread.
QStringList goneRemovedRecentProjects(const QStringList &removals);

// `projects` without the removed ones. The removals in `gone` (found by
// goneRemovedRecentProjects()) are forgotten, so the stored list stays as short as the folder.
QList<QUrl>
withoutRemovedRecentProjects(Settings &settings, QList<QUrl> projects, const QStringList &gone);

} // namespace vellora
