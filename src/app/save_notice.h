#pragma once

// The strip over the head of the transcript column that stays while the open edit is not on
// disk: it says that the changes are not saved and why (the last save or autosave of the project
// failed), and offers to save them elsewhere. It goes once a save succeeds. Main thread.

#include <QFrame>

class QLabel;
class QPushButton;

namespace vellora {

class ProjectSession;
class ProjectStore;

class SaveNotice : public QFrame
{
    Q_OBJECT

public:
    SaveNotice(ProjectSession &session, ProjectStore &store, QWidget *parent = nullptr);

    QString text() const;
    QPushButton *saveAsButton() const { return m_saveAs; }

private:
    void refresh();

    ProjectSession &m_session;
    QLabel *m_text = nullptr;
    QPushButton *m_saveAs = nullptr;
};

} // namespace vellora
