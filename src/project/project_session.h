#pragma once

// Which project is open, whether it has unsaved changes, and the recent projects. Main thread.

#include "model/state_part.h"

#include <QList>
#include <QUrl>
#include <QUuid>

#include <optional>

namespace vellora {

class ProjectSession : public StatePart
{
    Q_OBJECT

public:
    using StatePart::StatePart;

    const std::optional<QUrl> &currentProjectPath() const { return m_currentProjectPath; }
    std::optional<QUuid> currentProjectId() const { return m_currentProjectId; }
    bool hasUnsavedChanges() const { return m_hasUnsavedChanges; }
    const QList<QUrl> &recentProjects() const { return m_recentProjects; }
    // Why the open edit is not on disk, from the last save or autosave of it that failed, until
    // a save of it succeeds or another project opens; empty when nothing failed.
    const QString &saveProblem() const { return m_saveProblem; }

private:
    friend class ProjectStore;

    std::optional<QUrl> m_currentProjectPath;
    std::optional<QUuid> m_currentProjectId;
    bool m_hasUnsavedChanges = false;
    QList<QUrl> m_recentProjects;
    QString m_saveProblem;
};

} // namespace vellora
