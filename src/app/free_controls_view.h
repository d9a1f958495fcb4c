/*
 * Declares the Free tab's panel widget. The constructor builds every child at once through the
 * private make* builders, which fill the widget pointers, and refresh then reads the view model
 * and pushes its state into those widgets. The panel keeps references to the view model, edit
 * session and transcription service, so all three must outlive it. The public getters hand out the
 * child widgets themselves, so code outside the panel can reach each control directly.
 */
#pragma once

// The Free tab's panel: on-device transcription, the highlight-lead and auto-cut blocks, silence
// detection, the export menu and the "Cut Settings" card. It keeps nothing of its own: every
// control reads a setting of the state object and writes it through its setter. Main thread.

#include <QWidget>

class QAbstractButton;
class QLabel;
class QSlider;

namespace vellora {

// Forward declarations are enough here because the header only names these types through
// references and pointers.
class EditSession;
class ExportBlock;
class ModernButton;
struct ControlsServices;
class SettingBlock;
class SwitchButton;
class TranscriptionService;
class VelloraViewModel;

class FreeControlsView : public QWidget
{
    Q_OBJECT

public:
    // Builds the whole panel and shows the current state before returning; services supplies the
    // edit session, transcription service and exports.
    FreeControlsView(VelloraViewModel &viewModel,
                     const ControlsServices &services,
                     QWidget *parent = nullptr);

    ModernButton *transcribeButton() const { return m_transcribe; }
    QWidget *transcribeProgress() const { return m_transcribeProgress; }
    QAbstractButton *cancelButton() const { return m_cancel; }
    ModernButton *detectButton() const { return m_detect; }
    QWidget *analyzingRow() const { return m_analyzing; }
    QWidget *resultRow() const { return m_resultRow; }
    QLabel *resultLabel() const { return m_resultLabel; }
    QAbstractButton *clearButton() const { return m_clear; }
    SettingBlock *highlightBlock() const { return m_highlight; }
    SettingBlock *autoCutBlock() const { return m_autoCut; }
    ExportBlock *exportBlock() const { return m_export; }
    QSlider *thresholdSlider() const { return m_threshold; }
    QLabel *thresholdLabel() const { return m_thresholdLabel; }
    QSlider *minDurationSlider() const { return m_minDuration; }
    QLabel *minDurationLabel() const { return m_minDurationLabel; }
    QSlider *blipsSlider() const { return m_blips; }
    QLabel *blipsLabel() const { return m_blipsLabel; }
    SwitchButton *snapSwitch() const { return m_snap; }
    QSlider *paddingBeforeSlider() const { return m_before; }
    QSlider *paddingAfterSlider() const { return m_after; }
    QLabel *paddingBeforeLabel() const { return m_beforeLabel; }
    QLabel *paddingAfterLabel() const { return m_afterLabel; }

private:
    // Each builder creates its section parented to the panel and assigns the matching widget
    // pointers; refresh relies on all of them being set.
    QWidget *makeTranscriptionSection();
    QWidget *makeSilenceSection();
    QWidget *makeCutSettingsCard();
    void refresh();

    // Held by reference, not owned: every write from a control goes through these.
    VelloraViewModel &m_viewModel;
    EditSession &m_edits;
    TranscriptionService &m_transcription;
    // Null until the constructor runs its builders; the widgets belong to their Qt parents, not to
    // these pointers.
    ModernButton *m_transcribe = nullptr;
    QWidget *m_transcribeProgress = nullptr;
    QAbstractButton *m_cancel = nullptr;
    ModernButton *m_detect = nullptr;
    QWidget *m_analyzing = nullptr;
    QWidget *m_resultRow = nullptr;
    QLabel *m_resultLabel = nullptr;
    QAbstractButton *m_clear = nullptr;
    SettingBlock *m_highlight = nullptr;
    SettingBlock *m_autoCut = nullptr;
    ExportBlock *m_export = nullptr;
    QSlider *m_threshold = nullptr;
    QLabel *m_thresholdLabel = nullptr;
    QSlider *m_minDuration = nullptr;
    QLabel *m_minDurationLabel = nullptr;
    QSlider *m_blips = nullptr;
    QLabel *m_blipsLabel = nullptr;
    SwitchButton *m_snap = nullptr;
    QSlider *m_before = nullptr;
    QSlider *m_after = nullptr;
    QLabel *m_beforeLabel = nullptr;
    QLabel *m_afterLabel = nullptr;
};

} // namespace vellora
