#pragma once

// The projects the user took out of the sidebar's list with "Remove from Recents". The sidebar
// lists the projects folder, so a removal must outlive every later listing (and a restart) to
// stick: the removed files are kept in the settings until the project is opened or saved
// again, or its file is gone. Main thread (it reads and writes the settings).

#include <QList>
#include <QUrl>

namespace vellora {

class Settings;

// Remembers `url` as removed.
void rememberRemovedRecentProject(Settings &settings, const QUrl &url);

// Forgets a removal of `url`: the project was opened or saved again.
void forgetRemovedRecentProject(Settings &settings, const QUrl &url);

// `projects` without the removed ones. Removals whose file no longer exists are forgotten, so
// the stored list stays as short as the folder.
QList<QUrl> withoutRemovedRecentProjects(Settings &settings, QList<QUrl> projects);

} // namespace vellora
