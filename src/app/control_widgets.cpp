/*
 * Holds the shared pieces of the controls panels. The SliderScale functions map model values to
 * integer slider steps and back, and format the value captions. ModernButton and BusyIndicator
 * draw an animated gradient button and a spinner, and free helpers build headers, captions, pill
 * buttons, sliders and result rows. SettingBlock and ExportBlock tie a slider and an export menu
 * to the view model. A slider move writes to the edit session, and a view-model change signal
 * calls refresh, which puts the value back into the slider with its signals blocked and leaves it
 * alone while the user drags.
 */
#include "app/control_widgets.h"

#include "app/export_enabling.h"
#include "editor/theme.h"
#include "model/edit_session.h"
#include "project/export_service.h"
#include "state/vellora_view_model.h"
#include "widgets/appearance.h"
#include "widgets/shell_widgets.h"
#include "widgets/symbol_icons.h"

#include <QAction>
#include <QEasingCurve>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace vellora {

namespace SliderScale {

// Milliseconds, clamped to 0–2500 and rounded: 0.3456 s gives step 346, and 4 s gives 2500, the
// top of the lead slider's range.
int highlightLeadStep(double seconds)
{
    return static_cast<int>(std::lround(std::clamp(seconds * 1000.0, 0.0, 2500.0)));
}

// The inverse of highlightLeadStep, clamping the step first: step 346 gives 0.346 s.
double highlightLeadSeconds(int step)
{
    return std::clamp(step, 0, 2500) / 1000.0;
}

// Steps of 10 ms: 0.237 s → 237 ms → 23.7 → step 24. Anything above 5 s maps to 500, the top of
// the auto-cut slider.
int autoCutStep(double seconds)
{
    return static_cast<int>(std::lround(std::clamp(seconds * 1000.0, 0.0, 5000.0) / 10.0));
}

// Step 24 → 240 ms → 0.24 s. The product is clamped to 5000 ms, so step 600 still gives 5.0 s.
double autoCutSeconds(int step)
{
    return std::clamp(step * 10, 0, 5000) / 1000.0;
}

// Whole decibels, clamped to ±1000 before rounding so the int cast stays in range. NaN or an
// infinity gives step 0, and −40.6 dB gives −41.
int thresholdStep(float decibels)
{
    const double value = static_cast<double>(decibels);
    return std::isfinite(value) ? static_cast<int>(std::lround(std::clamp(value, -1000.0, 1000.0)))
                                : 0;
}

// One slider step per decibel.
float thresholdDecibels(int step)
{
    return static_cast<float>(step);
}

// Tenths of a second between 0.1 and 2.0. lround rounds halves away from zero, so 0.75 s → 7.5 →
// step 8, and 5 s → step 20.
int minLengthStep(double seconds)
{
    return static_cast<int>(std::lround(std::clamp(seconds, 0.1, 2.0) * 10.0));
}

// Clamped to 1–20, so step 0 still reads as 0.1 s, the shortest length minLengthStep produces.
double minLengthSeconds(int step)
{
    return std::clamp(step, 1, 20) / 10.0;
}

// Any length of zero or below is off, step 0. Otherwise 0.1 s is step 1 and each further 0.05 s
// adds one, reaching 1.0 s at step 19. For 0.25 s: (0.25 − 0.1) / 0.05 = 3, so step 4.
int blipsStep(double seconds)
{
    if (seconds <= 0)
        return 0;
    return 1 + static_cast<int>(std::lround((std::clamp(seconds, 0.1, 1.0) - 0.1) / 0.05));
}

// Computed in whole hundredths before dividing: step 4 → 10 + 3 × 5 = 25 → 0.25 s. Steps above 19
// read as 19, which is 1.0 s.
double blipsSeconds(int step)
{
    if (step <= 0)
        return 0;
    return (10 + (std::min(step, 19) - 1) * 5) / 100.0;
}

// Whole milliseconds with no unit: 0.2456 s gives "246".
QString millisecondsText(double seconds)
{
    return QString::asprintf("%.0f", seconds * 1000.0);
}

// 0.25 gives "Remove Blips: 0.25s". Zero or a negative value reads as Off, matching blipsStep's
// step 0.
QString blipsText(double seconds)
{
    if (seconds <= 0)
        return QStringLiteral("Remove Blips: Off");
    return QStringLiteral("Remove Blips: ") + QString::asprintf("%.2fs", seconds);
}

// std::trunc cuts toward zero, so −40.7 dB reads "below -40 dB", while thresholdStep rounds the
// same value to −41.
QString sensitivityText(float decibels)
{
    return QStringLiteral("Sensitivity: below %1 dB")
        .arg(static_cast<long long>(std::trunc(static_cast<double>(decibels))));
}

QString thresholdText(float decibels)
{
    return QStringLiteral("Threshold: %1 dB")
        .arg(static_cast<long long>(std::trunc(static_cast<double>(decibels))));
}

// One decimal place with a seconds suffix: 1.234 gives "1.2s".
QString minLengthText(double seconds)
{
    return QString::asprintf("%.1fs", seconds);
}

} // namespace SliderScale

