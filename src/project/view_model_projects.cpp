// Project operations of VelloraViewModel: autosave, the recent list, the projects folder, new,
// open, save, save as and load.

#include "model/vellora_view_model.h"

namespace vellora {

void VelloraViewModel::scheduleAutosave(double delaySeconds)
{
    Q_UNUSED(delaySeconds);
}

void VelloraViewModel::runPendingAutosaveNow() {}

void VelloraViewModel::loadRecentProjects() {}

void VelloraViewModel::loadProjectsFromDirectory() {}

void VelloraViewModel::autoCreateProject() {}

void VelloraViewModel::newProject() {}

void VelloraViewModel::startNewProject() {}

void VelloraViewModel::openProject() {}

void VelloraViewModel::saveProjectAs(std::function<void()> completion)
{
    Q_UNUSED(completion);
}

void VelloraViewModel::saveProjectToURL(const QUrl &url, bool interactive)
{
    Q_UNUSED(url);
    Q_UNUSED(interactive);
}

void VelloraViewModel::loadProjectFromURL(const QUrl &url)
{
    Q_UNUSED(url);
}

} // namespace vellora
