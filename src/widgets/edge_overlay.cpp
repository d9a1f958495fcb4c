#include "widgets/edge_overlay.h"

#include <QEvent>
#include <QWidget>

#include <algorithm>

namespace vellora {

EdgeOverlay::EdgeOverlay(QWidget *strip, QWidget *anchor, Qt::Edge edge)
    : QObject(strip), m_strip(strip), m_anchor(anchor), m_edge(edge)
{
    Q_ASSERT(strip->parentWidget() && strip->parentWidget()->isAncestorOf(anchor));
    strip->installEventFilter(this);
    // The anchor moves in the strip's parent when it or any widget between them moves; the
    // anchor may be the parent itself.
    for (QWidget *moving = anchor;; moving = moving->parentWidget()) {
        moving->installEventFilter(this);
        if (moving == strip->parentWidget())
            break;
    }
    place();
}

bool EdgeOverlay::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::Move:
    case QEvent::Resize:
        // The strip's own resize comes from place(): only the anchor's moves it.
        if (watched != m_strip)
            place();
        break;
    case QEvent::Show:
    case QEvent::LayoutRequest:
        if (watched == m_strip)
            place();
        break;
    default:
        break;
    }
    return false;
}

void EdgeOverlay::place()
{
    if (!m_anchor)
        return;
    QWidget *parent = m_strip->parentWidget();
    const QPoint origin = m_anchor->mapTo(parent, QPoint(0, 0));
    const int width = m_anchor->width();
    const int wanted = m_strip->hasHeightForWidth() ? m_strip->heightForWidth(width)
                                                    : m_strip->sizeHint().height();
    const int height = std::min(std::max(wanted, 0), m_anchor->height());
    const int top = m_edge == Qt::TopEdge ? origin.y() : origin.y() + m_anchor->height() - height;
    m_strip->setGeometry(origin.x(), top, width, height);
    m_strip->raise();
}

} // namespace vellora
