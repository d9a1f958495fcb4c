/*
 * Builds the transcript column: a header with the title, word count, day/night button and Follow
 * switch, a body showing either an empty-state panel or a TranscriptEditor, and a footer of hints.
 * refresh decides between the empty state and the editor from the total word count; it runs once
 * at construction and is then requested, deferred, whenever the transcripts or playback state
 * change. Night mode lives in the settings: setNightMode writes it, followSetting reads it back,
 * recolours every built widget and passes the mode on to the editor. applyColours touches labels
 * made by all three build steps, so it runs only after them.
 */
#include "editor/transcript_column.h"

#include "editor/switch_button.h"
#include "editor/theme.h"
#include "editor/transcript_editor.h"
#include "model/edit_session.h"
#include "model/resources.h"
#include "platform/settings.h"
#include "state/vellora_view_model.h"
#include "widgets/appearance.h"
#include "widgets/shell_widgets.h"
#include "widgets/symbol_icons.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace vellora {

namespace {

// Logo side in device-independent pixels.
constexpr int kLogoSide = 58;

void setLabelColour(QLabel *label, const QColor &colour)
{
    // WindowText is the palette role a QLabel draws its text in.
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colour);
    label->setPalette(palette);
}

QPixmap logoPixmap(qreal devicePixelRatio)
{
    const QImage &logo = velloraLogo();
    // Without a logo image, the caller leaves out the logo label.
    if (logo.isNull())
        return {};
    // Scaled to device pixels and tagged with the ratio, so at ratio 2 a 116 px image shows at 58
    // logical pixels.
    const int side = qRound(kLogoSide * devicePixelRatio);
    const QImage scaled = logo.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    QPixmap result(scaled.size());
    // A transparent background, then the logo at 90% opacity.
    result.fill(Qt::transparent);
    QPainter painter(&result);
    painter.setOpacity(0.9);
    painter.drawImage(0, 0, scaled);
    painter.end();
    result.setDevicePixelRatio(devicePixelRatio);
    return result;
}

} // namespace

const TranscriptColumnColours &transcriptColumnColours(bool nightMode)
{
    static const TranscriptColumnColours day{
        Theme::Palette::surface,    Theme::Palette::ink,         Theme::Ink::secondaryOnLight,
        Theme::Palette::surfaceAlt, Theme::Palette::inkTertiary, Theme::Palette::hairline,
        Theme::Palette::canvas};
    static const TranscriptColumnColours night{
        QColor(22, 22, 26),   QColor(236, 236, 234), QColor(139, 139, 146), QColor(38, 38, 44),
        QColor(245, 196, 81), QColor(42, 42, 48),    QColor(17, 17, 20)};
    // Both palettes are built once and returned by reference.
    return nightMode ? night : day;
}

TranscriptColumn::TranscriptColumn(VelloraViewModel &viewModel,
                                   EditSession &edits,
                                   Settings &settings,
                                   QWidget *parent)
    : QWidget(parent), m_viewModel(viewModel), m_edits(edits), m_settings(settings)
{
    setObjectName(QStringLiteral("transcriptColumn"));
    // Day mode when the setting has never been stored.
    m_nightMode = m_settings.boolValue(QString::fromLatin1(settings_key::kTranscriptNightMode))
                      .value_or(false);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    buildHeader(column);

    m_body = new QWidget(this);
    m_bodyLayout = new QVBoxLayout(m_body);
    m_bodyLayout->setContentsMargins(0, 0, 0, 0);
    m_bodyLayout->setSpacing(0);
    column->addWidget(m_body, 1);
    buildEmptyState();
    buildFooter();

    // Changes only request a refresh; the deferred call runs once, however many changes arrive
    // before it.
    connectToParts({&m_viewModel.transcripts(), &m_viewModel.playback()}, this,
                   [this] { m_refreshSoon.request(); });
    connect(&m_settings, &Settings::valueChanged, this, [this](const QString &key) {
        // Other keys are ignored. The night-mode key is followed even when another column writes
        // it.
        if (key == QLatin1String(settings_key::kTranscriptNightMode))
            followSetting();
    });

    // Colours first, so the widgets refresh shows are already in the current mode.
    applyColours();
    refresh();
}

TranscriptColumn::~TranscriptColumn() = default;

