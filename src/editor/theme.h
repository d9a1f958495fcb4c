#pragma once

// The shared design constants of the window: fifteen palette colours, the transcript font and
// the two card shadow colours. Immutable; readable from any thread.

#include <QColor>
#include <QFont>
#include <QPalette>

namespace vellora::Theme {

namespace Palette {
inline constexpr QColor canvas{246, 246, 244};
inline constexpr QColor surface{255, 255, 255};
inline constexpr QColor surfaceAlt{240, 240, 238};
inline constexpr QColor stage{18, 18, 20};
inline constexpr QColor ink{25, 25, 23};
inline constexpr QColor inkSecondary{107, 107, 102};
inline constexpr QColor inkTertiary{155, 155, 149};
inline constexpr QColor accent{91, 91, 214};
inline constexpr QColor accentHover{75, 75, 196};
inline constexpr QColor accentSoft{237, 237, 251};
inline constexpr QColor cut{229, 72, 77};
inline constexpr QColor cutSoft{252, 236, 236};
inline constexpr QColor keep{48, 164, 108};
inline constexpr QColor warn{229, 162, 58};
inline constexpr QColor hairline{228, 228, 224};
} // namespace Palette

// Inks of the small texts (9 to 12 pixels), beyond the fifteen palette colours. Antialiasing
// leaves such strokes short of their own colour, so each ink reads at 4.5:1 on its ground as
// drawn, not only as declared: the secondary and tinted inks of the palette do not.
namespace Ink {
// Captions, values and help lines on the light panels and cards.
inline constexpr QColor secondaryOnLight{88, 88, 84};
// Captions, values and help lines on the dark controls strip, where `inkSecondary` reads at
// under 3:1.
inline constexpr QColor secondaryOnDark{186, 186, 190};
// Titles of the small accent buttons on `accentSoft`.
inline constexpr QColor accentOnSoft{64, 64, 180};
// Titles of the small cut-coloured buttons on `cutSoft`.
inline constexpr QColor cutOnSoft{170, 30, 36};
} // namespace Ink

// `base` with the colours of a light strip on `ground`: ink for its texts, and white buttons
// with ink titles, whatever the application's palette gives its buttons.
QPalette lightStripPalette(QPalette base, const QColor &ground);

namespace Font {
// The default sans face at 16 pixels, regular weight: every word of the transcript pane.
const QFont &transcriptNS();
} // namespace Font

namespace Shadow {
// Colours only: the view that draws a shadow chooses its blur and offset.
const QColor &card();
const QColor &raised();
} // namespace Shadow

} // namespace vellora::Theme
