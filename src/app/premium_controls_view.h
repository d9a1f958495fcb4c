#pragma once

// The Premium tab's panel. Without a stored key: the sign-in panel with the highlight-lead and
// auto-cut blocks below it. With one: the account header over a row of precise transcription,
// editing with an AI assistant, silence removal, the two blocks, the cut padding and the export
// menu. The tab owns its sign-in flow; it re-reads the key store when the error overlay signs
// out. Main thread.

#include <QPointer>
#include <QWidget>

#include <memory>

class QAbstractButton;
class QLabel;
class QSlider;

namespace vellora {

class AccountHeader;
class BrowserSignIn;
class EditSession;
class ExportBlock;
class ExportService;
class MCPConnectGuideSheet;
class CloudService;
struct ControlsServices;
class ModernButton;
class SettingBlock;
class SignInPanel;
class SwitchButton;
class TranscriptionService;
class VelloraViewModel;

// "Remove Silences": the button, the count with Clear, and the sensitivity and length sliders.
class SilenceRemovalSection : public QWidget
{
    Q_OBJECT

public:
    SilenceRemovalSection(VelloraViewModel &viewModel,
                          EditSession &edits,
                          QWidget *parent = nullptr);

    ModernButton *detectButton() const { return m_detect; }
    QWidget *progressLine() const { return m_progress; }
    QWidget *resultLine() const { return m_result; }
    QLabel *resultLabel() const { return m_resultLabel; }
    QAbstractButton *clearButton() const { return m_clear; }
    QSlider *sensitivitySlider() const { return m_sensitivity; }
    QLabel *sensitivityLabel() const { return m_sensitivityLabel; }
    QSlider *minLengthSlider() const { return m_minLength; }
    QLabel *minLengthLabel() const { return m_minLengthLabel; }

private:
    void refresh();

    VelloraViewModel &m_viewModel;
    EditSession &m_edits;
    ModernButton *m_detect = nullptr;
    QWidget *m_progress = nullptr;
    QWidget *m_result = nullptr;
    QLabel *m_resultLabel = nullptr;
    QAbstractButton *m_clear = nullptr;
    QSlider *m_sensitivity = nullptr;
    QLabel *m_sensitivityLabel = nullptr;
    QSlider *m_minLength = nullptr;
    QLabel *m_minLengthLabel = nullptr;
};

class PremiumControlsView : public QWidget
{
    Q_OBJECT

public:
    // The account header goes into `accountHeaderSlot` when one is given (the strip's tab-bar
    // row, which leaves the tools the strip's whole height), else above the tools.
    PremiumControlsView(VelloraViewModel &viewModel,
                        const ControlsServices &services,
                        QWidget *parent = nullptr,
                        QWidget *accountHeaderSlot = nullptr);
    ~PremiumControlsView() override;

    BrowserSignIn &signIn() const { return *m_signIn; }
    bool showsSignedIn() const { return m_signedInShown; }
    QWidget *signedOutLayout() const { return m_signedOut; }
    QWidget *signedInLayout() const { return m_signedIn; }
    SignInPanel *signInPanel() const { return m_signInPanel; }
    AccountHeader *accountHeader() const;

    ModernButton *preciseButton() const { return m_precise; }
    SwitchButton *lowBandwidthSwitch() const { return m_lowBandwidth; }
    QLabel *estimateLabel() const { return m_estimate; }
    QLabel *lastUploadLabel() const { return m_lastUpload; }
    ModernButton *fetchTranscriptButton() const { return m_fetchTranscript; }
    QWidget *progressBox() const { return m_progressBox; }
    QAbstractButton *cancelButton() const { return m_cancel; }
    ModernButton *connectButton() const { return m_connect; }
    ModernButton *fetchEditsButton() const { return m_fetchEdits; }
    QWidget *cutCountRow() const { return m_cutCountRow; }
    QLabel *cutCountLabel() const { return m_cutCountLabel; }
    QAbstractButton *clearCutsButton() const { return m_clearCuts; }
    SilenceRemovalSection *silenceSection() const { return m_silence; }
    SettingBlock *highlightBlock() const { return m_highlight; }
    SettingBlock *autoCutBlock() const { return m_autoCut; }
    ExportBlock *exportBlock() const { return m_export; }
    QSlider *paddingBeforeSlider() const { return m_before; }
    QSlider *paddingAfterSlider() const { return m_after; }
    QLabel *paddingBeforeLabel() const { return m_beforeLabel; }
    QLabel *paddingAfterLabel() const { return m_afterLabel; }
    // The connector guide while it is open.
    MCPConnectGuideSheet *guideSheet() const { return m_guide; }

private:
    QWidget *makeSignedOut();
    QWidget *makeSignedIn();
    QWidget *makePreciseSection(QWidget *parent);
    QWidget *makeAISection(QWidget *parent);
    QWidget *makePaddingSection(QWidget *parent);
    void showLayout();
    void refresh();

    VelloraViewModel &m_viewModel;
    EditSession &m_edits;
    TranscriptionService &m_transcription;
    // The application's, so that a waiting sign-in outlives this view.
    CloudService &m_cloud;
    ExportService &m_exports;
    BrowserSignIn *m_signIn = nullptr;
    bool m_signedInShown = false;
    QWidget *m_signedOut = nullptr;
    QWidget *m_signedIn = nullptr;
    SignInPanel *m_signInPanel = nullptr;
    QWidget *m_accountHeaderSlot = nullptr;
    QPointer<AccountHeader> m_accountHeader;
    ModernButton *m_precise = nullptr;
    SwitchButton *m_lowBandwidth = nullptr;
    QLabel *m_estimate = nullptr;
    QLabel *m_lastUpload = nullptr;
    ModernButton *m_fetchTranscript = nullptr;
    QWidget *m_idleBox = nullptr;
    QWidget *m_progressBox = nullptr;
    QAbstractButton *m_cancel = nullptr;
    ModernButton *m_connect = nullptr;
    ModernButton *m_fetchEdits = nullptr;
    QWidget *m_cutCountRow = nullptr;
    QLabel *m_cutCountLabel = nullptr;
    QAbstractButton *m_clearCuts = nullptr;
    SilenceRemovalSection *m_silence = nullptr;
    SettingBlock *m_highlight = nullptr;
    SettingBlock *m_autoCut = nullptr;
    ExportBlock *m_export = nullptr;
    QSlider *m_before = nullptr;
    QSlider *m_after = nullptr;
    QLabel *m_beforeLabel = nullptr;
    QLabel *m_afterLabel = nullptr;
    MCPConnectGuideSheet *m_guide = nullptr;
};

// The estimate line's texts.
QString uploadEstimateText(double megabytes);
QString lastUploadText(qint64 bytes);

} // namespace vellora
