/*
 * Builds the Free tab's panel in one horizontal row: transcription stacked over silence detection,
 * the highlight-lead and auto-cut blocks in one column, the export block, and the Cut Settings
 * card, with dividers between them. Each control writes through the edit session or transcription
 * service; nothing is stored in the panel itself. Changes come back through the view model's
 * media, transcription and cuts parts, which all call refresh, and refresh copies that state into
 * every widget. SliderScale converts one way in the slider handlers (step to setting) and the
 * other way in refresh (setting to step and text). The make* builders must run before refresh,
 * because refresh uses every widget pointer they fill.
 */
#include "app/free_controls_view.h"

#include "app/control_widgets.h"
#include "app/controls_services.h"
#include "editor/switch_button.h"
#include "editor/theme.h"
#include "model/edit_session.h"
#include "platform/log.h"
#include "platform/texts.h"
#include "state/vellora_view_model.h"
#include "transcription/transcription_service.h"
#include "widgets/appearance.h"
#include "widgets/symbol_icons.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QSlider>
#include <QVBoxLayout>

namespace vellora {

// m_edits and m_transcription bind to the objects the services struct names, so those objects, not
// the struct, must outlive the panel.
FreeControlsView::FreeControlsView(VelloraViewModel &viewModel,
                                   const ControlsServices &services,
                                   QWidget *parent)
    : QWidget(parent), m_viewModel(viewModel), m_edits(services.edits),
      m_transcription(services.transcription)
{
    setObjectName(QStringLiteral("freeControlsPanel"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(20, 12, 20, 12);
    row->setSpacing(20);
    // Side by side, the row would be wider than the smallest window (a 1024-pixel screen): the
    // transcription and silence sections share a column, so do the two setting blocks, and the
    // Cut Settings card lays its rows out in two columns.
    auto *actions = new QWidget(this);
    auto *actionsColumn = sectionColumn(actions, 16);
    QWidget *transcription = makeTranscriptionSection();
    QWidget *silence = makeSilenceSection();
    // Both builders parent their section to the panel; here they move under the shared column
    // before the layout takes them.
    transcription->setParent(actions);
    silence->setParent(actions);
    actionsColumn->addWidget(transcription);
    actionsColumn->addWidget(silence);
    actionsColumn->addStretch(1);
    // Stretch factors 1, 1 and 2 for this column, export and the card, with the setting blocks at
    // 0: of 200 spare pixels this column and export get 50 each and the card 100.
    row->addWidget(actions, 1);
    row->addWidget(makeSectionDivider(100, this));
    m_highlight = new SettingBlock(m_viewModel, m_edits, SettingBlock::Kind::highlightLead,
                                   ControlsTab::free, Theme::Ink::secondaryOnDark, this);
    m_autoCut = new SettingBlock(m_viewModel, m_edits, SettingBlock::Kind::autoCut,
                                 ControlsTab::free, Theme::Ink::secondaryOnDark, this);
    row->addWidget(makeSettingBlocksColumn(m_highlight, m_autoCut, this));
    row->addWidget(makeSectionDivider(100, this));
    auto *exportSection = new QWidget(this);
    auto *exportColumn = sectionColumn(exportSection, 12);
    m_export = new ExportBlock(m_viewModel, services.exports, ControlsTab::free, exportSection);
    exportColumn->addWidget(m_export);
    exportColumn->addStretch(1);
    row->addWidget(exportSection, 1);
    row->addWidget(makeSectionDivider(100, this));
    row->addWidget(makeCutSettingsCard(), 2);

    // Any change in these three parts runs refresh, so visibility, slider positions and labels
    // follow the state without each handler updating them.
    connectToParts({&m_viewModel.media(), &m_viewModel.transcription(), &m_viewModel.cuts()}, this,
                   &FreeControlsView::refresh);
    // The first refresh makes the widgets match the state before any change arrives.
    refresh();
}

QWidget *FreeControlsView::makeTranscriptionSection()
{
    auto *section = new QWidget(this);
    auto *column = sectionColumn(section, 12);
    column->addWidget(makeSectionHeader(QStringLiteral("mic.circle.fill"), Theme::Palette::accent,
                                        18, QStringLiteral("Transcription"), 13, section));
    m_transcribe = new ModernButton(QStringLiteral("Transcribe"), QStringLiteral("waveform.bubble"),
                                    Theme::Palette::accent, Theme::Palette::accentHover, section);
    // refresh hides this button and shows the progress box while a transcription runs.
    connect(m_transcribe, &ModernButton::triggered, this,
            [this] { m_transcription.transcribeOnDevice(); });
    column->addWidget(m_transcribe);

    auto *box = new RoundedPanel(Theme::Palette::surfaceAlt, 6, section);
    auto *boxColumn = new QVBoxLayout(box);
    boxColumn->setContentsMargins(8, 8, 8, 8);
    boxColumn->setSpacing(8);
    boxColumn->addWidget(makeProgressRow(QStringLiteral("Processing..."), box));
    m_cancel = makePillButton(QStringLiteral("Cancel"), 10, Theme::Ink::cutOnSoft,
                              Theme::Palette::cutSoft, QMargins(8, 3, 8, 3), box);
    // Ends the running job: no words land afterwards.
    connect(m_cancel, &QAbstractButton::clicked, this,
            [this] { m_transcription.cancelTranscription(); });
    boxColumn->addWidget(m_cancel, 0, Qt::AlignHCenter);
    // Kept so refresh can show it only while transcribing; it replaces the Transcribe button
    // rather than sitting beside it.
    m_transcribeProgress = box;
    column->addWidget(box);
    column->addStretch(1);
    return section;
}

QWidget *FreeControlsView::makeSilenceSection()
{
    auto *section = new QWidget(this);
    auto *column = sectionColumn(section, 12);
    column->addWidget(makeSectionHeader(QStringLiteral("speaker.slash.circle.fill"),
                                        Theme::Palette::accent, 18,
                                        QStringLiteral("Silence Detection"), 13, section));
    auto *analyzing = new RoundedPanel(Theme::Palette::surfaceAlt, 6, section);
    auto *analyzingLayout = new QVBoxLayout(analyzing);
    analyzingLayout->setContentsMargins(8, 8, 8, 8);
    analyzingLayout->addWidget(makeProgressRow(QStringLiteral("Analyzing..."), analyzing));
    // Shown by refresh only while silence detection runs, in place of the Detect Silence button.
    m_analyzing = analyzing;
    column->addWidget(analyzing);
    m_detect =
        new ModernButton(QStringLiteral("Detect Silence"), QStringLiteral("waveform.path.ecg"),
                         Theme::Palette::accent, Theme::Palette::accentHover, section);
    connect(m_detect, &ModernButton::triggered, this, [this] {
        qCDebug(Log::app, "Silence button clicked");
        // Detection only starts here; its regions reach the panel through the cuts state, and
        // refresh then shows the result row.
        m_edits.loudness().detectSilence();
    });
    column->addWidget(m_detect);

    QColor rowFill = Theme::Palette::keep;
    // The keep colour at 12% opacity, so the row is tinted rather than solid.
    rowFill.setAlphaF(0.12);
    const SilenceResultRow result =
        makeSilenceResultRow(m_edits,
                             {rowFill, Theme::Ink::secondaryOnDark, QMargins(8, 4, 8, 4), 11, 10, 9,
                              QMargins(6, 2, 6, 2)},
                             section);
    // The row's label, clear button and container are kept so refresh can fill the count and show
    // the row only when regions exist.
    m_resultLabel = result.text;
    m_clear = result.clear;
    m_resultRow = result.row;
    column->addWidget(m_resultRow);
    column->addStretch(1);
    return section;
}

QWidget *FreeControlsView::makeCutSettingsCard()
{
    auto *card = new RoundedPanel(Theme::Palette::surfaceAlt, 6, this);
    card->setObjectName(QStringLiteral("cutSettingsCard"));
    auto *column = new QVBoxLayout(card);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(8);
    QLabel *title =
        makeCaption(QStringLiteral("Cut Settings"), 13, Theme::Palette::ink, card, QFont::DemiBold);
    column->addWidget(title);
    // The seven rows do not fit the strip's height one under the other: they sit in a grid of
    // two columns, read left to right.
    auto *grid = new QGridLayout;
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(6);
    column->addLayout(grid);
    int cell = 0;
    // Each placed item takes the next cell, two per grid row: cell 3 goes to row 1, column 1, and
    // cell 4 to row 2, column 0.
    const auto place = [&](QLayout *layout) {
        grid->addLayout(layout, cell / 2, cell % 2);
        ++cell;
    };
    const auto sliderRow = [&](QLabel *caption, QSlider *slider) {
        auto *group = new QVBoxLayout;
        group->setSpacing(2);
        group->addWidget(caption);
        group->addWidget(slider);
        place(group);
    };
    // Small type on the light card: the palette's secondary ink reads under 4.5:1 as drawn.
    const QColor captionColor = Theme::Ink::secondaryOnLight;

    m_threshold = makeThresholdSlider(-60, 0, card);
    m_thresholdLabel = makeCaption(QString(), 10, captionColor, card);
    sliderRow(m_thresholdLabel, m_threshold);
    // The step is not the setting: SliderScale converts it to the threshold value before it is
    // written, and refresh converts back.
    connect(m_threshold, &QSlider::valueChanged, this, [this](int step) {
        m_edits.document().setSilenceThreshold(SliderScale::thresholdDecibels(step));
    });

    m_minDuration = makeSlider(1, 20, card);
    m_minDurationLabel = makeCaption(QString(), 10, captionColor, card);
    sliderRow(m_minDurationLabel, m_minDuration);
    // Steps 1 to 20 are mapped through SliderScale to a minimum silence length.
    connect(m_minDuration, &QSlider::valueChanged, this, [this](int step) {
        m_edits.document().setMinimumSilenceDuration(SliderScale::minLengthSeconds(step));
    });

    // Its left end is "Off", so blips can be turned off again once they were on.
    m_blips = makeSlider(0, 19, card);
    m_blipsLabel = makeCaption(QString(), 10, captionColor, card);
    sliderRow(m_blipsLabel, m_blips);
    connect(m_blips, &QSlider::valueChanged, this, [this](int step) {
        m_edits.document().setRemoveBlipsDuration(SliderScale::blipsSeconds(step));
    });

    m_snap = new SwitchButton(QStringLiteral("Snap cuts to pauses"), card);
    m_snap->setFont(Appearance::font(10, QFont::Medium));
    m_snap->setCheckable(true);
    m_snap->setTint(Theme::Palette::accent);
    m_snap->setLabelColor(captionColor);
    m_snap->setToolTip(QStringLiteral("Moves every cut edge to the quietest instant nearby so "
                                      "cuts never clip the start or end of a word"));
    // Writes only when the switch differs from the state, so a toggle that already matches sends
    // nothing to the document.
    connect(m_snap, &QAbstractButton::toggled, this, [this](bool on) {
        if (on != m_viewModel.cuts().snapCutsToAudioDips())
            m_edits.document().setSnapCutsToAudioDips(on);
    });
    auto *snapCell = new QVBoxLayout;
    snapCell->addWidget(m_snap);
    place(snapCell);

    // Each padding slider writes its own count first, then the other one.
    m_before = makeSlider(0, 30, card);
    m_beforeLabel = makeCaption(QString(), 10, captionColor, card);
    sliderRow(m_beforeLabel, m_before);
    // Both padding counts always move together: dragging Before to 5 sets Before and After to 5,
    // and refresh then moves the After slider to 5.
    connect(m_before, &QSlider::valueChanged, this, [this](int frames) {
        m_edits.document().setCutBufferFramesBefore(frames);
        m_edits.document().setCutBufferFramesAfter(frames);
    });
    m_after = makeSlider(0, 30, card);
    m_afterLabel = makeCaption(QString(), 10, captionColor, card);
    sliderRow(m_afterLabel, m_after);
    connect(m_after, &QSlider::valueChanged, this, [this](int frames) {
        m_edits.document().setCutBufferFramesAfter(frames);
        m_edits.document().setCutBufferFramesBefore(frames);
    });
    // The stretch keeps the title and grid at the top of the card when the strip is taller than
    // they need.
    column->addStretch(1);
    return card;
}

void FreeControlsView::refresh()
{
    // Without media the two start buttons stay visible; only their look follows hasMedia.
    const bool hasMedia = !m_viewModel.media().mediaFiles().isEmpty();
    const bool transcribing = m_viewModel.transcription().isTranscribing();
    // The Transcribe button and the progress box swap, so exactly one of them shows at a time.
    m_transcribe->setVisible(!transcribing);
    m_transcribe->setDisabledLook(!hasMedia);
    m_transcribeProgress->setVisible(transcribing);

    const CutState &cuts = m_viewModel.cuts();
    // Detect Silence and the Analyzing box swap the same way, driven by the detection flag.
    m_detect->setVisible(!cuts.isDetectingSilence());
    m_detect->setDisabledLook(!hasMedia);
    m_analyzing->setVisible(cuts.isDetectingSilence());
    m_resultRow->setVisible(!cuts.silenceRegions().isEmpty());
    // The region count fills %n: with 3 regions the label gets the text countText builds for 3.
    showText(m_resultLabel, Texts::countText("%n region(s)", cuts.silenceRegions().size()));

    showStep(m_threshold, SliderScale::thresholdStep(cuts.silenceThreshold()));
    showText(m_thresholdLabel, SliderScale::thresholdText(cuts.silenceThreshold()));
    showStep(m_minDuration, SliderScale::minLengthStep(cuts.minimumSilenceDuration()));
    showText(m_minDurationLabel, QStringLiteral("Min Duration: ") +
                                     SliderScale::minLengthText(cuts.minimumSilenceDuration()));
    showStep(m_blips, SliderScale::blipsStep(cuts.removeBlipsDuration()));
    showText(m_blipsLabel, SliderScale::blipsText(cuts.removeBlipsDuration()));
    // Compared first and set under a signal blocker, so the toggled handler does not fire and
    // write the same value back.
    if (m_snap->isChecked() != cuts.snapCutsToAudioDips()) {
        const QSignalBlocker blocker(m_snap);
        m_snap->setChecked(cuts.snapCutsToAudioDips());
    }
    // Clamped to the sliders' 0 to 30 range: a count of 45 puts the slider at 30, while the label
    // below still shows 45 because it uses the unclamped count.
    showStep(m_before, static_cast<int>(std::clamp<qint64>(cuts.cutBufferFramesBefore(), 0, 30)));
    showStep(m_after, static_cast<int>(std::clamp<qint64>(cuts.cutBufferFramesAfter(), 0, 30)));
    showText(m_beforeLabel,
             QStringLiteral("Padding Before: %1f").arg(cuts.cutBufferFramesBefore()));
    showText(m_afterLabel, QStringLiteral("Padding After: %1f").arg(cuts.cutBufferFramesAfter()));
}

} // namespace vellora
