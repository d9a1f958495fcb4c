#pragma once

// Keeps a strip lying over the top or bottom edge of another widget, as wide as that widget and
// as high as the strip asks, without taking room in any layout: showing or hiding the strip moves
// nothing under it. While the strip is shown, the controls it covers leave the Tab order: the
// keyboard must not act on a control the user cannot see. Main thread.

#include <QList>
#include <QObject>
#include <QPointer>

class QWidget;

namespace vellora {

class EdgeOverlay : public QObject
{
public:
    // `strip` must be a child of a widget that holds `anchor`; it follows the anchor's size and
    // place, and its own height for the anchor's width. Owned by `strip`.
    EdgeOverlay(QWidget *strip, QWidget *anchor, Qt::Edge edge);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void place();
    // Takes the controls of the anchor that the shown strip covers out of the Tab order, and
    // gives those it no longer covers their place back.
    void coverControls();

    QWidget *m_strip = nullptr;
    // Siblings go in any order when their parent goes: the anchor may go first.
    QPointer<QWidget> m_anchor;
    Qt::Edge m_edge = Qt::BottomEdge;
    QList<QPointer<QWidget>> m_covered;
};

} // namespace vellora