namespace {

QFont roundedFont(int pixelSize, QFont::Weight weight)
{
    return Appearance::font(pixelSize, weight);
}

} // namespace

// --- ModernButton ---

ModernButton::ModernButton(const QString &title,
                           const QString &icon,
                           const QColor &from,
                           const QColor &to,
                           QWidget *parent)
    : QAbstractButton(parent), m_icon(icon), m_from(from), m_to(to)
{
    setText(title);
    setAttribute(Qt::WA_Hover);
    setCursor(Qt::PointingHandCursor);
    // A click leaves the focus where it was: the ring shows only where the keyboard went.
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // The animation only runs a parameter t from 0 to 1. Each frame blends the three shown values
    // (scale, white veil alpha and icon turn in degrees) from m_from3 toward m_to3, both captured
    // when animate started. Only the veil is clamped, because the spring curve overshoots past 1
    // and a scale past its target is the intended bounce.
    connect(&m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        const double t = value.toDouble();
        m_scaleShown = m_from3[0] + (m_to3[0] - m_from3[0]) * t;
        m_veilShown = std::clamp(m_from3[1] + (m_to3[1] - m_from3[1]) * t, 0.0, 1.0);
        m_turnShown = m_from3[2] + (m_to3[2] - m_from3[2]) * t;
        update();
    });
    // The click itself is not blocked while the disabled look is on; only triggered is held back.
    // Because the widget stays enabled, it keeps hover effects and keyboard focus.
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (!m_disabled)
            emit triggered();
    });
}

void ModernButton::setDisabledLook(bool disabled)
{
    // A repeat call with the same value skips the repaint.
    if (disabled == m_disabled)
        return;
    m_disabled = disabled;
    update();
}

QSize ModernButton::sizeHint() const
{
    const QFontMetrics metrics(roundedFont(12, QFont::DemiBold));
    // Width is the 14-pixel icon + 8 gap + text + 24 padding. Height is 10 + max(16, font height)
    // + 10. For text 60 px wide and a 15-pixel font height the hint is 106 × 36.
    return {14 + 8 + metrics.horizontalAdvance(text()) + 24,
            10 + std::max(16, metrics.height()) + 10};
}

QSize ModernButton::minimumSizeHint() const
{
    // Never narrower than its text: the strip scrolls instead.
    return sizeHint();
}

double ModernButton::targetScale() const
{
    // Held wins over hover, and 0.95² = 0.9025 gives a deeper press than 0.95 alone. Hovered grows
    // to 1.05.
    if (m_held)
        return 0.95 * 0.95;
    return m_hovered ? 1.05 : 1.0;
}

