/*
 * Paints a checkable button as an optional label followed by a rounded track, a white knob with a
 * faint shadow, and a focus ring. sizeHint and paintEvent use the same layout arithmetic: a ring
 * margin around the track, with the label's width plus the spacing before it. The colour setters
 * only repaint, while a new track size also asks the layout to measure again.
 */
#include "editor/switch_button.h"

#include "widgets/shell_widgets.h"

#include <QPainter>
#include <QPainterPath>

namespace vellora {

namespace {

// The track while unchecked: a light grey that reads on light and dark backgrounds.
const QColor kOffTrack(120, 120, 128, 90);

} // namespace

SwitchButton::SwitchButton(const QString &text, QWidget *parent) : QAbstractButton(parent)
{
    setCheckable(true);
    setText(text);
    setCursor(Qt::PointingHandCursor);
    // A click leaves the focus where it was: the ring shows only where the keyboard went.
    setFocusPolicy(Qt::TabFocus);
    // With a fixed policy, the switch is laid out at exactly its sizeHint.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void SwitchButton::setTint(const QColor &tint)
{
    m_tint = tint;
    update();
}

void SwitchButton::setLabelColor(const QColor &color)
{
    m_labelColor = color;
    update();
}

void SwitchButton::setTrackSize(const QSize &size)
{
    m_trackSize = size;
    updateGeometry();
    update();
}

QSize SwitchButton::sizeHint() const
{
    // Room around the track for the focus ring.
    int width = m_trackSize.width() + 2 * kRingMargin;
    // With a 26 by 15 track and no text, the size is 30 by 19. With a label 40 pixels wide, the
    // width is 30 + 40 + 6 - 2 = 74: the track starts at 46, and the ring reaches 2 past its right
    // edge at 74.
    int height = m_trackSize.height() + 2 * kRingMargin;
    if (!text().isEmpty()) {
        const QFontMetrics metrics(font());
        width += metrics.horizontalAdvance(text()) + kLabelSpacing - kRingMargin;
        height = std::max(height, metrics.height());
    }
    return {width, height};
}

QSize SwitchButton::minimumSizeHint() const
{
    return sizeHint();
}

bool SwitchButton::hitButton(const QPoint &pos) const
{
    // The whole widget, label included, takes clicks.
    return rect().contains(pos);
}

void SwitchButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);

    // Without text, the track starts one ring margin in, so the ring's left edge fits at 0.
    int x = kRingMargin;
    if (!text().isEmpty()) {
        const int labelWidth = QFontMetrics(font()).horizontalAdvance(text());
        painter.setPen(m_labelColor);
        painter.setFont(font());
        painter.drawText(QRect(0, 0, labelWidth, height()), Qt::AlignLeft | Qt::AlignVCenter,
                         text());
        x = labelWidth + kLabelSpacing;
    }

    const QRectF track(x, (height() - m_trackSize.height()) / 2.0, m_trackSize.width(),
                       m_trackSize.height());
    const qreal radius = track.height() / 2;
    QColor trackColour = isChecked() ? m_tint : kOffTrack;
    if (!isEnabled())
        trackColour.setAlphaF(trackColour.alphaF() * 0.5);
    painter.setPen(Qt::NoPen);
    painter.setBrush(trackColour);
    painter.drawRoundedRect(track, radius, radius);

    const qreal inset = 1.5;
    // On a 15-high track, the knob is 12 across and sits 1.5 from either end. Its shadow is drawn
    // first, 0.5 lower, so it shows beneath the white knob.
    const qreal knob = track.height() - 2 * inset;
    const qreal knobX = isChecked() ? track.right() - inset - knob : track.left() + inset;
    painter.setBrush(QColor(0, 0, 0, 30));
    painter.drawEllipse(QRectF(knobX, track.top() + inset + 0.5, knob, knob));
    painter.setBrush(Qt::white);
    painter.drawEllipse(QRectF(knobX, track.top() + inset, knob, knob));
    paintFocusRing(painter, *this,
                   track.adjusted(-kRingMargin, -kRingMargin, kRingMargin, kRingMargin),
                   radius + kRingMargin);
}

} // namespace vellora
