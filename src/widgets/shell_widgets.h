#pragma once

// Small painted widgets of the window's bars: a one-line label that elides at the end, a filled
// rectangle (dividers), a symbol icon, and a flat button. Text is always drawn as plain text.
// Main thread.

#include <QColor>
#include <QLabel>
#include <QToolButton>
#include <QWidget>

class QPainter;

namespace vellora {

// One line of plain text in a fixed colour; too long a text is cut at the end with "…".
class ElidedLabel : public QWidget
{
    Q_OBJECT

public:
    explicit ElidedLabel(QWidget *parent = nullptr);

    void setText(const QString &text);
    const QString &text() const { return m_text; }
    void setColor(const QColor &color);
    const QColor &color() const { return m_color; }
    // Where a text too long for the width loses characters; at its end unless set.
    void setElideMode(Qt::TextElideMode mode);
    // The text as drawn at the current width.
    QString displayedText() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    QString m_text;
    QColor m_color;
    Qt::TextElideMode m_elideMode = Qt::ElideRight;
};

// A rectangle filled with one colour, optionally with rounded corners.
class FilledRect : public QWidget
{
    Q_OBJECT

public:
    FilledRect(const QColor &color, QWidget *parent = nullptr);
    void setColor(const QColor &color);
    void setCornerRadius(qreal radius);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QColor m_color;
    qreal m_radius = 0;
};

// A symbol from SymbolIcons in a fixed colour.
class SymbolLabel : public QLabel
{
    Q_OBJECT

public:
    SymbolLabel(const QString &symbol,
                int pixelSize,
                const QColor &color,
                QWidget *parent = nullptr);
    void setSymbol(const QString &symbol, const QColor &color);
    void setPixelSize(int pixelSize);
    const QString &symbol() const { return m_symbol; }
    const QColor &color() const { return m_color; }

private:
    void redraw();

    QString m_symbol;
    int m_pixelSize = 0;
    QColor m_color;
};

// A button drawn without bezel or hover frame: the look of a plain or borderless button.
class FlatButton : public QToolButton
{
    Q_OBJECT

public:
    explicit FlatButton(QWidget *parent = nullptr);
};

// The focus ring of the painted controls, which otherwise look the same focused or not: a ring
// around `area` in the focus colour while `widget` has the keyboard focus. Those controls take
// the focus by Tab alone, so the ring marks where Space and Enter act.
void paintFocusRing(QPainter &painter, const QWidget &widget, const QRectF &area, qreal radius);

// Draws the focus ring round `control`, over what its style draws, while it has the keyboard
// focus: the style's own mark on a light ground hardly shows. For the style's plain buttons.
void ringOnFocus(QWidget *control, qreal radius = 4);

// A label that shows `text` as plain text (never as markup) in `font` and `color`.
QLabel *plainLabel(const QString &text, const QFont &font, const QColor &color, QWidget *parent);

} // namespace vellora
