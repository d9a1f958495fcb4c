/*
 * Builds the window's top bar as one row, from left to right. The row holds the sidebar toggle,
 * the brand, the project name, a pill of original and edited durations, the cloud buttons, the
 * export menu and the controls toggle. The two toggles only emit signals; whoever handles them
 * reports the new state back through setShowSidebar and setShowControls, which pick the icon and
 * tooltip. Changes in five state parts of the view model only request a refresh. refresh() then
 * reads the current state into the name label, the pill's visibility and texts, the cloud slot's
 * visibility and which export entries are enabled.
 */
#include "app/top_bar.h"

#include "app/cloud_popovers.h"
#include "app/export_enabling.h"
#include "app/project_naming.h"
#include "editor/theme.h"
#include "model/edit_session.h"
#include "model/resources.h"
#include "project/export_service.h"
#include "state/vellora_view_model.h"
#include "widgets/appearance.h"
#include "widgets/shell_widgets.h"
#include "widgets/symbol_icons.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>

namespace vellora {

namespace {

// The bar has a fixed height of 52 pixels; paintEvent draws a hairline along its last row.
constexpr int kBarHeight = 52;

// Active and inactive share one color, so the text does not change when the window loses focus;
// disabled buttons get their own color.
void setButtonTextColor(QWidget *button, const QColor &color, const QColor &disabled)
{
    QPalette palette = button->palette();
    palette.setColor(QPalette::Active, QPalette::ButtonText, color);
    palette.setColor(QPalette::Inactive, QPalette::ButtonText, color);
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, disabled);
    button->setPalette(palette);
}

} // namespace

