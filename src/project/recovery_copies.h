#pragma once

// Recovery copies: where an edit goes when the program must end and its project's own file
// cannot take it, and how a later run finds it and puts it back among the user's projects. A
// folder of their own in the application's data folder, away from the projects the user sees.
// Plain file work of any thread; the store runs it off the main thread.

#include "platform/result.h"
#include "project/project_file.h"

#include <QString>

#include <optional>

namespace vellora {

// The folder of the recovery copies; made by the first copy written.
QString recoveryFolder();

// Writes `state` as a new recovery copy named after `fileName` (a project file's name), under
// the first free name; the copy's path.
Result<QString> writeRecoveryCopy(const ProjectState &state, const QString &fileName);

// The newest recovery copy, if any.
std::optional<QString> newestRecoveryCopy();

// Moves the recovery copy at `path` into `projectsFolder` as "NAME (recovered).vellora" (then
// "(recovered 2)"...), never replacing a file there; the path it has there.
Result<QString> restoreRecoveryCopy(const QString &path, const QString &projectsFolder);

} // namespace vellora
