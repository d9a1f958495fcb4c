#pragma once

// The dark appearance of the program: Fusion with a dark palette, the default fonts by pixel
// size, and the semantic colours (accent, green, orange, gray, labels, control background) that
// the views name where they use no Theme colour. Main thread.

#include <QColor>
#include <QFont>

class QApplication;
class QPalette;

namespace vellora::Appearance {

inline constexpr QColor kWindowBackground{38, 38, 40};
inline constexpr QColor kControlBackground{30, 30, 30};
inline constexpr QColor kPrimaryLabel{236, 236, 236};
inline constexpr QColor kSecondaryLabel{152, 152, 157};
inline constexpr QColor kAccent{91, 91, 214};
inline constexpr QColor kGreen{50, 215, 75};
inline constexpr QColor kOrange{255, 159, 10};
inline constexpr QColor kGray{142, 142, 147};
inline constexpr QColor kSeparator{60, 60, 64};
// The keyboard focus ring: a blue that stands out at 3:1 from the dark strip and the light
// columns alike.
inline constexpr QColor kFocusRing{10, 132, 255};

QPalette darkPalette();

// Sets the Fusion style, the dark palette and a 13-pixel default font.
void apply(QApplication &app);

// The default sans face at `pixelSize` logical pixels.
QFont font(int pixelSize, QFont::Weight weight = QFont::Normal);
// The fixed-pitch face, for durations.
QFont monospacedFont(int pixelSize, QFont::Weight weight = QFont::Normal);

// Text styles.
QFont headline();
QFont caption();
QFont largeTitle();

// `color` at `opacity`.
QColor withOpacity(QColor color, qreal opacity);

} // namespace vellora::Appearance