void ModernButton::animate(int durationMs, bool spring)
{
    // Stopping first, then starting from the values shown right now, lets a new target take over
    // mid-animation without a jump. A press during the hover spring continues from whatever scale
    // had been reached.
    m_animation.stop();
    m_animation.setDuration(durationMs);
    // Hover and leave use a 300 ms OutBack spring with overshoot 1.2. Press and release use a 100
    // ms InOutQuad with no overshoot.
    QEasingCurve curve(spring ? QEasingCurve::OutBack : QEasingCurve::InOutQuad);
    if (spring)
        curve.setOvershoot(1.2);
    m_animation.setEasingCurve(curve);
    m_from3 = {m_scaleShown, m_veilShown, m_turnShown};
    // The veil targets 0.3 only while held, and the icon turns 10 degrees only while hovered.
    m_to3 = {targetScale(), m_held ? 0.3 : 0.0, m_hovered ? 10.0 : 0.0};
    m_animation.setStartValue(0.0);
    m_animation.setEndValue(1.0);
    m_animation.start();
}

void ModernButton::enterEvent(QEnterEvent *event)
{
    QAbstractButton::enterEvent(event);
    m_hovered = true;
    animate(300, true);
}

void ModernButton::leaveEvent(QEvent *event)
{
    QAbstractButton::leaveEvent(event);
    m_hovered = false;
    animate(300, true);
}

void ModernButton::mousePressEvent(QMouseEvent *event)
{
    // The base handler runs first so the press tracking behind clicked is kept. Only the left
    // button sets the held look.
    QAbstractButton::mousePressEvent(event);
    if (event->button() == Qt::LeftButton) {
        m_held = true;
        animate(100, false);
    }
}

void ModernButton::mouseReleaseEvent(QMouseEvent *event)
{
    QAbstractButton::mouseReleaseEvent(event);
    // Guarded by m_held, so releasing a button whose press set nothing starts no animation.
    if (m_held) {
        m_held = false;
        animate(100, false);
    }
}

void ModernButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPointF centre = QRectF(rect()).center();
    // Translate to the centre, scale, translate back: the button grows and shrinks in place
    // instead of toward its top-left corner.
    painter.translate(centre);
    painter.scale(m_scaleShown, m_scaleShown);
    painter.translate(-centre);

    // The body is inset 4 px at each side, 3 at the top and 5 at the bottom. That leaves room for
    // the shadow rings, drawn 3 px lower and up to 4.5 px wider when hovered.
    const QRectF body = QRectF(rect()).adjusted(4, 3, -4, -5);
    // The shadow: darker and wider while hovered.
    QColor shadow = m_hovered ? Theme::Shadow::raised() : Theme::Shadow::card();
    painter.setPen(Qt::NoPen);
    // Three rings from widest to narrowest, with alpha divided by ring + 1 (a quarter, a third, a
    // half). Where they overlap, the shadow darkens toward the body.
    for (int ring = 3; ring >= 1; --ring) {
        QColor c = shadow;
        c.setAlphaF(shadow.alphaF() / (ring + 1));
        painter.setBrush(c);
        const double grow = ring * (m_hovered ? 1.5 : 1.0);
        painter.drawRoundedRect(body.translated(0, 3).adjusted(-grow, -grow, grow, grow), 6 + grow,
                                6 + grow);
    }
    QLinearGradient fill(body.topLeft(), body.bottomRight());
    fill.setColorAt(0, m_from);
    fill.setColorAt(1, m_to);
    painter.setOpacity(bodyOpacity());
    painter.setBrush(fill);
    painter.drawRoundedRect(body, 6, 6);
    painter.setOpacity(1.0);
    // Opacity is reset first, so the focus ring and veil are not faded along with the body.
    paintFocusRing(painter, *this, body.adjusted(-3, -3, 3, 3), 8);
    // Skipped at zero, so the resting state paints no veil.
    if (m_veilShown > 0) {
        QColor veil(Qt::white);
        veil.setAlphaF(m_veilShown);
        painter.setBrush(veil);
        painter.drawRoundedRect(body, 6, 6);
    }

    const QFont font = roundedFont(12, QFont::DemiBold);
    const int textWidth = QFontMetrics(font).horizontalAdvance(text());
    // Icon and text are centred together as one block, using the same 14 + 8 + text width as
    // sizeHint. The text starts 22 px after the block's left edge.
    const int contentWidth = 14 + 8 + textWidth;
    const double x = body.center().x() - contentWidth / 2.0;
    const QPixmap glyph = SymbolIcons::pixmap(m_icon, 14, Qt::white, devicePixelRatioF());
    // When the pixmap is null no icon is drawn, and the text still starts 22 px after the block's
    // left edge.
    if (!glyph.isNull()) {
        painter.save();
        const QPointF glyphCentre(x + 7, body.center().y());
        painter.translate(glyphCentre);
        // Rotates about the glyph's own centre, so the hover turn of 10 degrees, plus the spring's
        // overshoot, tilts the icon in place.
        painter.rotate(m_turnShown);
        painter.drawPixmap(QPointF(-7, -7), glyph);
        painter.restore();
    }
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(QRectF(x + 22, body.top(), textWidth + 2, body.height()),
                     Qt::AlignVCenter | Qt::AlignLeft, text());
}

