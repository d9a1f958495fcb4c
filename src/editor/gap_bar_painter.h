#pragma once

// Paints the timeline's pause bars and their trims into one lane. A bar wider than a pixel is a
// rounded, antialiased shape, painted at once. At the zooms where thousands of pauses share a few
// hundred pixel columns every bar is one pixel wide, where a rounded corner cannot show: such a
// bar and its trim only add their share of each column they touch to a tally, and finish() fills
// each column once, as plain rectangles, with the colour the bars piled on it would blend to. A
// frame then costs its width, not the number of pauses. Main thread (paints).

#include "editor/timeline_geometry.h"

#include <QColor>
#include <QRectF>

#include <vector>

class QPainter;

namespace vellora::timeline {

// Bars up to this wide are tallied by column. A pause with a bar is longer than
// kMinGapBarDuration, so at the default zoom every bar is wider than this and painted whole.
inline constexpr double kNarrowGapBarWidth = 1;

class GapBarPainter
{
public:
    // Paints into the pixel columns [left, right) of `painter`, whose antialiasing it turns on
    // and off as it needs and leaves off. Bars at most `narrowWidth` wide are tallied.
    GapBarPainter(QPainter &painter,
                  double left,
                  double right,
                  double narrowWidth = kNarrowGapBarWidth);
    // Finishes.
    ~GapBarPainter();
    GapBarPainter(const GapBarPainter &) = delete;
    GapBarPainter &operator=(const GapBarPainter &) = delete;

    // A gap's bar and trim, `top` pixels down from where gapBar() places them.
    void add(const GapBar &bar, double top);
    // Fills the tallied columns: the bars first, then the trims over them.
    void finish();

private:
    // What is left of the background in each column after the bars tallied so far, per colour.
    struct Tally
    {
        QColor colour;
        std::vector<float> remaining;
    };
    void paintWhole(const QRectF &rect, const QColor &colour);
    void tallyColumns(Tally &tally, const QRectF &rect);
    void fill(const Tally &tally);

    QPainter &m_painter;
    int m_firstColumn = 0;
    int m_columns = 0;
    double m_narrowWidth = kNarrowGapBarWidth;
    bool m_antialiasing = false;
    // The rows every tallied bar covers (all bars share them).
    double m_barTop = 0;
    double m_barHeight = 0;
    Tally m_bars;
    Tally m_trims;
};

} // namespace vellora::timeline
