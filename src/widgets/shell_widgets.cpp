/*
 * Implements the bar widgets and two focus-ring helpers. ElidedLabel keeps its whole text and cuts
 * it only when painting, to the current width, so its size hint asks for the full text while its
 * minimum hint lets it shrink far below that. SymbolLabel renders its icon into a pixmap whenever
 * its symbol, colour or size changes. paintFocusRing draws only while the widget has focus.
 * ringOnFocus hangs an event filter on a control that lets the control paint first and then draws
 * the ring over it in the same paint event.
 */
#include "widgets/shell_widgets.h"

#include "widgets/appearance.h"
#include "widgets/symbol_icons.h"

#include <QCoreApplication>
#include <QEvent>
#include <QPainter>
#include <QPainterPath>

namespace vellora {

ElidedLabel::ElidedLabel(QWidget *parent) : QWidget(parent)
{
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // The colour is read from the palette once, here; a later palette change does not reach it,
    // only setColor() does.
    m_color = palette().color(QPalette::WindowText);
}

void ElidedLabel::setText(const QString &text)
{
    if (text == m_text)
        return;
    m_text = text;
    // The size hint follows the text's width, so the layout must ask for it again.
    updateGeometry();
    update();
}

void ElidedLabel::setColor(const QColor &color)
{
    m_color = color;
    update();
}

void ElidedLabel::setElideMode(Qt::TextElideMode mode)
{
    m_elideMode = mode;
    update();
}

QString ElidedLabel::displayedText() const
{
    return fontMetrics().elidedText(m_text, m_elideMode, width());
}

QSize ElidedLabel::sizeHint() const
{
    const QFontMetrics metrics = fontMetrics();
    return {metrics.horizontalAdvance(m_text) + 1, metrics.height()};
}

QSize ElidedLabel::minimumSizeHint() const
{
    const QFontMetrics metrics = fontMetrics();
    // With a 4-pixel "…" the label may shrink to 12 pixels; at any width below the full text,
    // displayedText() cuts it.
    return {metrics.horizontalAdvance(QStringLiteral("…")) * 3, metrics.height()};
}

void ElidedLabel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setPen(m_color);
    painter.setFont(font());
    painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                     displayedText());
}

void ElidedLabel::changeEvent(QEvent *event)
{
    // A new font changes both size hints.
    if (event->type() == QEvent::FontChange)
        updateGeometry();
    QWidget::changeEvent(event);
}

FilledRect::FilledRect(const QColor &color, QWidget *parent) : QWidget(parent), m_color(color) {}

void FilledRect::setColor(const QColor &color)
{
    m_color = color;
    update();
}

void FilledRect::setCornerRadius(qreal radius)
{
    m_radius = radius;
    update();
}

void FilledRect::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // A zero or negative radius fills the plain rectangle without antialiasing.
    if (m_radius <= 0) {
        painter.fillRect(rect(), m_color);
        return;
    }
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), m_radius, m_radius);
    painter.fillPath(path, m_color);
}

SymbolLabel::SymbolLabel(const QString &symbol, int pixelSize, const QColor &color, QWidget *parent)
    : QLabel(parent), m_symbol(symbol), m_pixelSize(pixelSize), m_color(color)
{
    setAlignment(Qt::AlignCenter);
    redraw();
}

void SymbolLabel::setSymbol(const QString &symbol, const QColor &color)
{
    if (symbol == m_symbol && color == m_color)
        return;
    m_symbol = symbol;
    m_color = color;
    redraw();
}

void SymbolLabel::setPixelSize(int pixelSize)
{
    if (pixelSize == m_pixelSize)
        return;
    m_pixelSize = pixelSize;
    redraw();
}

void SymbolLabel::redraw()
{
    // The pixmap is made at the widget's current device pixel ratio, so it matches the screen's
    // pixel density.
    setPixmap(SymbolIcons::pixmap(m_symbol, m_pixelSize, m_color, devicePixelRatioF()));
}

FlatButton::FlatButton(QWidget *parent) : QToolButton(parent)
{
    setAutoRaise(true);
    // The button never takes the keyboard focus, by Tab or by click.
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::ArrowCursor);
    // The style sheet removes the frame, the background and the menu arrow.
    setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; padding: "
                                 "2px; } QToolButton::menu-indicator { image: none; width: 0; }"));
}

void paintFocusRing(QPainter &painter, const QWidget &widget, const QRectF &area, qreal radius)
{
    if (!widget.hasFocus())
        return;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // A painter the control left translucent still draws a full ring; restore() puts the opacity
    // back.
    painter.setOpacity(1.0);
    painter.setPen(QPen(Appearance::kFocusRing, 2));
    painter.setBrush(Qt::NoBrush);
    // Inset by one pixel so the 2-pixel pen, centred on the path, stays inside `area`.
    painter.drawRoundedRect(area.adjusted(1, 1, -1, -1), radius, radius);
    painter.restore();
}

namespace {

// Paints the ring after the control has painted itself, within the same paint event.
class FocusRingPainter : public QObject
{
public:
    FocusRingPainter(QWidget *control, qreal radius) : QObject(control), m_radius(radius)
    {
        control->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // The event resent below passes through this filter again; m_painting lets that one reach
        // the control.
        if (m_painting || event->type() != QEvent::Paint)
            return false;
        auto *control = static_cast<QWidget *>(watched);
        m_painting = true;
        // The control paints itself first, so the ring lands on top of what it drew.
        QCoreApplication::sendEvent(control, event);
        m_painting = false;
        QPainter painter(control);
        paintFocusRing(painter, *control, QRectF(control->rect()), m_radius);
        // Returning true stops Qt from delivering the original paint event a second time.
        return true;
    }

private:
    qreal m_radius = 4;
    bool m_painting = false;
};

} // namespace

void ringOnFocus(QWidget *control, qreal radius)
{
    // The painter is a child of `control`, so it is deleted with it and nobody needs to keep the
    // pointer.
    new FocusRingPainter(control, radius);
}

QLabel *plainLabel(const QString &text, const QFont &font, const QColor &color, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    // Text that looks like markup is shown as it is written.
    label->setTextFormat(Qt::PlainText);
    label->setFont(font);
    QPalette palette = label->palette();
    // QLabel draws its text in the WindowText role, so setting it in the label's own palette
    // colours only this label.
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
    return label;
}

} // namespace vellora
