#pragma once

// Tells when the frames of one top-level window reach the screen, in the clock input events
// carry, for every view in the window that judges input by what it showed: one owner of that
// fact per window, whatever the number of views asking. Frames are numbered as the window hands
// them to the window system; each frame's time is told once it is known, in the order the frames
// went. Main thread.
//
// On X, a frame's time is the server's time when it handled a request sent right after the
// frame, which it handles after the frame's pixels, in the very clock input events carry;
// elsewhere, the application's input clock's time when the frame was handed over.

#include <QAbstractNativeEventFilter>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <optional>

namespace vellora {

class InputClock;

class FrameTracker : public QObject, public QAbstractNativeEventFilter
{
    Q_OBJECT

public:
    // The tracker of the top-level `window`: made on the first ask, owned by the window.
    static FrameTracker &of(QWidget &window);
    ~FrameTracker() override;

    // The frame that holds what a widget of the window draws now: the one being handed over,
    // or else the next one.
    quint64 frameDrawnInto() const { return m_handingOver ? m_frame : m_frame + 1; }
    bool isHandingOver() const { return m_handingOver; }
    // Asks for shown() to tell when frame `frame`, or a later one, has reached the screen.
    void watchFor(quint64 frame);

signals:
    // Frame `frame` reached the screen at `shownAt`, in the clock input events carry (none
    // before any input was seen); the frames before it did so no later.
    void shown(quint64 frame, std::optional<quint32> shownAt);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *result) override;

private:
    FrameTracker(QWidget &window, InputClock &clock);

    // Whether `event` to `watched` hands a frame of the window to the window system.
    bool presentsFrame(QObject *watched, QEvent *event) const;
    void framePresented();

    QPointer<QWidget> m_window;
    InputClock &m_clock;
    // The last frame handed over, and whether it is being handed over now.
    quint64 m_frame = 0;
    bool m_handingOver = false;
    // The latest frame asked for, and the latest one whose time was told.
    quint64 m_wanted = 0;
    quint64 m_told = 0;

    // The X requests sent after frames and not answered yet, oldest first: a window made anew
    // (hidden and shown) never answers those sent to the window it replaced.
    struct Request
    {
        quint64 frame = 0;
        quint32 window = 0;
        quint16 sequence = 0;
    };
    QList<Request> m_requests;
    quint32 m_xAtom = 0;
    quint32 m_xAtomRequest = 0;
};

} // namespace vellora
