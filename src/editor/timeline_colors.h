#pragma once

// The colours of the timeline panel in one table: its literal greys and tints, and the platform's
// "standard" red, blue and grey it uses for the playhead, the current word and its texts. The
// window is always dark, so the standard colours are their dark-appearance values. The timeline
// reads no Theme colour. Immutable; readable from any thread.

#include <QColor>

namespace vellora::TimelineColors {

// The standard system colours, dark appearance.
inline constexpr QColor standardRed{255, 69, 58};
inline constexpr QColor standardBlue{10, 132, 255};
inline constexpr QColor standardGray{142, 142, 147};

inline QColor gray(float opacity)
{
    QColor c = standardGray;
    c.setAlphaF(opacity);
    return c;
}

// The grey of the panel's texts: the standard grey lightened until its small labels read at
// 4.5:1 as drawn on the ruler, the darkest ground they stand on (6:1 as declared).
inline constexpr QColor labelGray{196, 196, 200};

// Panel.
inline const QColor panelBackground = QColor::fromRgbF(0.1f, 0.1f, 0.1f);
inline const QColor summaryBackground = QColor::fromRgbF(0.2f, 0.2f, 0.2f);
inline const QColor summaryText = labelGray;
inline const QColor zoomSliderTint = standardBlue;
inline const QColor laneAreaBackground = QColor::fromRgbF(0.15f, 0.15f, 0.15f);
inline const QColor playhead = standardRed;

// Ruler.
inline const QColor rulerBackground = QColor::fromRgbF(0.25f, 0.25f, 0.25f);
inline const QColor rulerTick = standardGray;
inline const QColor rulerLabel = labelGray;

// Lanes.
inline const QColor laneBackground = QColor::fromRgbF(0.3f, 0.4f, 0.6f);
inline const QColor levelWave = QColor::fromRgbF(0.5f, 0.7f, 1.0f, 0.6f);
inline const QColor cutOverlay = QColor::fromRgbF(0.4f, 0.2f, 0.3f, 0.9f);
inline const QColor gapBar = gray(0.25f);
inline const QColor gapTrimmed = QColor::fromRgbF(0.5f, 0.2f, 0.35f, 0.9f);

// Word-marker strip.
inline const QColor wordStripBackground = QColor::fromRgbF(0.18f, 0.18f, 0.18f);
inline const QColor wordTick = gray(0.4f);
inline const QColor currentWord = standardBlue;

} // namespace vellora::TimelineColors
