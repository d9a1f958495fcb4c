#include "editor/theme.h"

namespace vellora::Theme {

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
