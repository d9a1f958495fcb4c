#pragma once

// One row of the projects sidebar: a project file with its name and modification date, marked
// when it is the open project. A click asks to open it; the context menu renames it, reveals it
// in the file manager or removes it from the list. Main thread.

#include <QDateTime>
#include <QList>
#include <QPoint>
#include <QUrl>
#include <QWidget>

#include <optional>

namespace vellora {

class ElidedLabel;
class InputClock;
class SymbolLabel;
class ProjectStore;
class VelloraViewModel;

class ProjectRow : public QWidget
{
    Q_OBJECT

public:
    ProjectRow(const QUrl &projectUrl,
               VelloraViewModel &viewModel,
               ProjectStore &projects,
               QWidget *parent = nullptr);

    const QUrl &projectUrl() const { return m_projectUrl; }
    bool isCurrentProject() const;
    bool isHovered() const { return m_isHovered; }
    // Whether the row shows the keyboard's focus: the list has it and this is its current row.
    bool showsFocus() const { return m_showsFocus; }
    void setShowsFocus(bool shown);

    // Re-reads the open project and the file's modification date, and shows the date as seen
    // at `now`.
    void refresh(const QDateTime &now);
    // Shows the date last read as seen at `now`; reads nothing.
    void showDate(const QDateTime &now);
    // The modification date last read, if the file had one.
    const std::optional<QDateTime> &modifiedDate() const { return m_modified; }

    // The rename alert with its name field; "Rename" hands the typed text to the state object.
    void promptRename();
    // The context menu's entries, in order.
    QList<QAction *> contextActions() const;

    ElidedLabel *nameLabel() const { return m_name; }
    ElidedLabel *dateLabel() const { return m_date; }
    SymbolLabel *iconLabel() const { return m_icon; }
    SymbolLabel *checkmark() const { return m_check; }

signals:
    // The row was clicked; the list opens the project once the click has been handled.
    void tapped(const QUrl &projectUrl);
    void removeRequested(const QUrl &projectUrl);

protected:
    void paintEvent(QPaintEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;

private:
    void setHovered(bool hovered);
    void applyLook();

    QUrl m_projectUrl;
    VelloraViewModel &m_viewModel;
    ProjectStore &m_projects;
    InputClock &m_clock;
    bool m_isHovered = false;
    bool m_showsFocus = false;
    bool m_pressed = false;
    // Whether the pointer was on the row while the button was down, from the press on: one
    // entry each time it crossed the row's edge, with the stamp of the event that showed it.
    // Read where the window system does not say where a release was made.
    struct Crossing
    {
        quint64 stamp = 0;
        bool inside = true;
    };
    QList<Crossing> m_crossings;
    bool m_isCurrent = false;
    std::optional<QDateTime> m_modified;

    SymbolLabel *m_icon = nullptr;
    ElidedLabel *m_name = nullptr;
    ElidedLabel *m_date = nullptr;
    SymbolLabel *m_check = nullptr;
    QAction *m_renameAction = nullptr;
    QAction *m_revealAction = nullptr;
    QAction *m_separator = nullptr;
    QAction *m_removeAction = nullptr;
};

} // namespace vellora