// --- BusyIndicator ---

BusyIndicator::BusyIndicator(const QColor &color, int diameter, QWidget *parent)
    : QWidget(parent), m_color(color), m_diameter(diameter)
{
    setFixedSize(diameter, diameter);
    // Ticks of 12 degrees every 40 ms: one full turn takes 30 ticks, 1.2 s.
    m_timer.setInterval(40);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        m_angle = (m_angle + 12) % 360;
        update();
    });
}

void BusyIndicator::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The timer runs only while the widget is shown, so a hidden spinner causes no repaints.
    m_timer.start();
}

void BusyIndicator::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    m_timer.stop();
}

void BusyIndicator::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The pen is a tenth of the diameter but at least 2, and the box is inset by the full pen
    // width to keep the stroke inside. At 14 px the pen is 2 and the box 10 px.
    const double line = std::max(2.0, m_diameter / 10.0);
    const QRectF box = QRectF(rect()).adjusted(line, line, -line, -line);
    QColor track = m_color;
    track.setAlphaF(0.2);
    painter.setPen(QPen(track, line));
    painter.drawEllipse(box);
    painter.setPen(QPen(m_color, line, Qt::SolidLine, Qt::RoundCap));
    // Qt arc angles are in sixteenths of a degree and positive is counter-clockwise, so the
    // negated angle moves the 100-degree arc clockwise as m_angle grows.
    painter.drawArc(box, -m_angle * 16, 100 * 16);
}

// --- helpers ---

QWidget *makeSectionHeader(const QString &symbol,
                           const QColor &color,
                           int symbolSize,
                           const QString &title,
                           int titleSize,
                           QWidget *parent,
                           const QColor &titleColor)
{
    auto *header = new QWidget(parent);
    auto *row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    auto *icon = new QLabel(header);
    icon->setPixmap(SymbolIcons::pixmap(symbol, symbolSize, color, header->devicePixelRatioF()));
    row->addWidget(icon);
    auto *text = new QLabel(title, header);
    text->setTextFormat(Qt::PlainText);
    text->setObjectName(QStringLiteral("sectionTitle"));
    text->setFont(Appearance::font(titleSize, QFont::DemiBold));
    // A default-constructed QColor is invalid and keeps the inherited text colour. ExportBlock
    // passes one in the free tab.
    if (titleColor.isValid()) {
        QPalette palette = text->palette();
        palette.setColor(QPalette::WindowText, titleColor);
        text->setPalette(palette);
    }
    row->addWidget(text);
    row->addStretch(1);
    return header;
}

QLabel *makeCaption(
    const QString &text, int pixelSize, const QColor &color, QWidget *parent, QFont::Weight weight)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(Appearance::font(pixelSize, weight));
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
    return label;
}