VelloraTopBar::VelloraTopBar(VelloraViewModel &viewModel,
                             EditSession &edits,
                             CloudService &cloud,
                             ExportService &exports,
                             QWidget *parent)
    : QWidget(parent), m_viewModel(viewModel), m_edits(edits), m_exports(exports)
{
    setObjectName(QStringLiteral("topBar"));
    setFixedHeight(kBarHeight);

    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(16, 0, 16, 0);
    row->setSpacing(12);

    // 1. Sidebar toggle.
    m_sidebarToggle = new FlatButton(this);
    m_sidebarToggle->setObjectName(QStringLiteral("sidebarToggle"));
    m_sidebarToggle->setIconSize(QSize(18, 18));
    connect(m_sidebarToggle, &QToolButton::clicked, this, &VelloraTopBar::sidebarToggleRequested);
    row->addWidget(m_sidebarToggle);

    // 2. Brand.
    auto *brand = new QHBoxLayout;
    brand->setSpacing(8);
    const QPixmap logo = QPixmap::fromImage(velloraLogo());
    // Without a logo image the brand is the name alone.
    if (!logo.isNull()) {
        auto *logoLabel = new QLabel(this);
        logoLabel->setFixedSize(26, 26);
        logoLabel->setPixmap(logo.scaled(26 * devicePixelRatio(), 26 * devicePixelRatio(),
                                         Qt::KeepAspectRatio, Qt::SmoothTransformation));
        logoLabel->setScaledContents(false);
        brand->addWidget(logoLabel);
    }
    auto *name = plainLabel(QStringLiteral("Vellora"), Appearance::font(16, QFont::DemiBold),
                            Theme::Palette::ink, this);
    name->setObjectName(QStringLiteral("brandName"));
    brand->addWidget(name);
    row->addLayout(brand);

    // 3. Separator.
    auto *separator = new FilledRect(Theme::Palette::hairline, this);
    separator->setFixedSize(1, 20);
    row->addWidget(separator);

    // 4. Project.
    auto *project = new QHBoxLayout;
    project->setSpacing(6);
    project->addWidget(
        new SymbolLabel(QStringLiteral("doc.text"), 13, Theme::Palette::inkTertiary, this));
    m_projectName = new ElidedLabel(this);
    m_projectName->setObjectName(QStringLiteral("projectName"));
    m_projectName->setFont(Appearance::font(13, QFont::DemiBold));
    m_projectName->setColor(Theme::Palette::inkSecondary);
    m_projectName->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // The name label takes the row's spare width and elides long names, so they shrink before the
    // fixed pieces do.
    project->addWidget(m_projectName, 1);
    row->addLayout(project, 1);

    // 5. Flexible space.
    row->addStretch(0);

    // 6. Durations pill.
    m_pill = new FilledRect(Theme::Palette::surfaceAlt, this);
    m_pill->setObjectName(QStringLiteral("durationsPill"));
    static_cast<FilledRect *>(m_pill)->setCornerRadius(10);
    auto *pillRow = new QHBoxLayout(m_pill);
    pillRow->setContentsMargins(12, 6, 12, 6);
    pillRow->setSpacing(8);
    // makeStat parents each stat to m_pill, so the pill must exist first. It writes the value
    // label into m_originalValue or m_editedValue through the pointer it is given.
    pillRow->addWidget(makeStat(QStringLiteral("Original"), false, &m_originalValue));
    auto *pillDivider = new FilledRect(Theme::Palette::hairline, m_pill);
    pillDivider->setFixedSize(1, 14);
    pillRow->addWidget(pillDivider);
    pillRow->addWidget(makeStat(QStringLiteral("Edited"), true, &m_editedValue));
    // A fixed size policy keeps the pill at the width of its texts.
    m_pill->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    row->addWidget(m_pill);

    // 7 and 8. The cuts inspector and the versions menu; each hides itself while it has nothing
    // to show, and the slot goes with them when both are hidden.
    m_cloudSlot = new QWidget(this);
    m_cloudSlot->setObjectName(QStringLiteral("cloudButtonsSlot"));
    auto *cloudRow = new QHBoxLayout(m_cloudSlot);
    cloudRow->setContentsMargins(0, 0, 0, 0);
    cloudRow->setSpacing(12);
    m_cutsInspector = new CutsInspector(m_viewModel, m_edits, m_cloudSlot);
    cloudRow->addWidget(m_cutsInspector);
    m_versionsMenu = new VersionsMenu(m_viewModel, cloud, m_cloudSlot);
    cloudRow->addWidget(m_versionsMenu);
    // The slot starts hidden; refresh() below shows it when either list has entries.
    m_cloudSlot->hide();
    row->addWidget(m_cloudSlot);

    // 9. Export menu.
    m_exportButton = new FlatButton(this);
    m_exportButton->setObjectName(QStringLiteral("exportMenuButton"));
    m_exportButton->setText(QStringLiteral("Export"));
    m_exportButton->setFont(Appearance::font(13, QFont::Medium));
    m_exportButton->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    QIcon exportIcon;
    exportIcon.addPixmap(SymbolIcons::pixmap(QStringLiteral("square.and.arrow.up"), 15,
                                             Theme::Palette::inkSecondary),
                         QIcon::Normal);
    exportIcon.addPixmap(
        SymbolIcons::pixmap(QStringLiteral("square.and.arrow.up"), 15,
                            Appearance::withOpacity(Theme::Palette::inkTertiary, 0.6)),
        QIcon::Disabled);
    m_exportButton->setIcon(exportIcon);
    m_exportButton->setIconSize(QSize(15, 15));
    setButtonTextColor(m_exportButton, Theme::Palette::inkSecondary,
                       Appearance::withOpacity(Theme::Palette::inkTertiary, 0.6));
    // InstantPopup opens the menu on any click; the button has no action of its own.
    m_exportButton->setPopupMode(QToolButton::InstantPopup);
    m_exportMenu = new QMenu(m_exportButton);
    m_exportMenu->setObjectName(QStringLiteral("exportMenu"));
    m_exportMenu->addSection(QStringLiteral("Timeline"));
    // The enabled state of each entry is set in refresh(), not here.
    m_exportFinalCut = m_exportMenu->addAction(QStringLiteral("Final Cut Pro…"), this,
                                               [this] { m_exports.exportToFCP(); });
    m_exportPremiere = m_exportMenu->addAction(QStringLiteral("Adobe Premiere…"), this,
                                               [this] { m_exports.exportToPremiere(); });
    m_exportResolve = m_exportMenu->addAction(QStringLiteral("DaVinci Resolve…"), this,
                                              [this] { m_exports.exportToDaVinciResolve(); });
    m_exportMenu->addSection(QStringLiteral("Media"));
    m_exportVideo = m_exportMenu->addAction(QStringLiteral("Video (MP4)…"), this,
                                            [this] { m_exports.exportVideo(); });
    m_exportAudio = m_exportMenu->addAction(QStringLiteral("Audio (M4A)…"), this,
                                            [this] { m_exports.exportAudio(); });
    m_exportMenu->addSeparator();
    m_exportTranscript = m_exportMenu->addAction(QStringLiteral("Export Transcript…"), this,
                                                 [this] { m_exports.exportTranscript(); });
    m_exportButton->setMenu(m_exportMenu);
    row->addWidget(m_exportButton);

    // 10. Controls toggle.
    m_controlsToggle = new FlatButton(this);
    m_controlsToggle->setObjectName(QStringLiteral("controlsToggle"));
    m_controlsToggle->setIconSize(QSize(18, 18));
    connect(m_controlsToggle, &QToolButton::clicked, this, &VelloraTopBar::controlsToggleRequested);
    row->addWidget(m_controlsToggle);

    // A change in media, transcripts, cuts, project or cloud only calls m_refreshSoon.request();
    // the refresh itself runs from there, not in this lambda.
    connectToParts({&m_viewModel.media(), &m_viewModel.transcripts(), &m_viewModel.cuts(),
                    &m_viewModel.project(), &m_viewModel.cloud()},
                   this, [this] { m_refreshSoon.request(); });
    // Both panes start shown, so both toggles start in their accent color.
    setShowSidebar(true);
    setShowControls(true);
    // Called directly so the bar shows the current state before any part changes.
    refresh();
}

