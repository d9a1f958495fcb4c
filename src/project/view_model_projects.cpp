// Project operations of VelloraViewModel: autosave, the recent list and the projects folder.

#include "model/vellora_view_model.h"

namespace vellora {

void VelloraViewModel::scheduleAutosave(double delaySeconds)
{
    Q_UNUSED(delaySeconds);
}

void VelloraViewModel::loadRecentProjects() {}

void VelloraViewModel::loadProjectsFromDirectory() {}

void VelloraViewModel::autoCreateProject() {}

} // namespace vellora