void TranscriptColumn::buildHeader(QVBoxLayout *column)
{
    auto *header = new QWidget(this);
    header->setObjectName(QStringLiteral("transcriptHeader"));
    auto *stack = new QVBoxLayout(header);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    auto *row = new QHBoxLayout;
    row->setContentsMargins(24, 12, 24, 12);
    row->setSpacing(8);
    stack->addLayout(row);

    m_title = new QLabel(QStringLiteral("Transcript"), header);
    m_title->setTextFormat(Qt::PlainText);
    m_title->setFont(Appearance::font(15, QFont::DemiBold));
    row->addWidget(m_title);

    m_wordCount = new QLabel(header);
    m_wordCount->setObjectName(QStringLiteral("wordCount"));
    m_wordCount->setTextFormat(Qt::PlainText);
    m_wordCount->setFont(Appearance::font(11, QFont::Medium));
    row->addWidget(m_wordCount);
    row->addStretch(1);

    m_modeButton = new FlatButton(header);
    m_modeButton->setObjectName(QStringLiteral("dayNightButton"));
    m_modeButton->setIconSize(QSize(13, 13));
    // Writes the opposite mode to the settings, from which followSetting recolours.
    connect(m_modeButton, &QToolButton::clicked, this, [this] { setNightMode(!m_nightMode); });
    row->addWidget(m_modeButton);

    m_follow = new SwitchButton(QStringLiteral("Follow"), header);
    m_follow->setObjectName(QStringLiteral("followSwitch"));
    m_follow->setFont(Appearance::font(11, QFont::Medium));
    m_follow->setTint(Theme::Palette::accent);
    connect(m_follow, &QAbstractButton::toggled, this, [this](bool on) {
        // refresh sets the switch under a signal blocker, and this check skips the transport call
        // when the state already agrees.
        if (m_viewModel.playback().autoScrollEnabled() != on)
            m_edits.transport().setAutoScrollEnabled(on);
    });
    row->addWidget(m_follow);

    m_headerDivider = new FilledRect(Theme::Palette::hairline, header);
    m_headerDivider->setFixedHeight(1);
    stack->addWidget(m_headerDivider);
    column->addWidget(header);
}

void TranscriptColumn::buildEmptyState()
{
    m_emptyState = new QWidget(m_body);
    m_emptyState->setObjectName(QStringLiteral("transcriptEmptyState"));
    auto *stack = new QVBoxLayout(m_emptyState);
    stack->setSpacing(12);
    stack->addStretch(1);

    // Built at the device pixel ratio current at construction.
    const QPixmap logo = logoPixmap(devicePixelRatioF());
    if (!logo.isNull()) {
        m_logo = new QLabel(m_emptyState);
        m_logo->setObjectName(QStringLiteral("transcriptLogo"));
        m_logo->setPixmap(logo);
        stack->addWidget(m_logo, 0, Qt::AlignHCenter);
    }

    m_emptyHeading = new QLabel(QStringLiteral("Your transcript appears here"), m_emptyState);
    m_emptyHeading->setTextFormat(Qt::PlainText);
    m_emptyHeading->setFont(Appearance::font(16, QFont::DemiBold));
    stack->addWidget(m_emptyHeading, 0, Qt::AlignHCenter);

    // A fixed text: the rich form only adds the extra line spacing.
    const QString text = QStringLiteral("Add a video and transcribe it, then edit your\nvideo by "
                                        "editing the words \u2014 like a document.");
    m_emptyText = new QLabel(m_emptyState);
    m_emptyText->setObjectName(QStringLiteral("transcriptEmptyText"));
    m_emptyText->setTextFormat(Qt::RichText);
    m_emptyText->setText(
        QStringLiteral("<div align=\"center\" style=\"line-height: 18px\">%1</div>")
            .arg(text.toHtmlEscaped().replace(QLatin1Char('\n'), QLatin1String("<br>"))));
    // The label holds markup, so screen readers get the plain text instead.
    m_emptyText->setAccessibleName(text);
    m_emptyText->setFont(Appearance::font(12));
    m_emptyText->setAlignment(Qt::AlignHCenter);
    stack->addWidget(m_emptyText, 0, Qt::AlignHCenter);
    stack->addStretch(1);
    m_bodyLayout->addWidget(m_emptyState, 1);
}

void TranscriptColumn::buildFooter()
{
    m_footer = new FilledRect(Theme::Palette::canvas, m_body);
    m_footer->setObjectName(QStringLiteral("transcriptFooter"));
    auto *stack = new QVBoxLayout(m_footer);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    m_footerDivider = new FilledRect(Theme::Palette::hairline, m_footer);
    m_footerDivider->setFixedHeight(1);
    stack->addWidget(m_footerDivider);
    auto *row = new QHBoxLayout;
    row->setContentsMargins(24, 8, 24, 8);
    row->setSpacing(12);
    stack->addLayout(row);

    const std::pair<const char *, const char *> hints[] = {
        {"cursorarrow.click", "Click to jump"},
        {"delete.left", "Select + Delete to cut"},
        {"cursorarrow.rays", "Right-click to cut a word"},
    };
    for (const auto &[icon, text] : hints) {
        auto *hint = new QHBoxLayout;
        hint->setSpacing(5);
        auto *iconLabel = new QLabel(m_footer);
        // The symbol name is kept on the label, so applyColours can draw it again in each mode's
        // colour.
        iconLabel->setProperty("symbol", QString::fromLatin1(icon));
        auto *textLabel = new QLabel(QString::fromUtf8(text), m_footer);
        textLabel->setTextFormat(Qt::PlainText);
        // The three need more than the column's width at the smallest window: each then
        // breaks between its words rather than losing its end.
        textLabel->setWordWrap(true);
        textLabel->setFont(Appearance::font(10, QFont::Medium));
        hint->addWidget(iconLabel);
        hint->addWidget(textLabel);
        row->addLayout(hint);
        m_hintIcons.append(iconLabel);
        m_hintTexts.append(textLabel);
    }
    row->addStretch(1);
    m_bodyLayout->addWidget(m_footer);
}

