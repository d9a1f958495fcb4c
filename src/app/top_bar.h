#pragma once

// The bar across the top of the main window: sidebar toggle, brand, project name, the durations
// pill, the place of the cloud buttons, the Export menu and the controls toggle. It keeps no
// state: it reads the state object on every change, starts exports, and asks the main window to
// flip its two flags. Main thread.

#include "platform/next_turn.h"

#include <QWidget>

class QAction;
class QLabel;
class QMenu;

namespace vellora {

class CloudService;
class CutsInspector;
class EditSession;
class ElidedLabel;
class ExportService;
class FlatButton;
class SymbolLabel;
class VelloraViewModel;
class VersionsMenu;

class VelloraTopBar : public QWidget
{
    Q_OBJECT

public:
    VelloraTopBar(VelloraViewModel &viewModel,
                  EditSession &edits,
                  CloudService &cloud,
                  ExportService &exports,
                  QWidget *parent = nullptr);

    // The main window's flags, as the toggles draw them.
    void setShowSidebar(bool shown);
    void setShowControls(bool shown);

    // Re-reads everything shown from the state object. Changes of the state object call it once
    // the event loop runs again, when the observers of the change have done their work too (the
    // effective cuts go stale only after the change is announced).
    void refresh();

    // Where the cuts inspector and the versions menu go, between the pill and the Export menu.
    QWidget *cloudButtonsSlot() const { return m_cloudSlot; }
    CutsInspector *cutsInspector() const { return m_cutsInspector; }
    VersionsMenu *versionsMenu() const { return m_versionsMenu; }

    // For tests and accessibility.
    ElidedLabel *projectNameLabel() const { return m_projectName; }
    QWidget *durationsPill() const { return m_pill; }
    QString originalDurationText() const;
    QString editedDurationText() const;
    FlatButton *sidebarToggle() const { return m_sidebarToggle; }
    FlatButton *controlsToggle() const { return m_controlsToggle; }
    FlatButton *exportButton() const { return m_exportButton; }
    QMenu *exportMenu() const { return m_exportMenu; }

signals:
    void sidebarToggleRequested();
    void controlsToggleRequested();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QWidget *makeStat(const QString &label, bool accent, QLabel **valueLabel);

    VelloraViewModel &m_viewModel;
    EditSession &m_edits;
    ExportService &m_exports;
    NextTurn m_refreshSoon{this, [this] { refresh(); }};
    bool m_showSidebar = true;
    bool m_showControls = true;

    FlatButton *m_sidebarToggle = nullptr;
    ElidedLabel *m_projectName = nullptr;
    QWidget *m_pill = nullptr;
    QLabel *m_originalValue = nullptr;
    QLabel *m_editedValue = nullptr;
    QWidget *m_cloudSlot = nullptr;
    CutsInspector *m_cutsInspector = nullptr;
    VersionsMenu *m_versionsMenu = nullptr;
    FlatButton *m_exportButton = nullptr;
    QMenu *m_exportMenu = nullptr;
    QAction *m_exportFinalCut = nullptr;
    QAction *m_exportPremiere = nullptr;
    QAction *m_exportResolve = nullptr;
    QAction *m_exportVideo = nullptr;
    QAction *m_exportAudio = nullptr;
    QAction *m_exportTranscript = nullptr;
    FlatButton *m_controlsToggle = nullptr;
};

} // namespace vellora
