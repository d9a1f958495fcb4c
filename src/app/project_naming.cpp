/*
 * Turns a project's file URL into the name shown to the user, and gives "Untitled" when no project
 * is open.
 */
#include "app/project_naming.h"

namespace vellora {

QString projectDisplayName(const QUrl &projectUrl)
{
    const QString name = projectUrl.fileName();
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return dot > 0 ? name.left(dot) : name;
}

QString topBarProjectName(const std::optional<QUrl> &projectPath)
{
    return projectPath ? projectDisplayName(*projectPath) : QStringLiteral("Untitled");
}

} // namespace vellora
