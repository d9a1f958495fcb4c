/*
 * Holds the shared palette, font and shadow colours. Each accessor builds its value once in a
 * function-local static and returns a reference that stays valid for the rest of the program.
 */
#include "editor/theme.h"

namespace vellora::Theme {

// Takes the palette by value and overrides five roles; every other role keeps its value from the
// base.
QPalette lightStripPalette(QPalette base, const QColor &ground)
{
    base.setColor(QPalette::Window, ground);
    base.setColor(QPalette::WindowText, Palette::ink);
    base.setColor(QPalette::Text, Palette::ink);
    base.setColor(QPalette::Button, Palette::surface);
    base.setColor(QPalette::ButtonText, Palette::ink);
    return base;
}

const QFont &Font::transcriptNS()
{
    static const QFont font = [] {
        QFont f;
        f.setPixelSize(16);
        f.setWeight(QFont::Normal);
        return f;
    }();
    return font;
}

const QColor &Shadow::card()
{
    static const QColor colour = QColor::fromRgbF(0, 0, 0, 0.06f);
    return colour;
}

const QColor &Shadow::raised()
{
    static const QColor colour = QColor::fromRgbF(0, 0, 0, 0.10f);
    return colour;
}

} // namespace vellora::Theme
