#include "widgets/edge_overlay.h"

#include <QEvent>
#include <QVariant>
#include <QWidget>

#include <algorithm>

namespace vellora {

namespace {

// A control under two strips gets its Tab stop back when the last of them leaves it.
constexpr char kCoveredCount[] = "velloraCoveredBy";
constexpr char kUncoveredPolicy[] = "velloraUncoveredFocusPolicy";

void cover(QWidget *control)
{
    const int count = control->property(kCoveredCount).toInt();
    if (count == 0)
        control->setProperty(kUncoveredPolicy, int(control->focusPolicy()));
    control->setProperty(kCoveredCount, count + 1);
    control->setFocusPolicy(Qt::NoFocus);
    if (control->hasFocus())
        control->clearFocus();
}

void uncover(QWidget *control)
{
    const int count = control->property(kCoveredCount).toInt() - 1;
    control->setProperty(kCoveredCount, count > 0 ? QVariant(count) : QVariant());
    if (count <= 0) {
        control->setFocusPolicy(Qt::FocusPolicy(control->property(kUncoveredPolicy).toInt()));
        control->setProperty(kUncoveredPolicy, QVariant());
    }
}

} // namespace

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
    case QEvent::Hide:
        if (watched == m_strip)
            coverControls();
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
    coverControls();
}

void EdgeOverlay::coverControls()
{
    QList<QPointer<QWidget>> covered;
    if (m_anchor && m_strip->isVisible()) {
        QWidget *parent = m_strip->parentWidget();
        const QRect area = m_strip->geometry();
        // A control is covered when its middle is: one that reaches out from under the strip
        // still shows where the focus is. Hidden ones count at their last place, so that one
        // shown again while the strip is there is no Tab stop under it.
        for (QWidget *control : m_anchor->findChildren<QWidget *>()) {
            if (control == m_strip || m_strip->isAncestorOf(control))
                continue;
            const bool stop =
                (control->focusPolicy() & Qt::TabFocus) || m_covered.contains(control);
            if (stop && area.contains(control->mapTo(parent, control->rect().center())))
                covered.append(control);
        }
    }
    for (const QPointer<QWidget> &control : std::as_const(m_covered)) {
        if (control && !covered.contains(control))
            uncover(control);
    }
    for (const QPointer<QWidget> &control : std::as_const(covered)) {
        if (!m_covered.contains(control))
            cover(control);
    }
    m_covered = covered;
}

} // namespace vellora
