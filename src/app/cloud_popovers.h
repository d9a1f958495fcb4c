#pragma once

// The two cloud buttons of the top bar and their popovers: the cuts inspector (every cut region
// with its start, reason and length; a click seeks to a second before it) and the versions menu
// (the assistant's completed edit versions; a click applies one). Each reads the state object
// when it changes, at most once per event-loop turn, and redraws only when what it shows
// changed. Main thread.

#include "model/records.h"
#include "platform/next_turn.h"

#include <QFrame>
#include <QPointer>
#include <QWidget>

#include <optional>

class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace vellora {

class CloudService;
class EditSession;
class FlatButton;
class VelloraViewModel;

// "%d:%02d" of whole seconds (no hour field); "--:--" for a time that is not a finite number
// within the range of whole seconds.
QString cutTimeString(double seconds);
// "%.1fs removed" of the cut's length.
QString cutRemovedText(const RepetitionRegion &region);
// The parts of a version row's second line joined with " · ".
QString versionSubtitle(const AIEditVersion &version);
// Whether a version shows the "MCP" badge.
bool hasMcpBadge(const AIEditVersion &version);

// A frameless popup under its button, closed by a click outside.
class Popover : public QFrame
{
    Q_OBJECT

public:
    Popover(int width, QWidget *parent);
    // Shows the popover centred under `anchor`.
    void showUnder(QWidget *anchor);
    // Whether the last close came from a press on its anchor, which is then forgotten: the click
    // on the button that closed the popover must not open it again.
    bool takeClosedByAnchorPress();

signals:
    void hidden();

protected:
    void paintEvent(QPaintEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;

private:
    QPointer<QWidget> m_anchor;
    bool m_closedByAnchorPress = false;
};

class CutsInspector : public QWidget
{
    Q_OBJECT

public:
    CutsInspector(VelloraViewModel &viewModel, EditSession &edits, QWidget *parent = nullptr);

    FlatButton *button() const { return m_button; }
    Popover *popover() const { return m_popover; }
    bool showPopover() const;
    void togglePopover();
    // The rows of the open list, top to bottom.
    QList<QWidget *> rows() const;

private:
    void refresh();
    void rebuildRows();
    void redrawButton();

    VelloraViewModel &m_viewModel;
    EditSession &m_edits;
    NextTurn m_refreshSoon{this, [this] { refresh(); }};
    QList<RepetitionRegion> m_shown;
    bool m_rowsStale = true;
    FlatButton *m_button = nullptr;
    Popover *m_popover = nullptr;
    QLabel *m_total = nullptr;
    QScrollArea *m_scroll = nullptr;
    QWidget *m_list = nullptr;
    QVBoxLayout *m_rows = nullptr;
};

class VersionsMenu : public QWidget
{
    Q_OBJECT

public:
    VersionsMenu(VelloraViewModel &viewModel, CloudService &cloud, QWidget *parent = nullptr);

    FlatButton *button() const { return m_button; }
    Popover *popover() const { return m_popover; }
    bool showPopover() const;
    bool dotShown() const { return m_dotShown; }
    // Refreshes the versions, then opens or closes the popover.
    void click();
    QList<QWidget *> rows() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    struct Snapshot
    {
        QList<AIEditVersion> versions;
        std::optional<QString> active;
        bool dot = false;
        friend bool operator==(const Snapshot &, const Snapshot &) = default;
    };
    void refresh();
    void rebuildRows();
    void redrawButton();

    VelloraViewModel &m_viewModel;
    CloudService &m_cloud;
    NextTurn m_refreshSoon{this, [this] { refresh(); }};
    Snapshot m_shown;
    bool m_dotShown = false;
    FlatButton *m_button = nullptr;
    Popover *m_popover = nullptr;
    QScrollArea *m_scroll = nullptr;
    QWidget *m_list = nullptr;
    QVBoxLayout *m_rows = nullptr;
};

} // namespace vellora
