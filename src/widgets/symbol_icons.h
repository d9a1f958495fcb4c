#pragma once

// Icons by the symbol names the window's views use ("sidebar.left", "doc.text", ...), drawn from
// glyphs of the Material Icons font at the asked pixel size in the asked colour. The one table
// of names lives in symbol_icons.cpp. Main thread (it paints with QPainter on pixmaps).

#include <QColor>
#include <QIcon>
#include <QList>
#include <QPixmap>
#include <QString>

#include <optional>

namespace vellora::SymbolIcons {

struct Entry
{
    const char *symbol;
    // Name of the Material Icons glyph, for whoever reads the table.
    const char *glyphName;
    char16_t codepoint;
};

// Every symbol the views may ask for.
const QList<Entry> &table();

// The glyph drawn for `symbol`, or nullopt for a name that is not in the table.
std::optional<char16_t> codepoint(const QString &symbol);

// The family of the icon font once loaded; empty when the font could not be found.
QString fontFamily();

// `symbol` drawn `pixelSize` logical pixels square in `color`, for a screen of
// `devicePixelRatio`. A null pixmap for an unknown symbol or a missing font (logged once).
QPixmap
pixmap(const QString &symbol, int pixelSize, const QColor &color, qreal devicePixelRatio = 1.0);

// The same as an icon; Qt derives the disabled look from it.
QIcon icon(const QString &symbol, int pixelSize, const QColor &color);

} // namespace vellora::SymbolIcons
