#include "editor/input_clock.h"

#include <QCoreApplication>
#include <QEvent>
#include <QInputEvent>

namespace vellora {

namespace {

// Whether `a` comes after `b` on a clock of 32 bits that wraps.
bool later(quint32 a, quint32 b)
{
    return qint32(a - b) > 0;
}

quint32 latestOf(std::optional<quint32> a, quint32 b)
{
    return a && later(*a, b) ? *a : b;
}

bool isStampedInput(QEvent::Type type)
{
    switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TabletPress:
    case QEvent::TabletMove:
    case QEvent::TabletRelease:
        return true;
    default:
        return false;
    }
}

} // namespace

InputClock::InputClock(QObject *parent) : QObject(parent)
{
    m_timer.start();
    if (QCoreApplication *application = QCoreApplication::instance())
        application->installEventFilter(this);
}

InputClock &InputClock::of(QCoreApplication &application)
{
    if (auto *clock = application.findChild<InputClock *>(QString(), Qt::FindDirectChildrenOnly))
        return *clock;
    return *new InputClock(&application);
}

void InputClock::observe(quint64 timestamp, qint64 receivedMs, bool fromWindowSystem)
{
    if (timestamp == 0)
        return;
    const auto stamp = quint32(timestamp);
    m_latest = latestOf(m_latest, stamp);
    if (!fromWindowSystem)
        return;
    const quint32 offset = stamp - quint32(receivedMs);
    if (receivedMs - m_offsetSince >= kEvidenceMs || !m_offset) {
        m_previousOffset = m_offset;
        m_offset = offset;
        m_offsetSince = receivedMs;
    } else {
        m_offset = latestOf(m_offset, offset);
    }
}

std::optional<quint32> InputClock::now(qint64 nowMs) const
{
    if (!m_latest)
        return std::nullopt;
    if (!m_offset)
        return m_latest;
    const quint32 offset = latestOf(m_previousOffset, *m_offset);
    return latestOf(m_latest, quint32(nowMs) + offset);
}

bool InputClock::madeAfter(quint64 timestamp, quint32 mark)
{
    return later(quint32(timestamp), mark);
}

bool InputClock::eventFilter(QObject *watched, QEvent *event)
{
    if (isStampedInput(event->type())) {
        // The window system's events reach a window first; the widgets get copies, and the
        // test library hands its own straight to a widget.
        const quint64 stamp = static_cast<QInputEvent *>(event)->timestamp();
        if (watched->isWindowType())
            m_windowStamp = stamp;
        observe(stamp, m_timer.elapsed(), watched->isWindowType());
    }
    return false;
}

} // namespace vellora