qsizetype TranscriptColumn::totalWordCount() const
{
    qsizetype total = 0;
    // Words across all transcriptions, added together.
    for (const QList<WordTimestamp> &words : m_viewModel.transcripts().transcriptions())
        total += words.size();
    return total;
}

void TranscriptColumn::refresh()
{
    // A pending deferred refresh would repeat this one, so it is dropped.
    m_refreshSoon.cancel();
    const qsizetype total = totalWordCount();
    const bool hasWords = total >= 1;
    m_wordCount->setText(QStringLiteral("%1 words").arg(total));
    m_wordCount->setVisible(hasWords);
    m_follow->setVisible(hasWords);
    {
        const QSignalBlocker quiet(m_follow);
        // Blocked so matching the switch to the playback state does not fire toggled and call the
        // transport.
        m_follow->setChecked(m_viewModel.playback().autoScrollEnabled());
    }

    // The editor is made only once words exist, in the current mode, at the top of the body above
    // the footer.
    if (hasWords && !m_editor) {
        m_editor = new TranscriptEditor(m_viewModel, m_edits, m_nightMode, m_body);
        m_bodyLayout->insertWidget(0, m_editor, 1);
    } else if (!hasWords && m_editor) {
        // The pane's overrides and stacks go with it; a new pane starts without them.
        m_bodyLayout->removeWidget(m_editor);
        delete m_editor;
        m_editor = nullptr;
    }
    // Exactly one of the empty state and the editor with its footer shows.
    m_emptyState->setVisible(!hasWords);
    m_footer->setVisible(hasWords);
}

void TranscriptColumn::setNightMode(bool night)
{
    // The setting is the only place the mode lives; followSetting applies it.
    m_settings.setBool(QString::fromLatin1(settings_key::kTranscriptNightMode), night);
    // A settings object of another column's would not announce it here.
    followSetting();
}

void TranscriptColumn::followSetting()
{
    const bool night = m_settings.boolValue(QString::fromLatin1(settings_key::kTranscriptNightMode))
                           .value_or(false);
    // An unchanged mode does nothing, so the valueChanged announcement that may follow
    // setNightMode's own call recolours nothing twice.
    if (night == m_nightMode)
        return;
    m_nightMode = night;
    applyColours();
    if (m_editor)
        m_editor->setNightMode(night);
}

void TranscriptColumn::applyColours()
{
    const TranscriptColumnColours &colours = transcriptColumnColours(m_nightMode);
    setLabelColour(m_title, colours.heading);
    setLabelColour(m_emptyHeading, colours.heading);
    setLabelColour(m_emptyText, colours.caption);
    m_wordCount->setStyleSheet(
        QStringLiteral("QLabel { color: %1; background: %2; border-radius: 9px; "
                       "padding: 2px 7px; }")
            .arg(colours.caption.name(), colours.capsule.name()));
    // The icon shows the mode a click switches to: a sun at night, a moon by day.
    m_modeButton->setIcon(SymbolIcons::icon(m_nightMode ? QStringLiteral("sun.max.fill")
                                                        : QStringLiteral("moon.fill"),
                                            13, colours.modeIcon));
    m_modeButton->setToolTip(m_nightMode ? QStringLiteral("Day mode")
                                         : QStringLiteral("Night mode"));
    m_follow->setLabelColor(colours.caption);
    m_headerDivider->setColor(colours.divider);
    m_footerDivider->setColor(colours.divider);
    static_cast<FilledRect *>(m_footer)->setColor(colours.footer);
    for (QLabel *icon : std::as_const(m_hintIcons))
        icon->setPixmap(SymbolIcons::pixmap(icon->property("symbol").toString(), 10,
                                            colours.caption, devicePixelRatioF()));
    for (QLabel *text : std::as_const(m_hintTexts))
        setLabelColour(text, colours.caption);
    // The background is painted in paintEvent, so the widget is repainted for the new mode.
    update();
}

void TranscriptColumn::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // The whole column is filled with the mode's background; children draw over it.
    painter.fillRect(rect(), transcriptColumnColours(m_nightMode).background);
}

} // namespace vellora
