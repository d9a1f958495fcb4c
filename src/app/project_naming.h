#pragma once

// How a project file is named to the user. Pure; any thread.

#include <QString>
#include <QUrl>

#include <optional>

namespace vellora {

// The file name without its last extension: "Talk.vellora" reads "Talk", "Talk.vellora.json"
// reads "Talk.vellora". A leading dot starts no extension.
QString projectDisplayName(const QUrl &projectUrl);

// The top bar's project item: "Untitled" without a project file.
QString topBarProjectName(const std::optional<QUrl> &projectPath);

} // namespace vellora
