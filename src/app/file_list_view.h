#pragma once

// The projects sidebar: which project is open, the project files of the recent list, and the
// project commands (new, open, save, save as, import). It reads the state object on every
// change and calls its project operations. Main thread.

#include <QDateTime>
#include <QList>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <optional>

class QAction;
class QScrollArea;
class QVBoxLayout;

namespace vellora {

class ElidedLabel;
class FlatButton;
class MediaLibrary;
class ProjectRow;
class SymbolLabel;
class ProjectStore;
class VelloraViewModel;

class FileListView : public QWidget
{
    Q_OBJECT

public:
    FileListView(VelloraViewModel &viewModel,
                 ProjectStore &projects,
                 MediaLibrary &mediaLibrary,
                 QWidget *parent = nullptr);

    void refresh();

    // Opens the project of a row; the row of the open project changes nothing. Pending word cuts
    // are applied and a pending autosave written first, so that nothing of the project being
    // left is lost.
    void openProjectOfRow(const QUrl &projectUrl);
    void removeFromRecents(const QUrl &projectUrl);

    // The clock the rows' dates are relative to; the system's unless a test sets another.
    void setClock(std::function<QDateTime()> clock);
    // Whether the rows' dates are being brought up to date as time passes.
    bool datesFollowTheClock() const { return m_dateTimer.isActive(); }

    // For tests.
    QWidget *projectCard() const { return m_card; }
    ElidedLabel *cardName() const { return m_cardName; }
    ElidedLabel *cardClips() const { return m_cardClips; }
    QWidget *unsavedMark() const { return m_unsaved; }
    QWidget *emptyState() const { return m_emptyState; }
    QWidget *recentSection() const { return m_recentSection; }
    QList<ProjectRow *> rows() const { return m_rows; }
    // The list of the rows: one Tab stop, whose current row the arrow keys move and Return
    // opens.
    QWidget *rowList() const { return m_rowList; }
    FlatButton *newButton() const { return m_newButton; }
    FlatButton *openButton() const { return m_openButton; }
    FlatButton *saveMenuButton() const { return m_saveButton; }
    QAction *saveAction() const { return m_saveAction; }
    QAction *saveAsAction() const { return m_saveAsAction; }
    FlatButton *importButton() const { return m_importButton; }
    QString saveMenuSymbol() const { return m_saveSymbol; }

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void changeEvent(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void rebuildRows();
    void refreshRows();
    // Shows the rows' dates as of now and sets the timer for the next time one reads otherwise.
    void showDates();
    // The row the keyboard works on: the one last moved to, else the open project's, else the
    // first.
    ProjectRow *keyboardRow() const;
    void moveKeyboardRow(int step);
    void showKeyboardRow();

    VelloraViewModel &m_viewModel;
    ProjectStore &m_projects;
    MediaLibrary &m_mediaLibrary;

    QWidget *m_card = nullptr;
    ElidedLabel *m_cardName = nullptr;
    ElidedLabel *m_cardClips = nullptr;
    QWidget *m_unsaved = nullptr;
    QWidget *m_emptyState = nullptr;
    QWidget *m_recentSection = nullptr;
    QWidget *m_emptySpacer = nullptr;
    QVBoxLayout *m_rowsLayout = nullptr;
    QScrollArea *m_rowScroller = nullptr;
    QWidget *m_rowList = nullptr;
    std::optional<QUrl> m_keyboardUrl;
    QList<ProjectRow *> m_rows;
    QList<QUrl> m_shownUrls;
    std::optional<QUrl> m_rowsProjectPath;
    bool m_rowsUnsaved = false;

    FlatButton *m_newButton = nullptr;
    FlatButton *m_openButton = nullptr;
    FlatButton *m_saveButton = nullptr;
    QAction *m_saveAction = nullptr;
    QAction *m_saveAsAction = nullptr;
    FlatButton *m_importButton = nullptr;
    QString m_saveSymbol;
    std::function<QDateTime()> m_clock = [] { return QDateTime::currentDateTime(); };
    QTimer m_dateTimer;
};

} // namespace vellora
