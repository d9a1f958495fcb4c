#include "editor/input_gate.h"

#include "platform/log.h"
#include "project/project_session.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QInputEvent>
#include <QMouseEvent>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>

#include <cstdlib>
#include <cstring>
#include <xcb/xcb.h>

namespace vellora {

namespace {

constexpr char kShownProperty[] = "_VELLORA_FRAME_SHOWN";

xcb_connection_t *xConnection()
{
    auto *application = qGuiApp;
    if (!application || QGuiApplication::platformName() != QStringLiteral("xcb"))
        return nullptr;
    auto *x11 = application->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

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

InputGate::InputGate(QWidget &view) : m_view(&view)
{
    if (QCoreApplication *application = QCoreApplication::instance()) {
        application->installEventFilter(this);
        application->installNativeEventFilter(this);
    }
    if (xcb_connection_t *connection = xConnection()) {
        // Asked now, answered by the time a frame needs it.
        m_xAtomRequest =
            xcb_intern_atom(connection, 0, std::strlen(kShownProperty), kShownProperty).sequence;
    }
}

InputGate::~InputGate()
{
    if (QCoreApplication *application = QCoreApplication::instance())
        application->removeNativeEventFilter(this);
    if (m_xAtomRequest != 0) {
        if (xcb_connection_t *connection = xConnection())
            xcb_discard_reply(connection, m_xAtomRequest);
    }
}

void InputGate::replaced()
{
    m_state = State::AwaitingPaint;
    if (m_view)
        m_view->update();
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
        const quint64 stamp = static_cast<QInputEvent *>(event)->timestamp();
        if (watched->isWindowType()) {
            m_windowStamp = stamp;
            return false;
        }
        if (!isInView(watched))
            return false;
        // The window system's input reaches a window first, the widget after, with the same
        // stamp; so does the shortcut check ahead of its key. Input a program sends straight to
        // a widget (the test library does) carries a clock of its own: it is made now.
        const bool fromWindowSystem =
            type == QEvent::ShortcutOverride || (stamp != 0 && stamp == m_windowStamp);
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

bool InputGate::presentsFrame(QObject *watched, QEvent *event) const
{
    if (!m_view)
        return false;
    QWidget *top = m_view->window();
    const QEvent::Type type = event->type();
    // The top-level widget paints its dirty widgets and flushes the frame in its update
    // request; its window repaints and flushes on an expose.
    if (watched == top)
        return type == QEvent::UpdateRequest;
    if (watched == top->windowHandle()) {
        return type == QEvent::Expose || type == QEvent::Paint || type == QEvent::UpdateRequest;
    }
    return false;
}

bool InputGate::eventFilter(QObject *watched, QEvent *event)
{
    if (m_state == State::Shown) {
        if (m_droppingPress || isInputStart(event->type()))
            return dropsEvent(watched, event);
        return false;
    }
    if (event->type() == QEvent::Paint && isInView(watched)) {
        if (m_state == State::AwaitingPaint)
            m_state = State::AwaitingFrame;
        return false;
    }
    if (m_forwarding)
        return false;
    if (presentsFrame(watched, event)) {
        // The frame is handed over inside this event: the gate hands it on itself to act
        // right after, before anything else runs. A frame while the server's answer is still
        // out asks again: a window made anew (hidden and shown) never answers the old request.
        m_forwarding = true;
        QCoreApplication::sendEvent(watched, event);
        m_forwarding = false;
        if (m_state == State::AwaitingFrame || m_state == State::AwaitingServer)
            framePresented();
        return true;
    }
    return dropsEvent(watched, event);
}

void InputGate::framePresented()
{
    xcb_connection_t *connection = xConnection();
    QWidget *top = m_view ? m_view->window() : nullptr;
    if (connection && top && top->windowHandle()) {
        if (m_xAtomRequest != 0) {
            xcb_intern_atom_cookie_t cookie{m_xAtomRequest};
            m_xAtomRequest = 0;
            if (xcb_intern_atom_reply_t *reply =
                    xcb_intern_atom_reply(connection, cookie, nullptr)) {
                m_xAtom = reply->atom;
                std::free(reply);
            }
        }
        if (m_xAtom != 0) {
            // The server handles one connection's requests in order: it answers this one after
            // it has put the frame's pixels on screen, and stamps the answer with its time.
            m_xWindow = quint32(top->winId());
            m_xSequence = quint16(xcb_change_property(connection, XCB_PROP_MODE_APPEND, m_xWindow,
                                                      m_xAtom, XCB_ATOM_CARDINAL, 32, 0, nullptr)
                                      .sequence);
            xcb_flush(connection);
            m_state = State::AwaitingServer;
            return;
        }
    }
    m_shownAt = m_clock.now();
    m_state = State::Shown;
}

bool InputGate::nativeEventFilter(const QByteArray &eventType, void *message, qintptr *)
{
    if (m_state != State::AwaitingServer || eventType != "xcb_generic_event_t")
        return false;
    const auto *event = static_cast<const xcb_generic_event_t *>(message);
    if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY)
        return false;
    const auto *notify = reinterpret_cast<const xcb_property_notify_event_t *>(event);
    if (notify->window == m_xWindow && notify->atom == m_xAtom && notify->sequence == m_xSequence) {
        m_shownAt = notify->time;
        m_state = State::Shown;
    }
    return false;
}

} // namespace vellora
