#pragma once

// Tells when input was made, in the clock its events carry: the X server's milliseconds on X,
// the compositor's on Wayland, a timer of Qt's own offscreen, a counter of the test library's for
// the events it makes. A view marks the moment it showed something with now() and judges each
// event's stamp against that mark, however long the event then waited in the queue. The
// application has one, which every view that judges input asks: what it learns of how the clocks
// lie is learned once. It also keeps where the window system saw the last few pointer buttons
// released, which Qt may not tell. Main thread.

#include <QAbstractNativeEventFilter>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPointF>

#include <optional>

class QCoreApplication;
class QWindow;

namespace vellora {

class InputClock : public QObject, public QAbstractNativeEventFilter
{
    Q_OBJECT

public:
    // Watches the application's input events while it lives.
    explicit InputClock(QObject *parent = nullptr);
    ~InputClock() override;
    // The clock of `application`: made on the first ask, owned by the application.
    static InputClock &of(QCoreApplication &application);

    // An input event stamped `timestamp` was received when this clock's timer read
    // `receivedMs`; `fromWindowSystem` when it reached a window as the window system delivered
    // it, stamped by a clock that runs with real time. Unstamped events (0) tell nothing.
    void observe(quint64 timestamp, qint64 receivedMs, bool fromWindowSystem);
    // The input clock's time when this clock's timer reads `nowMs`, or a moment shortly before:
    // the latest stamp seen, carried on by the time passed since where the window system's
    // events show how their clock runs. None before any stamped input.
    std::optional<quint32> now(qint64 nowMs) const;
    std::optional<quint32> now() const { return now(m_timer.elapsed()); }
    // The stamp of the last input the window system delivered to a window: a widget's event
    // that carries it is that input, handed on. A program's own events go straight to a widget.
    quint64 windowStamp() const { return m_windowStamp; }

    // Whether input stamped `timestamp` was made after the moment `mark` (a time of now()).
    // Stamps are compared on 32 bits, as X sends them, across its wrap every 49.7 days.
    static bool madeAfter(quint64 timestamp, quint32 mark);

    // Where the X server saw the pointer's button released by the input stamped `timestamp`, in
    // `window`'s coordinates, while that release is among the last few the server reported to
    // it; none elsewhere than on X. The place Qt hands on with a release may be that of a move
    // made after it: on X under a window manager, a release followed at once by a move or a
    // click elsewhere reaches the widget at the later place. The mouse's own report tells.
    std::optional<QPointF> releasePlace(quint64 timestamp, const QWindow &window) const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *result) override;

private:
    // How long a smallest delay stands as the evidence of how the clocks lie: two clocks of
    // different machines (a remote X server) drift apart slowly.
    static constexpr qint64 kEvidenceMs = 30000;

    QElapsedTimer m_timer;
    std::optional<quint32> m_latest;
    // The input clock minus this clock's timer, largest over the window system's events since
    // `m_offsetSince` and over those of the period before: each event's is the true difference
    // less the event's delay in reaching us, so the largest is the nearest.
    std::optional<quint32> m_offset;
    std::optional<quint32> m_previousOffset;
    qint64 m_offsetSince = 0;
    quint64 m_windowStamp = 0;

    // A release as the X server reported it: its time, the window it was reported to, the
    // place in that window in the window's device pixels, and whether the report is the mouse's
    // own rather than the on-screen pointer's that follows it. The pointer's report of a
    // release waits while a window manager holds the pointer on a press, and then carries the
    // place the pointer has moved on to; the mouse's own report carries where it was released.
    struct Release
    {
        quint32 time = 0;
        quint32 xWindow = 0;
        QPointF place;
        bool fromDevice = false;
    };
    static constexpr qsizetype kKeptReleases = 16;
    QList<Release> m_releases;
    // The request for the number XInput's events carry, until its answer is read.
    unsigned int m_xInputRequest = 0;
    std::optional<quint8> m_xInputOpcode;
};

} // namespace vellora
