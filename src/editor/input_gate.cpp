#include "editor/input_gate.h"

#include "editor/frame_tracker.h"
#include "platform/log.h"
#include "project/project_session.h"

#include <QCoreApplication>
#include <QInputEvent>
#include <QMouseEvent>

namespace vellora {

namespace {

bool isInputStart(QEvent::Type type)
{
    switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::ShortcutOverride:
        return true;
    default:
        return false;
    }
}

} // namespace

InputGate::InputGate(QWidget &view)
    : m_view(&view), m_clock(InputClock::of(*QCoreApplication::instance()))
{
    QCoreApplication::instance()->installEventFilter(this);
}

void InputGate::replaced()
{
    m_state = State::AwaitingPaint;
    if (m_view) {
        // Tracked from now on, so that the frame the view is drawn into is known.
        trackWindow();
        m_view->update();
    }
}

FrameTracker &InputGate::trackWindow()
{
    FrameTracker &frames = FrameTracker::of(*m_view->window());
    if (m_frames != &frames) {
        if (m_frames)
            disconnect(m_frames, nullptr, this, nullptr);
        m_frames = &frames;
        connect(&frames, &FrameTracker::shown, this, &InputGate::frameShown);
    }
    return frames;
}

void InputGate::followProject(const ProjectSession &project)
{
    m_projectId = project.currentProjectId();
    connect(&project, &StatePart::changed, this, [this, &project] {
        if (std::exchange(m_projectId, project.currentProjectId()) != m_projectId)
            replaced();
    });
}

bool InputGate::accepts(quint64 madeAt) const
{
    if (m_state != State::Shown)
        return false;
    return madeAt == 0 || !m_shownAt || InputClock::madeAfter(madeAt, *m_shownAt);
}

bool InputGate::isInView(QObject *object) const
{
    if (!m_view || !object->isWidgetType())
        return false;
    auto *widget = static_cast<QWidget *>(object);
    return widget == m_view || m_view->isAncestorOf(widget);
}

bool InputGate::dropsEvent(QObject *watched, QEvent *event)
{
    const QEvent::Type type = event->type();
    if (isInputStart(type)) {
        if (!isInView(watched))
            return false;
        // The window system's input reaches a window first, the widget after, with the same
        // stamp; so does the shortcut check ahead of its key. Input a program sends straight to
        // a widget (the test library does) carries a clock of its own: it is made now.
        const quint64 stamp = static_cast<QInputEvent *>(event)->timestamp();
        const bool fromWindowSystem =
            type == QEvent::ShortcutOverride || (stamp != 0 && stamp == m_clock.windowStamp());
        const bool drop = !accepts(fromWindowSystem ? stamp : 0);
        if (drop) {
            if (type == QEvent::MouseButtonPress || type == QEvent::MouseButtonDblClick)
                m_droppingPress = true;
            // Taken as the view's own key: no shortcut acts on it, and the key press that
            // follows is dropped in turn.
            if (type == QEvent::ShortcutOverride)
                event->accept();
            else
                qCInfo(Log::app, "Dropped input made before the opened project's document showed");
        }
        return drop;
    }
    if (m_droppingPress && (type == QEvent::MouseMove || type == QEvent::MouseButtonRelease)) {
        // The press's moves and release reach the widget that was pressed: they go with it.
        if (!isInView(watched))
            return false;
        if (type == QEvent::MouseButtonRelease &&
            static_cast<QMouseEvent *>(event)->buttons() == Qt::NoButton)
            m_droppingPress = false;
        return true;
    }
    return false;
}

bool InputGate::eventFilter(QObject *watched, QEvent *event)
{
    if (m_state == State::AwaitingPaint && event->type() == QEvent::Paint && isInView(watched)) {
        drawn();
        return false;
    }
    if (m_droppingPress || isInputStart(event->type()))
        return dropsEvent(watched, event);
    return false;
}

void InputGate::drawn()
{
    FrameTracker &frames = trackWindow();
    m_awaitedFrame = frames.frameDrawnInto();
    frames.watchFor(m_awaitedFrame);
    m_state = State::AwaitingFrame;
    // Drawn outside a frame (a repaint of its own): the next one holds it, and nothing else may
    // ask for one.
    if (!frames.isHandingOver())
        m_view->update();
}

void InputGate::frameShown(quint64 frame, std::optional<quint32> shownAt)
{
    if (m_state != State::AwaitingFrame || frame < m_awaitedFrame)
        return;
    m_shownAt = shownAt;
    m_state = State::Shown;
}

} // namespace vellora
