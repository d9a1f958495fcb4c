#pragma once

// Glyphs of the bundled icon font for the preview's own symbols ("play.fill", "pause.fill",
// "arrow.down.doc.fill"), drawn at a pixel size in a colour. Main thread.

#include <QColor>
#include <QPixmap>

namespace vellora::preview {

inline constexpr char16_t kPlayGlyph = 0xe037;     // play_arrow: "play.fill"
inline constexpr char16_t kPauseGlyph = 0xe034;    // pause: "pause.fill"
inline constexpr char16_t kDropDocGlyph = 0xe2c4;  // file_download: "arrow.down.doc.fill"
inline constexpr char16_t kSparklesGlyph = 0xe65f; // auto_awesome: "sparkles"
inline constexpr char16_t kCrownGlyph = 0xe7af;    // workspace_premium: "crown.fill"

// A null pixmap when the icon font is missing.
QPixmap glyphPixmap(char16_t glyph, int pixelSize, const QColor &color, qreal ratio = 1.0);

} // namespace vellora::preview
