#include "editor/frame_tracker.h"

#include "editor/input_clock.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>

#include <cstdlib>
#include <cstring>
#include <xcb/xcb.h>

namespace vellora {

namespace {

constexpr char kShownProperty[] = "_VELLORA_FRAME_SHOWN";
// Requests a window made anew never answers are let go past this many.
constexpr qsizetype kMaxOpenRequests = 64;

xcb_connection_t *xConnection()
{
    auto *application = qGuiApp;
    if (!application || QGuiApplication::platformName() != QStringLiteral("xcb"))
        return nullptr;
    auto *x11 = application->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

} // namespace

FrameTracker &FrameTracker::of(QWidget &window)
{
    Q_ASSERT(window.isWindow());
    if (auto *tracker = window.findChild<FrameTracker *>(QString(), Qt::FindDirectChildrenOnly))
        return *tracker;
    QCoreApplication *application = QCoreApplication::instance();
    Q_ASSERT(application);
    return *new FrameTracker(window, InputClock::of(*application));
}

FrameTracker::FrameTracker(QWidget &window, InputClock &clock)
    : QObject(&window), m_window(&window), m_clock(clock)
{
    QCoreApplication *application = QCoreApplication::instance();
    application->installEventFilter(this);
    application->installNativeEventFilter(this);
    if (xcb_connection_t *connection = xConnection()) {
        // Asked now, answered by the time a frame needs it.
        m_xAtomRequest =
            xcb_intern_atom(connection, 0, std::strlen(kShownProperty), kShownProperty).sequence;
    }
}

FrameTracker::~FrameTracker()
{
    if (QCoreApplication *application = QCoreApplication::instance())
        application->removeNativeEventFilter(this);
    if (m_xAtomRequest != 0) {
        if (xcb_connection_t *connection = xConnection())
            xcb_discard_reply(connection, m_xAtomRequest);
    }
}

void FrameTracker::watchFor(quint64 frame)
{
    m_wanted = std::max(m_wanted, frame);
}

bool FrameTracker::presentsFrame(QObject *watched, QEvent *event) const
{
    if (!m_window)
        return false;
    const QEvent::Type type = event->type();
    // The top-level widget paints its dirty widgets and flushes the frame in its update
    // request; its window repaints and flushes on an expose.
    if (watched == m_window)
        return type == QEvent::UpdateRequest;
    if (watched == m_window->windowHandle())
        return type == QEvent::Expose || type == QEvent::Paint || type == QEvent::UpdateRequest;
    return false;
}

bool FrameTracker::eventFilter(QObject *watched, QEvent *event)
{
    if (m_handingOver || !presentsFrame(watched, event))
        return false;
    // The frame is handed over inside this event: the tracker hands it on itself to act right
    // after, before anything else runs.
    ++m_frame;
    m_handingOver = true;
    QCoreApplication::sendEvent(watched, event);
    m_handingOver = false;
    if (m_told < m_wanted)
        framePresented();
    return true;
}

void FrameTracker::framePresented()
{
    xcb_connection_t *connection = xConnection();
    if (connection && m_window && m_window->windowHandle()) {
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
            // Every frame asks while a frame is wanted, and the first answer tells: a later
            // frame never stands in for one still waiting for its answer.
            const auto window = quint32(m_window->winId());
            const auto sequence =
                quint16(xcb_change_property(connection, XCB_PROP_MODE_APPEND, window, m_xAtom,
                                            XCB_ATOM_CARDINAL, 32, 0, nullptr)
                            .sequence);
            xcb_flush(connection);
            if (m_requests.size() >= kMaxOpenRequests)
                m_requests.removeFirst();
            m_requests.append({m_frame, window, sequence});
            return;
        }
    }
    m_told = m_frame;
    emit shown(m_frame, m_clock.now());
}

bool FrameTracker::nativeEventFilter(const QByteArray &eventType, void *message, qintptr *)
{
    if (m_requests.isEmpty() || eventType != "xcb_generic_event_t")
        return false;
    const auto *event = static_cast<const xcb_generic_event_t *>(message);
    if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY)
        return false;
    const auto *notify = reinterpret_cast<const xcb_property_notify_event_t *>(event);
    if (notify->atom != m_xAtom)
        return false;
    for (qsizetype i = 0; i < m_requests.size(); ++i) {
        const Request &request = m_requests.at(i);
        if (request.window != notify->window || request.sequence != notify->sequence)
            continue;
        const quint64 frame = request.frame;
        // The ones before it are answered no later, or never.
        m_requests.remove(0, i + 1);
        m_told = std::max(m_told, frame);
        emit shown(frame, notify->time);
        break;
    }
    return false;
}

} // namespace vellora
