/*
 * Draws one character of the symbol icon font, centred in a transparent square of pixelSize
 * logical pixels; the backing image is pixelSize times ratio wide, 36 pixels for 24 at 1.5, so the
 * glyph stays sharp on dense screens.
 */
#include "preview/glyphs.h"

#include "widgets/symbol_icons.h"

#include <QFont>
#include <QPainter>

namespace vellora::preview {

QPixmap glyphPixmap(char16_t glyph, int pixelSize, const QColor &color, qreal ratio)
{
    const QString family = SymbolIcons::fontFamily();
    if (family.isEmpty())
        return {};
    QPixmap pixmap(QSize(pixelSize, pixelSize) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    QFont font(family);
    font.setPixelSize(pixelSize);
    painter.setFont(font);
    painter.setPen(color);
    painter.drawText(QRect(0, 0, pixelSize, pixelSize), Qt::AlignCenter, QString(QChar(glyph)));
    return pixmap;
}

} // namespace vellora::preview