QAbstractButton *makePillButton(const QString &text,
                                int pixelSize,
                                const QColor &color,
                                const QColor &fill,
                                QMargins padding,
                                QWidget *parent)
{
    auto *button = new QPushButton(text, parent);
    button->setCursor(Qt::PointingHandCursor);
    button->setFont(Appearance::font(pixelSize, QFont::Medium));
    button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // The focus ring lies in a frame around the fill, against what is behind the pill: on the
    // soft fill it would hardly show.
    button->setStyleSheet(
        QStringLiteral("QPushButton { color: %1; background: %2; background-clip: padding;"
                       " border: 2px solid transparent; border-radius: 8px;"
                       " padding: %3px %4px %5px %6px; }"
                       " QPushButton:focus { border-color: %7; }")
            .arg(color.name(), fill.name())
            .arg(padding.top())
            .arg(padding.right())
            .arg(padding.bottom())
            .arg(padding.left())
            .arg(Appearance::kFocusRing.name()));
    return button;
}

QSlider *makeSlider(int minimum, int maximum, QWidget *parent)
{
    auto *slider = new QSlider(Qt::Horizontal, parent);
    slider->setRange(minimum, maximum);
    slider->setSingleStep(1);
    // The page step is a tenth of the range but at least 1: 0–2500 pages by 250, and 0–500 by 50.
    slider->setPageStep(std::max(1, (maximum - minimum) / 10));
    return slider;
}

QSlider *makeThresholdSlider(int minimum, int maximum, QWidget *parent)
{
    QSlider *slider = makeSlider(minimum, maximum, parent);
    slider->setSingleStep(1);
    // Overrides makeSlider's tenth-of-range page step with a fixed 6 steps, 6 dB at one step per
    // decibel.
    slider->setPageStep(6);
    return slider;
}

QVBoxLayout *sectionColumn(QWidget *section, int spacing)
{
    auto *column = new QVBoxLayout(section);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(spacing);
    return column;
}

void showStep(QSlider *slider, int step)
{
    // The step is clamped to the slider's range. Nothing happens if it already matches or the user
    // is dragging, so a model update never yanks the handle. The blocker keeps valueChanged from
    // writing the value straight back to the model.
    step = std::clamp(step, slider->minimum(), slider->maximum());
    if (slider->value() == step || slider->isSliderDown())
        return;
    const QSignalBlocker blocker(slider);
    slider->setValue(step);
}

void showText(QLabel *label, const QString &text)
{
    if (label->text() != text)
        label->setText(text);
}

RoundedPanel::RoundedPanel(const QColor &fill, int radius, QWidget *parent)
    : QWidget(parent), m_fill(fill), m_radius(radius)
{}

void RoundedPanel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The outline is drawn only when a valid colour is set. The half-pixel inset puts the 1-pixel
    // stroke on whole pixels inside the widget.
    painter.setPen(m_outline.isValid() ? QPen(m_outline, 1) : QPen(Qt::NoPen));
    painter.setBrush(m_fill);
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), m_radius, m_radius);
}

QWidget *makeSectionDivider(int height, QWidget *parent)
{
    auto *line = new QWidget(parent);
    line->setFixedSize(1, height);
    // A plain QWidget paints a style-sheet background only with WA_StyledBackground set. An alpha
    // of 77 out of 255 is about 30% grey.
    line->setAttribute(Qt::WA_StyledBackground);
    line->setStyleSheet(QStringLiteral("background: rgba(128,128,128,77);"));
    return line;
}

QWidget *makeProgressRow(const QString &text, QWidget *parent)
{
    auto *row = new QWidget(parent);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    layout->addWidget(new BusyIndicator(Theme::Palette::accent, 14, row));
    layout->addWidget(makeCaption(text, 11, Theme::Ink::secondaryOnLight, row));
    layout->addStretch(1);
    return row;
}

