/*
 * Relates the stamps input events carry to a local elapsed timer, and on X keeps where recent
 * pointer button releases happened. The Qt event filter passes every stamped input event to
 * observe(). observe() keeps the latest stamp and, for events a window received, the largest
 * stamp-minus-timer offset within each 30-second period, keeping the previous period's offset as
 * well. now() carries the latest stamp forward by that offset. The native filter reads core and
 * XInput 2 release events into a list of the last 16; the XInput opcode it needs is asked for at
 * construction and read on the first XInput release.
 */
#include "editor/input_clock.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QInputEvent>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>

#include <cstdlib>
#include <cstring>
#include <utility>
#include <xcb/xcb.h>

namespace vellora {

namespace {

// The extension whose major opcode is asked of the X server, to recognise XInput's events.
constexpr char kXInputName[] = "XInputExtension";
// XInput 2's number for a button release among its events.
constexpr quint16 kXInputButtonRelease = 5;

// The head of an XInput 2 pointer event as xcb hands it over: the wire's first 32 bytes, the
// upper half of the sequence number xcb adds after them, then the event's own fields.
struct XInputPointerEvent
{
    quint8 responseType;
    quint8 extension;
    quint16 sequence;
    quint32 length;
    quint16 eventType;
    quint16 deviceId;
    quint32 time;
    quint32 detail;
    quint32 root;
    quint32 event;
    quint32 child;
    quint32 fullSequence;
    // Fixed point, 16 bits of fraction.
    qint32 rootX;
    qint32 rootY;
    qint32 eventX;
    qint32 eventY;
    quint16 buttonsLength;
    quint16 valuatorsLength;
    // Compared with deviceId to tell the physical device's own report from the pointer's that
    // follows it.
    quint16 sourceId;
};

// Null without an application or off X, so that the X-only steps are skipped elsewhere.
xcb_connection_t *xConnection()
{
    auto *application = qGuiApp;
    if (!application || QGuiApplication::platformName() != QStringLiteral("xcb"))
        return nullptr;
    auto *x11 = application->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

// Whether `a` comes after `b` on a clock of 32 bits that wraps.
bool later(quint32 a, quint32 b)
{
    // The difference read as signed survives the wrap: a = 5 and b = 0xFFFFFFF0 give 21, so 5 is
    // later.
    return qint32(a - b) > 0;
}

quint32 latestOf(std::optional<quint32> a, quint32 b)
{
    // With no `a`, `b` stands.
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
    QCoreApplication *application = QCoreApplication::instance();
    if (!application)
        return;
    application->installEventFilter(this);
    if (xcb_connection_t *connection = xConnection()) {
        application->installNativeEventFilter(this);
        // Asked now, answered long before the next click: Qt asked the same when it connected.
        m_xInputRequest =
            xcb_query_extension(connection, std::strlen(kXInputName), kXInputName).sequence;
    }
}

InputClock::~InputClock()
{
    if (QCoreApplication *application = QCoreApplication::instance())
        application->removeNativeEventFilter(this);
    if (m_xInputRequest != 0) {
        if (xcb_connection_t *connection = xConnection())
            xcb_discard_reply(connection, m_xInputRequest);
    }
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
    // Differences wrap on 32 bits: a stamp of 1000500 received at timer 400 gives offset 1000100.
    const quint32 offset = stamp - quint32(receivedMs);
    // A new period starts once kEvidenceMs has passed, or with the first offset; within a period
    // the larger offset wins, since it belongs to the event that waited least.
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
    // Only stamps from events not delivered by the window system so far: the latest stamp, not
    // carried forward.
    if (!m_offset)
        return m_latest;
    const quint32 offset = latestOf(m_previousOffset, *m_offset);
    // The result is never earlier than the latest stamp: with offset 1000100 and latest stamp
    // 1000500, nowMs 450 gives 1000550.
    return latestOf(m_latest, quint32(nowMs) + offset);
}

bool InputClock::madeAfter(quint64 timestamp, quint32 mark)
{
    return later(quint32(timestamp), mark);
}

std::optional<QPointF> InputClock::releasePlace(quint64 timestamp, const QWindow &window) const
{
    if (m_releases.isEmpty() || timestamp == 0)
        return std::nullopt;
    const auto xWindow = quint32(window.winId());
    std::optional<QPointF> found;
    for (const Release &release : m_releases) {
        if (release.time != quint32(timestamp) || release.xWindow != xWindow)
            continue;
        // Stored in device pixels; at a ratio of 2 a place of 200 becomes 100.
        found = release.place / window.devicePixelRatio();
        // The device's own report ends the search; otherwise the last pointer report that matches
        // is kept.
        if (release.fromDevice)
            break;
    }
    return found;
}

bool InputClock::nativeEventFilter(const QByteArray &eventType, void *message, qintptr *)
{
    if (eventType != "xcb_generic_event_t")
        return false;
    const auto *event = static_cast<const xcb_generic_event_t *>(message);
    const quint8 type = event->response_type & 0x7f;
    Release release;
    // Core releases count as the device's own report.
    if (type == XCB_BUTTON_RELEASE) {
        const auto *button = reinterpret_cast<const xcb_button_release_event_t *>(event);
        release = {button->time, button->event, QPointF(button->event_x, button->event_y), true};
    } else if (type == XCB_GE_GENERIC) {
        const auto *pointer = reinterpret_cast<const XInputPointerEvent *>(event);
        if (pointer->eventType != kXInputButtonRelease)
            return false;
        if (m_xInputRequest != 0) {
            // Exchanged to zero so that the reply is read once; with XInput absent the opcode
            // stays unknown, and every generic event is then passed over.
            xcb_query_extension_cookie_t cookie{std::exchange(m_xInputRequest, 0)};
            if (xcb_query_extension_reply_t *reply =
                    xcb_query_extension_reply(xConnection(), cookie, nullptr)) {
                if (reply->present)
                    m_xInputOpcode = reply->major_opcode;
                std::free(reply);
            }
        }
        if (pointer->extension != m_xInputOpcode)
            return false;
        // Positions arrive with 16 bits of fraction, hence the division by 65536.
        release = {pointer->time, pointer->event,
                   QPointF(pointer->eventX / 65536.0, pointer->eventY / 65536.0),
                   pointer->deviceId == pointer->sourceId};
    } else {
        return false;
    }
    // Only the last kKeptReleases are kept; the oldest goes first.
    if (m_releases.size() >= kKeptReleases)
        m_releases.removeFirst();
    m_releases.append(release);
    // Returns false so that Qt still handles the event.
    return false;
}

bool InputClock::eventFilter(QObject *watched, QEvent *event)
{
    if (isStampedInput(event->type())) {
        // The window system's events reach a window first; the widgets get copies, and the
        // test library hands its own straight to a widget.
        const quint64 stamp = static_cast<QInputEvent *>(event)->timestamp();
        // Only a stamp that reached a window is kept as the window system's, which widgets compare
        // their events against.
        if (watched->isWindowType())
            m_windowStamp = stamp;
        observe(stamp, m_timer.elapsed(), watched->isWindowType());
    }
    // Only observes: every event carries on to its target.
    return false;
}

} // namespace vellora