QWidget *VelloraTopBar::makeStat(const QString &label, bool accent, QLabel **valueLabel)
{
    auto *stat = new QWidget(m_pill);
    auto *layout = new QHBoxLayout(stat);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(5);
    // The caption is upper-cased: "Original" reads "ORIGINAL".
    layout->addWidget(plainLabel(label.toUpper(), Appearance::font(8, QFont::Bold),
                                 Theme::Palette::inkSecondary, stat),
                      0, Qt::AlignVCenter);
    *valueLabel = plainLabel(QString(), Appearance::monospacedFont(11, QFont::Medium),
                             accent ? Theme::Palette::accent : Theme::Palette::inkSecondary, stat);
    layout->addWidget(*valueLabel, 0, Qt::AlignVCenter);
    return stat;
}

void VelloraTopBar::setShowSidebar(bool shown)
{
    // The toggle shows the sidebar's state but does not change it: clicks go out through
    // sidebarToggleRequested.
    m_showSidebar = shown;
    // The icon is a third larger than the 14-point text it stands beside in the design, since
    // the glyphs of the icon font fill less of their square.
    m_sidebarToggle->setIcon(
        SymbolIcons::icon(QStringLiteral("sidebar.left"), 18,
                          shown ? Theme::Palette::accent : Theme::Palette::inkTertiary));
    m_sidebarToggle->setToolTip(shown ? QStringLiteral("Hide projects")
                                      : QStringLiteral("Show projects"));
}

void VelloraTopBar::setShowControls(bool shown)
{
    m_showControls = shown;
    // Each state has its own symbol as well as its own color.
    m_controlsToggle->setIcon(SymbolIcons::icon(
        shown ? QStringLiteral("rectangle.bottomthird.inset.filled") : QStringLiteral("rectangle"),
        18, shown ? Theme::Palette::accent : Theme::Palette::inkTertiary));
    m_controlsToggle->setToolTip(shown ? QStringLiteral("Hide controls")
                                       : QStringLiteral("Show controls"));
}

void VelloraTopBar::refresh()
{
    // With no project path the name reads "Untitled".
    m_projectName->setText(topBarProjectName(m_viewModel.project().currentProjectPath()));

    // A duration of zero or less hides the pill and leaves the old texts in the labels.
    const bool hasDuration = m_viewModel.media().totalDuration() > 0;
    m_pill->setVisible(hasDuration);
    if (hasDuration) {
        m_originalValue->setText(m_viewModel.media().totalDurationString());
        m_editedValue->setText(m_viewModel.media().editedDurationString());
    }

    // The slot shows when there are AI edit regions or edit versions; the two buttons inside
    // decide on their own visibility.
    m_cloudSlot->setVisible(!m_viewModel.cuts().aiEditRegions().isEmpty() ||
                            !m_viewModel.cloud().editVersions().isEmpty());

    const ExportEnabling exports = exportEnabling(m_viewModel);
    // Example: with a transcript and nothing to edit, the button is enabled, but only "Export
    // Transcript…" can be chosen from its menu.
    m_exportButton->setEnabled(exports.any());
    for (QAction *entry :
         {m_exportFinalCut, m_exportPremiere, m_exportResolve, m_exportVideo, m_exportAudio})
        entry->setEnabled(exports.edit);
    m_exportTranscript->setEnabled(exports.transcript);
}

QString VelloraTopBar::originalDurationText() const
{
    // Empty until refresh has seen a positive duration; after that it keeps the last text while
    // the pill is hidden.
    return m_originalValue->text();
}

QString VelloraTopBar::editedDurationText() const
{
    return m_editedValue->text();
}

void VelloraTopBar::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // The surface is filled first and the hairline drawn over it, on row height() - 1, which is 51
    // at the fixed height.
    painter.fillRect(rect(), Theme::Palette::surface);
    painter.fillRect(QRect(0, height() - 1, width(), 1), Theme::Palette::hairline);
}

} // namespace vellora
