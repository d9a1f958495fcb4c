/*
 * Builds the Premium tab's controls and keeps them matched to the shared state.
 * PremiumControlsView stacks a signed-out panel and a signed-in panel in one layout and shows
 * exactly one of them, chosen by whether the browser sign-in holds an API key. Buttons, switches
 * and sliders send their changes to the edit session's document, the transcription service or the
 * cloud service. refresh then reads the view model's media, transcription and cut parts back into
 * the widgets whenever one of those parts changes. SilenceRemovalSection follows the same loop of
 * writing out and reading back for silence detection and its two sliders.
 */
#include "app/premium_controls_view.h"

#include "app/account_panel.h"
#include "app/connect_guide_sheet.h"
#include "app/control_widgets.h"
#include "app/controls_services.h"
#include "cloud/browser_sign_in.h"
#include "cloud/cloud_service.h"
#include "editor/switch_button.h"
#include "editor/theme.h"
#include "model/edit_session.h"
#include "platform/texts.h"
#include "state/vellora_view_model.h"
#include "transcription/transcription_service.h"
#include "widgets/appearance.h"
#include "widgets/symbol_icons.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QSlider>
#include <QVBoxLayout>

#include <algorithm>

namespace vellora {

// Negative estimates are clamped to zero and one decimal place is kept, so -0.3 shows as "~0.0 MB"
// and 12.34 as "~12.3 MB".
QString uploadEstimateText(double megabytes)
{
    return QString::asprintf("Estimated upload: ~%.1f MB", std::max(0.0, megabytes));
}

// Divides by 1048576 (1024 × 1024), so 5242880 bytes reads "(Last: 5.0 MB)" and 1500000 bytes
// reads "(Last: 1.4 MB)".
QString lastUploadText(qint64 bytes)
{
    return QString::asprintf("(Last: %.1f MB)", static_cast<double>(bytes) / 1048576.0);
}

// --- SilenceRemovalSection ---

SilenceRemovalSection::SilenceRemovalSection(VelloraViewModel &viewModel,
                                             EditSession &edits,
                                             QWidget *parent)
    : QWidget(parent), m_viewModel(viewModel), m_edits(edits)
{
    setObjectName(QStringLiteral("removeSilencesSection"));
    auto *column = sectionColumn(this, 10);
    column->addWidget(makeSectionHeader(QStringLiteral("speaker.slash.circle.fill"),
                                        Theme::Palette::accent, 20,
                                        QStringLiteral("Remove Silences"), 14, this));
    // The progress panel is built once; after that, refresh only shows it while detection runs and
    // hides it otherwise.
    auto *progress = new RoundedPanel(Theme::Palette::surfaceAlt, 6, this);
    auto *progressLayout = new QVBoxLayout(progress);
    progressLayout->setContentsMargins(12, 12, 12, 12);
    progressLayout->addWidget(makeProgressRow(QStringLiteral("Analyzing audio…"), progress));
    m_progress = progress;
    column->addWidget(progress);
    m_detect = new ModernButton(QStringLiteral("Detect & Remove Silence"),
                                QStringLiteral("waveform.path.ecg"), Theme::Palette::accent,
                                Theme::Palette::accentHover, this);
    // Starts detection through the edit session's loudness part; refresh then reflects the run by
    // reading isDetectingSilence and silenceRegions from the cut state.
    connect(m_detect, &ModernButton::triggered, this,
            [this] { m_edits.loudness().detectSilence(); });
    column->addWidget(m_detect);

    // The shared builder returns the label, the Clear button and the row together; all three are
    // kept so refresh can set the text and hide the whole row.
    const SilenceResultRow result =
        makeSilenceResultRow(m_edits,
                             {Theme::Palette::surfaceAlt, Theme::Palette::inkSecondary,
                              QMargins(10, 6, 10, 6), 12, 11, 10, QMargins(8, 3, 8, 3)},
                             this);
    m_resultLabel = result.text;
    m_clear = result.clear;
    m_result = result.row;
    column->addWidget(m_result);

    const QColor captionColor = Theme::Ink::secondaryOnDark;
    auto *sensitivity = new QVBoxLayout;
    sensitivity->setSpacing(2);
    m_sensitivityLabel = makeCaption(QString(), 10, captionColor, this);
    sensitivity->addWidget(m_sensitivityLabel);
    // The slider's integer steps run from -55 to -25; SliderScale converts a step to the
    // document's threshold and back, so the slider and refresh use the same scale.
    m_sensitivity = makeThresholdSlider(-55, -25, this);
    // The slider writes only to the document; its position and label are set again by refresh from
    // the cut state.
    connect(m_sensitivity, &QSlider::valueChanged, this, [this](int step) {
        m_edits.document().setSilenceThreshold(SliderScale::thresholdDecibels(step));
    });
    sensitivity->addWidget(m_sensitivity);
    QLabel *help = makeCaption(
        QStringLiteral("Lower = only near-silence is cut; higher = quieter speech counts too"), 8,
        captionColor, this, QFont::Normal);
    help->setWordWrap(true);
    sensitivity->addWidget(help);
    column->addLayout(sensitivity);

    auto *length = new QVBoxLayout;
    length->setSpacing(2);
    m_minLengthLabel = makeCaption(QString(), 10, captionColor, this);
    length->addWidget(m_minLengthLabel);
    // Steps 1 to 20 are turned into seconds by SliderScale::minLengthSeconds; refresh turns the
    // stored duration back into a step with minLengthStep.
    m_minLength = makeSlider(1, 20, this);
    connect(m_minLength, &QSlider::valueChanged, this, [this](int step) {
        m_edits.document().setMinimumSilenceDuration(SliderScale::minLengthSeconds(step));
    });
    length->addWidget(m_minLength);
    column->addLayout(length);
    column->addStretch(1);

    // refresh runs again whenever the media or cut part changes; the direct call after it fills
    // the widgets before any change arrives.
    connectToParts({&m_viewModel.media(), &m_viewModel.cuts()}, this,
                   &SilenceRemovalSection::refresh);
    refresh();
}

void SilenceRemovalSection::refresh()
{
    const CutState &cuts = m_viewModel.cuts();
    // Both the button and the progress panel are keyed to the same isDetectingSilence flag, so
    // exactly one of them is visible at a time.
    m_detect->setVisible(!cuts.isDetectingSilence());
    // With no media file loaded, the button only takes on the disabled look here.
    m_detect->setDisabledLook(m_viewModel.media().mediaFiles().isEmpty());
    m_progress->setVisible(cuts.isDetectingSilence());
    m_result->setVisible(!cuts.silenceRegions().isEmpty());
    showText(m_resultLabel, Texts::countText("%n silence(s) cut", cuts.silenceRegions().size()));
    // Slider positions come from the cut state, not from the sliders' own values, so a threshold
    // or length changed elsewhere moves the sliders too.
    showStep(m_sensitivity, SliderScale::thresholdStep(cuts.silenceThreshold()));
    showText(m_sensitivityLabel, SliderScale::sensitivityText(cuts.silenceThreshold()));
    showStep(m_minLength, SliderScale::minLengthStep(cuts.minimumSilenceDuration()));
    showText(m_minLengthLabel, QStringLiteral("Min length: ") +
                                   SliderScale::minLengthText(cuts.minimumSilenceDuration()));
}

// --- PremiumControlsView ---

PremiumControlsView::PremiumControlsView(VelloraViewModel &viewModel,
                                         const ControlsServices &services,
                                         QWidget *parent,
                                         QWidget *accountHeaderSlot)
    : QWidget(parent), m_viewModel(viewModel), m_edits(services.edits),
      m_transcription(services.transcription), m_cloud(services.cloud), m_exports(services.exports),
      m_accountHeaderSlot(accountHeaderSlot)
{
    setObjectName(QStringLiteral("premiumControlsPanel"));
    // The sign-in object comes from the cloud service; refreshAccount runs before the panels are
    // built and before showLayout first reads the key state.
    m_signIn = &m_cloud.browserSignIn();
    m_signIn->refreshAccount();
    auto *stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    // Both panels are built up front and kept; showLayout only toggles their visibility, so the
    // signed-in widgets and their connections exist even while signed out.
    m_signedOut = makeSignedOut();
    m_signedIn = makeSignedIn();
    stack->addWidget(m_signedOut);
    stack->addWidget(m_signedIn);

    // A sign-in change swaps the panels; a change in media, transcription or cuts refreshes the
    // signed-in tools.
    connect(m_signIn, &BrowserSignIn::changed, this, &PremiumControlsView::showLayout);
    connectToParts({&m_viewModel.media(), &m_viewModel.transcription(), &m_viewModel.cuts()}, this,
                   &PremiumControlsView::refresh);
    // showLayout must run after makeSignedIn, because it also toggles the account header that
    // makeSignedIn creates.
    showLayout();
    refresh();
}

// A header placed in the slot is parented to the slot, not to this view, so it is not removed with
// this view's children; because m_accountHeader is a QPointer, data() is null if the slot already
// deleted the header, and the delete then does nothing.
PremiumControlsView::~PremiumControlsView()
{
    // A header lent to the strip's slot goes with the panel it belongs to.
    if (m_accountHeaderSlot)
        delete m_accountHeader.data();
}

// Returns null once the header has been deleted, because the member is a QPointer.
AccountHeader *PremiumControlsView::accountHeader() const
{
    return m_accountHeader;
}

void PremiumControlsView::showLayout()
{
    // The result is stored so that showsSignedIn reports the layout last chosen, not a fresh key
    // check.
    m_signedInShown = m_signIn->hasApiKey();
    m_signedOut->setVisible(!m_signedInShown);
    m_signedIn->setVisible(m_signedInShown);
    // A header in the slot sits outside m_signedIn, so hiding that panel would not hide it; it is
    // toggled here on its own.
    if (m_accountHeaderSlot && m_accountHeader)
        m_accountHeader->setVisible(m_signedInShown);
}

QWidget *PremiumControlsView::makeSignedOut()
{
    auto *panel = new RoundedPanel(Theme::Palette::surfaceAlt, 6, this);
    panel->setObjectName(QStringLiteral("premiumSignedOut"));
    // The text drawn in the default colour (the section titles) stands on the light panel, not
    // on the dark window.
    QPalette palette = panel->palette();
    palette.setColor(QPalette::WindowText, Theme::Palette::ink);
    panel->setPalette(palette);
    auto *row = new QHBoxLayout(panel);
    row->setContentsMargins(32, 12, 32, 12);
    row->setSpacing(20);
    // The panel gets the same sign-in object whose changed signal drives showLayout.
    m_signInPanel = new SignInPanel(*m_signIn, panel);
    row->addWidget(m_signInPanel, 1);
    row->addWidget(makeSectionDivider(100, panel));
    // These two blocks are separate instances from the signed-in ones and use the ink for a light
    // background; both pairs read and write the same view model and edit session.
    row->addWidget(new SettingBlock(m_viewModel, m_edits, SettingBlock::Kind::highlightLead,
                                    ControlsTab::premium, Theme::Ink::secondaryOnLight, panel));
    row->addWidget(new SettingBlock(m_viewModel, m_edits, SettingBlock::Kind::autoCut,
                                    ControlsTab::premium, Theme::Ink::secondaryOnLight, panel));
    return panel;
}

QWidget *PremiumControlsView::makeSignedIn()
{
    auto *panel = new QWidget(this);
    panel->setObjectName(QStringLiteral("premiumSignedIn"));
    auto *column = new QVBoxLayout(panel);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // With a slot, the header is parented to it and added to the slot's layout; layout() is
    // dereferenced, so the slot must already have a layout.
    if (m_accountHeaderSlot) {
        m_accountHeader = new AccountHeader(*m_signIn, m_accountHeaderSlot);
        m_accountHeaderSlot->layout()->addWidget(m_accountHeader);
    } else {
        m_accountHeader = new AccountHeader(*m_signIn, panel);
        auto *headerRow = new QHBoxLayout;
        headerRow->setContentsMargins(16, 0, 16, 14);
        headerRow->addWidget(m_accountHeader);
        column->addLayout(headerRow);
    }

    // Seven sections side by side would need a window far wider than the smallest one: the two
    // setting blocks share a column, and so do the padding and the export cards. The gaps are
    // what lets the row fit a 1024-pixel screen.
    auto *tools = new QWidget(panel);
    tools->setObjectName(QStringLiteral("premiumToolRow"));
    auto *row = new QHBoxLayout(tools);
    row->setContentsMargins(8, 12, 8, 12);
    row->setSpacing(8);
    // The stretch factors 1, 2, 0 and 1 share out the spare width among the sections, so the AI
    // section gets twice a plain share and the setting-blocks column keeps its preferred width.
    row->addWidget(makePreciseSection(tools), 1);
    row->addWidget(makeSectionDivider(80, tools));
    // Its text wraps: the more width it has, the fewer lines it takes of the strip's height.
    row->addWidget(makeAISection(tools), 2);
    row->addWidget(makeSectionDivider(80, tools));
    m_silence = new SilenceRemovalSection(m_viewModel, m_edits, tools);
    row->addWidget(m_silence, 1);
    row->addWidget(makeSectionDivider(80, tools));
    m_highlight = new SettingBlock(m_viewModel, m_edits, SettingBlock::Kind::highlightLead,
                                   ControlsTab::premium, Theme::Ink::secondaryOnDark, tools);
    m_autoCut = new SettingBlock(m_viewModel, m_edits, SettingBlock::Kind::autoCut,
                                 ControlsTab::premium, Theme::Ink::secondaryOnDark, tools);
    // The highlight and auto-cut blocks are stacked in one column that is added without stretch.
    row->addWidget(makeSettingBlocksColumn(m_highlight, m_autoCut, tools));
    auto *cards = new QWidget(tools);
    auto *cardsColumn = sectionColumn(cards, 8);
    // Padding and export share one column, and the stretch below them keeps both cards at the top.
    cardsColumn->addWidget(makePaddingSection(cards));
    auto *exportCard = new RoundedPanel(Theme::Palette::surfaceAlt, 10, cards);
    auto *exportLayout = new QVBoxLayout(exportCard);
    exportLayout->setContentsMargins(12, 12, 12, 12);
    m_export = new ExportBlock(m_viewModel, m_exports, ControlsTab::premium, exportCard);
    exportLayout->addWidget(m_export);
    cardsColumn->addWidget(exportCard);
    cardsColumn->addStretch(1);
    row->addWidget(cards, 1);
    column->addWidget(tools, 1);
    return panel;
}

QWidget *PremiumControlsView::makePreciseSection(QWidget *parent)
{
    auto *section = new QWidget(parent);
    auto *column = sectionColumn(section, 12);
    column->setContentsMargins(0, 6, 0, 0);
    column->addWidget(makeSectionHeader(QStringLiteral("server.rack"), Theme::Palette::accent, 20,
                                        QStringLiteral("Precise Transcription"), 14, section));

    auto *box = new RoundedPanel(Theme::Palette::surfaceAlt, 6, section);
    box->setOutline(Theme::Palette::hairline);
    auto *boxColumn = new QVBoxLayout(box);
    boxColumn->setContentsMargins(12, 12, 12, 12);
    boxColumn->setSpacing(8);
    auto *progressRow = new QHBoxLayout;
    progressRow->setSpacing(8);
    progressRow->addWidget(new BusyIndicator(Theme::Palette::accent, 16, box));
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(
        makeCaption(QStringLiteral("Processing on server..."), 12, Theme::Palette::ink, box));
    texts->addWidget(makeCaption(QStringLiteral("Polling for results..."), 10,
                                 Theme::Palette::inkSecondary, box, QFont::Normal));
    progressRow->addLayout(texts);
    progressRow->addStretch(1);
    boxColumn->addLayout(progressRow);
    m_cancel = makePillButton(QStringLiteral("Cancel"), 11, Theme::Ink::cutOnSoft,
                              Theme::Palette::cutSoft, QMargins(10, 4, 10, 4), box);
    // Ends the running job: the upload is aborted and no poll follows.
    connect(m_cancel, &QAbstractButton::clicked, this,
            [this] { m_transcription.cancelTranscription(); });
    boxColumn->addWidget(m_cancel, 0, Qt::AlignHCenter);
    // refresh shows this progress box while a transcription runs and the idle box below otherwise;
    // the texts in it are fixed and report no real progress.
    m_progressBox = box;
    column->addWidget(box);

    auto *idle = new QWidget(section);
    auto *idleColumn = sectionColumn(idle, 8);
    m_precise = new ModernButton(QStringLiteral("Precise Transcribe"), QStringLiteral("bolt.fill"),
                                 Theme::Palette::accent, Theme::Palette::accentHover, idle);
    // Starts the server transcription of all media; refresh swaps to the progress box once the
    // transcription state reports it running.
    connect(m_precise, &ModernButton::triggered, this,
            [this] { m_transcription.transcribeAllWithWhisperX(); });
    idleColumn->addWidget(m_precise);
    m_lowBandwidth = new SwitchButton(QStringLiteral("Low bandwidth mode"), idle);
    m_lowBandwidth->setFont(Appearance::font(11, QFont::Medium));
    m_lowBandwidth->setCheckable(true);
    m_lowBandwidth->setTint(Theme::Palette::accent);
    m_lowBandwidth->setLabelColor(Theme::Ink::secondaryOnDark);
    m_lowBandwidth->setToolTip(
        QStringLiteral("Use lower bitrate/sample rate to reduce upload size."));
    // Writes to the service only when the new value differs from the transcription state, so the
    // switch echoing the state back causes no second write.
    connect(m_lowBandwidth, &QAbstractButton::toggled, this, [this](bool on) {
        if (on != m_viewModel.transcription().lowBandwidthMode())
            m_transcription.setLowBandwidthMode(on);
    });
    idleColumn->addWidget(m_lowBandwidth);
    auto *estimateRow = new QHBoxLayout;
    estimateRow->setContentsMargins(0, 2, 0, 2);
    estimateRow->setSpacing(8);
    m_estimate = makeCaption(QString(), 10, Theme::Ink::secondaryOnDark, idle, QFont::Normal);
    m_lastUpload = makeCaption(QString(), 10, Theme::Ink::secondaryOnDark, idle, QFont::Normal);
    estimateRow->addWidget(m_estimate);
    estimateRow->addWidget(m_lastUpload);
    estimateRow->addStretch(1);
    idleColumn->addLayout(estimateRow);
    m_fetchTranscript =
        new ModernButton(QStringLiteral("Fetch Results"), QStringLiteral("arrow.down.circle.fill"),
                         Theme::Palette::inkSecondary, Theme::Palette::inkSecondary, idle);
    // Asks the server for finished transcriptions when clicked, not on a timer kept here.
    connect(m_fetchTranscript, &ModernButton::triggered, this,
            [this] { m_transcription.checkServerForTranscriptions(); });
    idleColumn->addWidget(m_fetchTranscript);
    m_idleBox = idle;
    column->addWidget(idle);
    column->addStretch(1);
    return section;
}

QWidget *PremiumControlsView::makeAISection(QWidget *parent)
{
    auto *section = new QWidget(parent);
    // Closer than the other sections: at the smallest width its text wraps to four lines.
    auto *column = sectionColumn(section, 8);
    column->addWidget(makeSectionHeader(QStringLiteral("sparkles"), Theme::Palette::accent, 20,
                                        QStringLiteral("Edit with AI"), 14, section));
    QLabel *about = makeCaption(QStringLiteral("Edit by talking to your AI. Claude, ChatGPT, or "
                                               "any assistant that supports connectors (MCP)."),
                                11, Theme::Ink::secondaryOnDark, section, QFont::Normal);
    about->setWordWrap(true);
    column->addWidget(about);
    m_connect = new ModernButton(QStringLiteral("Connect with AI"), QStringLiteral("link"),
                                 Theme::Palette::accent, Theme::Palette::accentHover, section);
    connect(m_connect, &ModernButton::triggered, this, [this] {
        // While a guide sheet is open, more clicks do nothing, so at most one sheet exists at a
        // time.
        if (m_guide)
            return;
        // The sheet is parented to the top-level window, not to this panel.
        m_guide = new MCPConnectGuideSheet(m_viewModel.accountKeyStore(), m_viewModel.settings(),
                                           m_viewModel.desktopServices(), window());
        // The sheet is deleted when it closes, and the destroyed handler clears m_guide so the
        // next click opens a fresh sheet instead of stopping at the guard.
        m_guide->setAttribute(Qt::WA_DeleteOnClose);
        connect(m_guide, &QObject::destroyed, this, [this] { m_guide = nullptr; });
        m_guide->open();
    });
    column->addWidget(m_connect);
    m_fetchEdits =
        new ModernButton(QStringLiteral("Fetch Results"), QStringLiteral("arrow.down.circle.fill"),
                         Theme::Palette::inkSecondary, Theme::Palette::inkSecondary, section);
    connect(m_fetchEdits, &ModernButton::triggered, this,
            [this] { m_cloud.fetchAIEditResultsNow(); });
    column->addWidget(m_fetchEdits);

    auto *countRow = new RoundedPanel(Theme::Palette::surfaceAlt, 6, section);
    auto *countLayout = new QHBoxLayout(countRow);
    countLayout->setContentsMargins(10, 6, 10, 6);
    auto *scissors = new QLabel(countRow);
    // The icon is drawn at this widget's device pixel ratio, so its size in pixels follows the
    // screen's scaling.
    scissors->setPixmap(SymbolIcons::pixmap(QStringLiteral("scissors.circle.fill"), 12,
                                            Theme::Palette::accent, devicePixelRatioF()));
    countLayout->addWidget(scissors);
    m_cutCountLabel = makeCaption(QString(), 11, Theme::Palette::inkSecondary, countRow);
    countLayout->addWidget(m_cutCountLabel);
    countLayout->addStretch(1);
    m_clearCuts = makePillButton(QStringLiteral("Clear"), 10, Theme::Ink::accentOnSoft,
                                 Theme::Palette::accentSoft, QMargins(8, 3, 8, 3), countRow);
    // Clears only the AI edits in the document; refresh then hides the row once the cut state has
    // no AI edit regions.
    connect(m_clearCuts, &QAbstractButton::clicked, this,
            [this] { m_edits.document().clearAIEdits(); });
    countLayout->addWidget(m_clearCuts);
    m_cutCountRow = countRow;
    column->addWidget(countRow);
    column->addStretch(1);
    return section;
}

QWidget *PremiumControlsView::makePaddingSection(QWidget *parent)
{
    auto *card = new RoundedPanel(Theme::Palette::surfaceAlt, 6, parent);
    auto *column = new QVBoxLayout(card);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(8);
    column->addWidget(makeSectionHeader(QStringLiteral("arrow.left.and.right.square.fill"),
                                        Theme::Palette::accent, 18, QStringLiteral("Padding"), 14,
                                        card, Theme::Palette::ink));
    // The lambda sets the given member pointers through references, so after the two calls
    // m_beforeLabel, m_before, m_afterLabel and m_after are all set before the connections below
    // use them.
    const auto group = [&](QLabel *&label, QSlider *&slider) {
        auto *layout = new QVBoxLayout;
        layout->setSpacing(2);
        label = makeCaption(QString(), 10, Theme::Ink::secondaryOnLight, card);
        // Each side's padding slider runs from 0 to 30 frames.
        slider = makeSlider(0, 30, card);
        layout->addWidget(label);
        layout->addWidget(slider);
        column->addLayout(layout);
    };
    group(m_beforeLabel, m_before);
    group(m_afterLabel, m_after);
    // Here each slider writes only its own count.
    connect(m_before, &QSlider::valueChanged, this,
            [this](int frames) { m_edits.document().setCutBufferFramesBefore(frames); });
    connect(m_after, &QSlider::valueChanged, this,
            [this](int frames) { m_edits.document().setCutBufferFramesAfter(frames); });
    return card;
}

// Sets every signed-in widget from the view model and the services; it runs at construction and on
// each change of media, transcription or cuts, even while the signed-out panel is the one shown.
void PremiumControlsView::refresh()
{
    const bool hasMedia = !m_viewModel.media().mediaFiles().isEmpty();
    const TranscriptionState &transcription = m_viewModel.transcription();
    m_progressBox->setVisible(transcription.isTranscribing());
    m_idleBox->setVisible(!transcription.isTranscribing());
    m_precise->setDisabledLook(!hasMedia);
    // The QSignalBlocker stops setChecked from emitting toggled, so matching the switch to the
    // state does not call back into the service.
    if (m_lowBandwidth->isChecked() != transcription.lowBandwidthMode()) {
        const QSignalBlocker blocker(m_lowBandwidth);
        m_lowBandwidth->setChecked(transcription.lowBandwidthMode());
    }
    // The estimate is asked of the transcription service on each refresh, not read from the
    // transcription state.
    showText(m_estimate, uploadEstimateText(m_transcription.estimatedUploadSizeMB()));
    const std::optional<qint64> last = transcription.lastUploadSizeBytes();
    // The label is hidden until an upload size is known, and its text is emptied then as well.
    m_lastUpload->setVisible(last.has_value());
    showText(m_lastUpload, last ? lastUploadText(*last) : QString());

    const CutState &cuts = m_viewModel.cuts();
    // The row appears only while the cut state holds at least one AI edit region; the count fills
    // the %n.
    m_cutCountRow->setVisible(!cuts.aiEditRegions().isEmpty());
    showText(m_cutCountLabel, Texts::countText("%n cut(s)", cuts.aiEditRegions().size()));
    // Frame counts are cast to int for the sliders, and the labels show the same counts, so 3 and
    // 5 frames read "Before: 3f" and "After: 5f".
    showStep(m_before, static_cast<int>(cuts.cutBufferFramesBefore()));
    showStep(m_after, static_cast<int>(cuts.cutBufferFramesAfter()));
    showText(m_beforeLabel, QStringLiteral("Before: %1f").arg(cuts.cutBufferFramesBefore()));
    showText(m_afterLabel, QStringLiteral("After: %1f").arg(cuts.cutBufferFramesAfter()));
}

} // namespace vellora
