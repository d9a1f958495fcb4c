/*
 * Paints the timeline's gap bars into one lane in two ways, chosen per bar by its width. A bar
 * wider than the narrow width is filled at once as an antialiased rounded path. A narrower bar,
 * and its trim, only multiply down what is left of the background in each pixel column they touch,
 * kept in one tally per colour. finish(), which the destructor also calls, then paints each tally
 * as one plain rectangle per run of equal opacity, bars before trims, and leaves antialiasing off.
 */
#include "editor/gap_bar_painter.h"

#include "editor/timeline_colors.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <climits>
#include <cmath>

namespace vellora::timeline {

namespace {

// Columns are counted from a painted span's left edge; a span this wide is more than any screen.
constexpr long long kMaxColumns = 1 << 20;

} // namespace

GapBarPainter::GapBarPainter(QPainter &painter, double left, double right, double narrowWidth)
    : m_painter(painter), m_narrowWidth(narrowWidth), m_bars{TimelineColors::gapBar, {}},
      m_trims{TimelineColors::gapTrimmed, {}}
{
    // Remembered so that paintWhole() and fill() switch antialiasing only when it has to change.
    m_antialiasing = painter.testRenderHint(QPainter::Antialiasing);
    const double first = std::floor(left);
    m_firstColumn = static_cast<int>(truncClamped(first, INT_MIN / 2, INT_MAX / 2, 0));
    // Columns run from floor(left) to ceil(right): left 10.4 and right 20.2 give first column 10
    // and 11 columns.
    m_columns = static_cast<int>(truncClamped(std::ceil(right) - first, 0, kMaxColumns, 0));
}

GapBarPainter::~GapBarPainter()
{
    finish();
}

void GapBarPainter::add(const GapBar &bar, double top)
{
    const QRectF whole = bar.bar.translated(0, top);
    // A bar exactly the narrow width is tallied, not painted whole.
    if (whole.width() > m_narrowWidth) {
        paintWhole(whole, TimelineColors::gapBar);
        // The trim goes on after its bar, so it lies over it.
        if (bar.trimmed)
            paintWhole(bar.trimmed->translated(0, top), TimelineColors::gapTrimmed);
        return;
    }
    // A tallied bar's trim goes in its own tally, which finish() fills over the bars.
    tallyColumns(m_bars, whole);
    if (bar.trimmed)
        tallyColumns(m_trims, bar.trimmed->translated(0, top));
}

void GapBarPainter::paintWhole(const QRectF &rect, const QColor &colour)
{
    // Antialiasing is turned on only for whole bars, and once for a run of them.
    if (!m_antialiasing) {
        m_painter.setRenderHint(QPainter::Antialiasing, true);
        m_antialiasing = true;
    }
    QPainterPath path;
    path.addRoundedRect(rect, kGapBarCornerRadius, kGapBarCornerRadius);
    m_painter.fillPath(path, colour);
}

void GapBarPainter::tallyColumns(Tally &tally, const QRectF &rect)
{
    // With an empty span nothing is tallied, so finish() paints nothing.
    if (m_columns == 0)
        return;
    // The first tallied bar sizes the tally and fixes the rows that every later tallied bar must
    // share.
    if (tally.remaining.empty()) {
        tally.remaining.assign(static_cast<std::size_t>(m_columns), 1.0F);
        m_barTop = rect.top();
        m_barHeight = rect.height();
    }
    Q_ASSERT(rect.top() == m_barTop && rect.height() == m_barHeight);
    const double left = rect.left() - m_firstColumn;
    const double right = rect.right() - m_firstColumn;
    const int colourAlpha = tally.colour.alpha();
    // Columns [floor(left), ceil(right)) are touched: a bar from 3.25 to 4.25 touches columns 3
    // and 4, covering 0.75 of the first and 0.25 of the second.
    const auto first = static_cast<int>(truncClamped(std::floor(left), 0, m_columns, m_columns));
    const auto last = static_cast<int>(truncClamped(std::ceil(right), 0, m_columns, 0));
    for (int column = first; column < last; ++column) {
        // The share of the column the bar covers and the opacity it lends the column, both in
        // steps of 1/255 as antialiasing weighs them, so a sliver that would not show painted
        // whole does not show here either.
        const double covered = std::min(right, column + 1.0) - std::max(left, double(column));
        const int coverage = static_cast<int>(truncClamped(covered * 255, 0, 255, 0));
        const int opacity = coverage * colourAlpha / 255;
        // Each bar multiplies the remaining share as a translucent layer would, so it only falls
        // and stays within 0 to 1; a column the bar barely touches keeps its share.
        if (opacity > 0)
            tally.remaining[std::size_t(column)] *= 1 - static_cast<float>(opacity) / 255;
    }
}

void GapBarPainter::finish()
{
    fill(m_bars);
    fill(m_trims);
    // Cleared so that a second finish(), such as the destructor's after an explicit call, paints
    // nothing, and the next tallied bar starts a new tally.
    m_bars.remaining.clear();
    m_trims.remaining.clear();
    if (m_antialiasing) {
        m_painter.setRenderHint(QPainter::Antialiasing, false);
        m_antialiasing = false;
    }
}

void GapBarPainter::fill(const Tally &tally)
{
    if (tally.remaining.empty())
        return;
    // The rectangles lie on whole pixels, so they are drawn without antialiasing.
    if (m_antialiasing) {
        m_painter.setRenderHint(QPainter::Antialiasing, false);
        m_antialiasing = false;
    }
    const int top = static_cast<int>(std::lround(m_barTop));
    const int height = static_cast<int>(std::lround(m_barHeight));
    const auto opacityAt = [&](std::size_t column) {
        // A remaining share of 0.25 gives opacity 191.
        return static_cast<int>(std::lround((1 - tally.remaining[column]) * 255));
    };
    // One rectangle per run of columns of the same colour.
    std::size_t column = 0;
    // Neighbouring columns of the same opacity share one rectangle: opacities 0, 40, 40, 0 give a
    // single rectangle two columns wide at the second column.
    while (column < tally.remaining.size()) {
        const int opacity = opacityAt(column);
        std::size_t end = column + 1;
        while (end < tally.remaining.size() && opacityAt(end) == opacity)
            ++end;
        // Runs the bars left untouched are not painted.
        if (opacity > 0) {
            QColor colour = tally.colour;
            colour.setAlpha(opacity);
            m_painter.fillRect(QRect(m_firstColumn + static_cast<int>(column), top,
                                     static_cast<int>(end - column), height),
                               colour);
        }
        column = end;
    }
}

} // namespace vellora::timeline
