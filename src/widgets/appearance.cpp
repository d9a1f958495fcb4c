/*
 * Builds the program's dark look and its fonts from the colour constants declared in the header.
 * apply() sets the Fusion style, then the palette, then the default font. font() starts from
 * whatever the application font is at the moment of the call, so text styles asked for after
 * apply() build on the 13-pixel default. monospacedFont() starts from the system's fixed face
 * instead, and withOpacity() changes only the alpha of the colour it is given.
 */
#include "widgets/appearance.h"

#include <QApplication>
#include <QFontDatabase>
#include <QPalette>
#include <QStyleFactory>

namespace vellora::Appearance {

QPalette darkPalette()
{
    QPalette palette;
    const QColor disabledText{110, 110, 114};
    palette.setColor(QPalette::Window, kWindowBackground);
    palette.setColor(QPalette::WindowText, kPrimaryLabel);
    palette.setColor(QPalette::Base, kControlBackground);
    palette.setColor(QPalette::AlternateBase, QColor(44, 44, 46));
    palette.setColor(QPalette::ToolTipBase, QColor(50, 50, 52));
    palette.setColor(QPalette::ToolTipText, kPrimaryLabel);
    palette.setColor(QPalette::PlaceholderText, kSecondaryLabel);
    palette.setColor(QPalette::Text, kPrimaryLabel);
    palette.setColor(QPalette::Button, QColor(58, 58, 60));
    palette.setColor(QPalette::ButtonText, kPrimaryLabel);
    palette.setColor(QPalette::BrightText, Qt::white);
    palette.setColor(QPalette::Light, QColor(72, 72, 74));
    palette.setColor(QPalette::Midlight, QColor(62, 62, 64));
    palette.setColor(QPalette::Mid, QColor(48, 48, 50));
    palette.setColor(QPalette::Dark, QColor(22, 22, 24));
    palette.setColor(QPalette::Shadow, Qt::black);
    palette.setColor(QPalette::Highlight, kAccent);
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::Link, QColor(120, 140, 255));
    palette.setColor(QPalette::LinkVisited, QColor(170, 140, 255));
    // Only these three text roles get the disabled grey; every other role keeps its active colour
    // when disabled, apart from Highlight just below.
    for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        palette.setColor(QPalette::Disabled, role, disabledText);
    }
    palette.setColor(QPalette::Disabled, QPalette::Highlight, QColor(70, 70, 74));
    return palette;
}

void apply(QApplication &app)
{
    // Fusion draws its controls in the application palette's colours, so the palette set next
    // decides how they look.
    app.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    app.setPalette(darkPalette());
    // font(13) reads QApplication::font() before setFont replaces it, so the new default keeps the
    // family of the font in place at the time.
    app.setFont(font(13));
}

QFont font(int pixelSize, QFont::Weight weight)
{
    QFont result = QApplication::font();
    result.setPixelSize(pixelSize);
    result.setWeight(weight);
    return result;
}

QFont monospacedFont(int pixelSize, QFont::Weight weight)
{
    QFont result = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    result.setPixelSize(pixelSize);
    result.setWeight(weight);
    return result;
}

QFont headline()
{
    return font(13, QFont::Bold);
}

QFont caption()
{
    return font(10);
}

QFont largeTitle()
{
    return font(26);
}

QColor withOpacity(QColor color, qreal opacity)
{
    // The colour is taken by value, so the caller's colour stays as it was.
    color.setAlphaF(static_cast<float>(opacity));
    return color;
}

} // namespace vellora::Appearance