SilenceResultRow
makeSilenceResultRow(EditSession &edits, const SilenceResultRowLook &look, QWidget *parent)
{
    SilenceResultRow made;
    auto *row = new RoundedPanel(look.fill, 6, parent);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(look.margins);
    auto *check = new QLabel(row);
    // parent is dereferenced here, so this helper needs a non-null parent.
    check->setPixmap(SymbolIcons::pixmap(QStringLiteral("checkmark.circle.fill"), look.symbolSize,
                                         Theme::Palette::keep, parent->devicePixelRatioF()));
    layout->addWidget(check);
    made.text = makeCaption(QString(), look.textSize, look.text, row);
    layout->addWidget(made.text);
    layout->addStretch(1);
    made.clear =
        makePillButton(QStringLiteral("Clear"), look.clearTextSize, Theme::Ink::accentOnSoft,
                       Theme::Palette::accentSoft, look.clearPadding, row);
    // The lambda keeps a reference to edits, so the session must outlive the row. Using the row as
    // context drops the connection when the row is deleted.
    QObject::connect(made.clear, &QAbstractButton::clicked, row,
                     [&edits] { edits.document().clearSilences(); });
    layout->addWidget(made.clear);
    made.row = row;
    return made;
}

// --- SettingBlock ---

SettingBlock::SettingBlock(VelloraViewModel &viewModel,
                           EditSession &edits,
                           Kind kind,
                           ControlsTab tab,
                           const QColor &captionColor,
                           QWidget *parent)
    : QWidget(parent), m_viewModel(viewModel), m_edits(edits), m_kind(kind)
{
    // kind picks the object name, header, ranges, texts and which model value and signal the block
    // follows. tab only changes the help line.
    const bool lead = kind == Kind::highlightLead;
    const bool free = tab == ControlsTab::free;
    setObjectName(lead ? QStringLiteral("highlightLeadBlock") : QStringLiteral("autoCutBlock"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 8, 0, 8);
    column->setSpacing(12);
    column->addWidget(
        lead ? makeSectionHeader(QStringLiteral("bolt.horizontal.circle.fill"),
                                 Theme::Palette::accent, 18,
                                 QStringLiteral("Transcript Highlight Sync"), 13, this)
             : makeSectionHeader(QStringLiteral("scissors.circle.fill"), Theme::Palette::cut, 18,
                                 QStringLiteral("Auto-Cut Short Sections"), 13, this));
    auto *content = new QVBoxLayout;
    content->setSpacing(4);
    content->addWidget(makeCaption(lead ? QStringLiteral("Highlight Lead (ms)")
                                        : QStringLiteral("Auto-Cut Sections Shorter Than (ms)"),
                                   10, captionColor, this));
    auto *row = new QHBoxLayout;
    // The ranges match SliderScale: 2500 one-millisecond steps for the lead, and 500
    // ten-millisecond steps (up to 5 s) for auto-cut.
    m_slider = makeSlider(0, lead ? 2500 : 500, this);
    m_slider->setMinimumWidth(90);
    row->addWidget(m_slider, 1);
    m_value = makeCaption(QString(), 10, captionColor, this);
    m_value->setFixedWidth(lead ? 40 : 50);
    m_value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    row->addWidget(m_value);
    content->addLayout(row);
    QString help;
    if (lead)
        help = free ? QStringLiteral("Increase if highlight lags audio (typ. 200–600ms)")
                    : QStringLiteral(
                          "Increase if highlight lags audio (visual only; audio/cuts unchanged)");
    else
        help =
            free ? QStringLiteral(
                       "Removes any kept (free) section shorter than this by turning it into a cut")
                 : QStringLiteral("Short kept (free) sections are turned into cuts globally after "
                                  "buffer/merge");
    QLabel *helpLine = makeCaption(help, 9, captionColor, this, QFont::Normal);
    helpLine->setWordWrap(true);
    // Wrapped at a 220-pixel cap so the long help text breaks into lines instead of widening the
    // column.
    helpLine->setMaximumWidth(220);
    content->addWidget(helpLine);
    column->addLayout(content);
    column->addStretch(1);

    // A user move converts the step back to seconds and writes it to the session. The new value
    // returns through the change signal into refresh, which then finds the slider already at that
    // step.
    connect(m_slider, &QSlider::valueChanged, this, [this](int step) {
        if (m_kind == Kind::highlightLead)
            m_edits.transport().setHighlightLeadSeconds(SliderScale::highlightLeadSeconds(step));
        else
            m_edits.document().setMinKeepDuration(SliderScale::autoCutSeconds(step));
    });
    // The lead block follows playback settings and the auto-cut block follows the cuts part,
    // matching where refresh reads each value.
    if (lead)
        connect(&m_viewModel.playback(), &PlaybackState::settingsChanged, this,
                &SettingBlock::refresh);
    else
        connectToParts({&m_viewModel.cuts()}, this, &SettingBlock::refresh);
    // Initial sync, so the slider and label show the model's value before any change signal
    // arrives.
    refresh();
}

void SettingBlock::refresh()
{
    const double seconds = m_kind == Kind::highlightLead
                               ? m_viewModel.playback().highlightLeadSeconds()
                               : m_viewModel.cuts().minKeepDuration();
    const int step = m_kind == Kind::highlightLead ? SliderScale::highlightLeadStep(seconds)
                                                   : SliderScale::autoCutStep(seconds);
    // The same guard as showStep: a drag in progress is not overridden, and blocking signals stops
    // the set value from being written back. The label below still updates during a drag.
    if (m_slider->value() != step && !m_slider->isSliderDown()) {
        const QSignalBlocker blocker(m_slider);
        m_slider->setValue(step);
    }
    // The text comes from the model value, not the step. A stored 0.2374 s shows "237" while the
    // auto-cut slider sits at step 24.
    const QString text = SliderScale::millisecondsText(seconds);
    if (m_value->text() != text)
        m_value->setText(text);
}

QWidget *makeSettingBlocksColumn(SettingBlock *highlight, SettingBlock *autoCut, QWidget *parent)
{
    auto *column = new QWidget(parent);
    column->setObjectName(QStringLiteral("settingBlocksColumn"));
    // Each block keeps its own inset above and below; nothing more between them.
    QVBoxLayout *layout = sectionColumn(column, 0);
    // setParent moves both blocks, and their ownership, into this column.
    highlight->setParent(column);
    autoCut->setParent(column);
    layout->addWidget(highlight);
    layout->addWidget(autoCut);
    layout->addStretch(1);
    return column;
}

// --- ExportBlock ---

ExportBlock::ExportBlock(VelloraViewModel &viewModel,
                         ExportService &exports,
                         ControlsTab tab,
                         QWidget *parent)
    : QWidget(parent), m_viewModel(viewModel), m_exports(exports)
{
    // The free tab gets a larger header, a larger button and the inherited header colour. The
    // other tab passes ink and uses smaller sizes.
    const bool free = tab == ControlsTab::free;
    setObjectName(QStringLiteral("exportBlock"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(free ? 12 : 8);
    column->addWidget(makeSectionHeader(
        QStringLiteral("square.and.arrow.up.fill"), Theme::Palette::accent, 18,
        QStringLiteral("Export"), free ? 13 : 14, this, free ? QColor() : Theme::Palette::ink));

    m_button = new QToolButton(this);
    m_button->setObjectName(QStringLiteral("exportMenuButton"));
    m_button->setText(free ? QStringLiteral("Choose Export Format") : QStringLiteral("Export"));
    m_button->setIcon(
        SymbolIcons::icon(QStringLiteral("square.and.arrow.up"), free ? 14 : 12, Qt::white));
    m_button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    // InstantPopup opens the menu on any click on the button. The arrow indicator is hidden by the
    // style sheet.
    m_button->setPopupMode(QToolButton::InstantPopup);
    m_button->setFont(Appearance::font(free ? 12 : 11, QFont::DemiBold));
    m_button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Its frame is there only to show the keyboard's focus: the padding gives it its room.
    const int pad = free ? 8 : 6;
    // Markers are replaced lowest first. arg(pad) fills %1, then the five-string call fills %2 to
    // %6 in ascending order, so the focus colour, the last argument, lands in %6 even though %6
    // appears before %4 and %5 in the text.
    m_button->setStyleSheet(
        QStringLiteral("QToolButton { color: white; border: 2px solid transparent;"
                       " border-radius: 6px; padding: %1px 10px;"
                       " background: qlineargradient(x1:0, y1:0, x2:1, y2:1,"
                       " stop:0 %2, stop:1 %3); }"
                       " QToolButton:focus { border-color: %6; }"
                       " QToolButton:disabled { color: %4; background: %5; }"
                       " QToolButton::menu-indicator { image: none; }")
            .arg(pad)
            .arg(Theme::Palette::accent.name(), Theme::Palette::accentHover.name(),
                 Theme::Palette::inkSecondary.name(), Theme::Palette::hairline.name(),
                 Appearance::kFocusRing.name()));
    // The menu is parented to the button and is deleted with it.
    m_menu = new QMenu(m_button);
    m_button->setMenu(m_menu);

    const auto icon = [](const char *symbol) {
        return SymbolIcons::icon(QString::fromLatin1(symbol), 14, Appearance::kPrimaryLabel);
    };
    m_menu->addSection(QStringLiteral("Timeline Formats"));
    m_fcp = m_menu->addAction(icon("tv.fill"), QStringLiteral("Final Cut Pro"), this,
                              [this] { m_exports.exportToFCP(); });
    m_premiere = m_menu->addAction(icon("play.rectangle.fill"), QStringLiteral("Adobe Premiere"),
                                   this, [this] { m_exports.exportToPremiere(); });
    m_resolve = m_menu->addAction(icon("wand.and.stars"), QStringLiteral("DaVinci Resolve"), this,
                                  [this] { m_exports.exportToDaVinciResolve(); });
    m_menu->addSeparator();
    m_menu->addSection(QStringLiteral("Media"));
    m_video = m_menu->addAction(icon("video.fill"), QStringLiteral("Export Video"), this,
                                [this] { m_exports.exportVideo(); });
    m_audio = m_menu->addAction(icon("waveform"), QStringLiteral("Export Audio"), this,
                                [this] { m_exports.exportAudio(); });
    m_menu->addSeparator();
    m_transcript = m_menu->addAction(icon("doc.text.fill"), QStringLiteral("Export Transcript"),
                                     this, [this] { m_exports.exportTranscript(); });
    column->addWidget(m_button);

    // Besides the media and transcript change signals, enabling is checked again just before the
    // menu opens.
    connect(m_menu, &QMenu::aboutToShow, this, &ExportBlock::refresh);
    connectToParts({&m_viewModel.media(), &m_viewModel.transcripts()}, this, &ExportBlock::refresh);
    refresh();
}

QAction *ExportBlock::entry(const QString &title) const
{
    // A linear search on exact text. addSection creates separator actions, so isSeparator skips
    // section titles too. Returns null when no entry matches.
    for (QAction *action : m_menu->actions()) {
        if (!action->isSeparator() && action->text() == title)
            return action;
    }
    return nullptr;
}

void ExportBlock::refresh()
{
    // The button is enabled when any export is possible. The five edit-based entries follow
    // exports.edit and the transcript entry its own flag, so with only a transcript the menu opens
    // with just that entry enabled.
    const ExportEnabling exports = exportEnabling(m_viewModel);
    m_button->setEnabled(exports.any());
    m_button->setCursor(exports.any() ? Qt::PointingHandCursor : Qt::ArrowCursor);
    for (QAction *entry : {m_fcp, m_premiere, m_resolve, m_video, m_audio})
        entry->setEnabled(exports.edit);
    m_transcript->setEnabled(exports.transcript);
}

} // namespace vellora
