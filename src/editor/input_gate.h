#pragma once

// Judges the input aimed at a view of the open project's document by when it was made. A view
// that takes another project's document shows it only once it has drawn it and the window's
// frame holding it has reached the screen; input made before that moment was aimed at the
// document shown before, and the gate drops it, also when it waited in the queue until after.
// The gate watches the application's events for its view and the widgets inside it: presses,
// double clicks, the wheel and keys (shortcuts too, while the focus is inside) made before the
// mark never reach them, nor the moves and release of a press it dropped. Main thread.
//
// The mark is the moment the frame was presented: on X, the server's time when it handled a
// request sent right after the frame, which it handles after the frame's pixels, in the very
// clock input events carry; elsewhere, the input clock's time when the frame was handed over.

#include "editor/input_clock.h"

#include <QAbstractNativeEventFilter>
#include <QObject>
#include <QPointer>
#include <QUuid>
#include <QWidget>

#include <optional>

namespace vellora {

class ProjectSession;

class InputGate : public QObject, public QAbstractNativeEventFilter
{
    Q_OBJECT

public:
    // Guards `view` and the widgets inside it, while both live.
    explicit InputGate(QWidget &view);
    ~InputGate() override;

    // The view now holds another project's document: input is dropped until the view has drawn
    // it and the frame holding it is on screen.
    void replaced();
    // Has the gate call replaced() whenever another project opens: for a view that takes the
    // opened project's state in the same turn as it is announced.
    void followProject(const ProjectSession &project);

    // Whether input made at `madeAt` (its event's timestamp; 0 when the program made it, taken
    // as made now) applies to the document shown.
    bool accepts(quint64 madeAt) const;
    // Whether input would be dropped now whenever it was made: the view's new document is not
    // on screen yet.
    bool dropsInput() const { return m_state != State::Shown; }
    // When the view's current document reached the screen, in the clock input events carry;
    // none before any replacement or input.
    std::optional<quint32> shownAt() const { return m_shownAt; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *result) override;

private:
    enum class State {
        Shown,
        // The new document is built and not drawn yet.
        AwaitingPaint,
        // Drawn; the frame holding it is not handed to the window system yet.
        AwaitingFrame,
        // Handed over; the X server has not answered the request sent after it.
        AwaitingServer,
    };

    bool isInView(QObject *object) const;
    // Whether `event` is input into the view that the gate drops.
    bool dropsEvent(QObject *watched, QEvent *event);
    // Whether `event` to `watched` hands a frame of the view's window to the window system.
    bool presentsFrame(QObject *watched, QEvent *event) const;
    void framePresented();

    QPointer<QWidget> m_view;
    State m_state = State::Shown;
    std::optional<quint32> m_shownAt;
    InputClock m_clock;
    // A press was dropped: its moves and its release go with it.
    bool m_droppingPress = false;
    // The stamp of the last input the window system delivered to a window.
    quint64 m_windowStamp = 0;
    // A frame event is being handed on by the gate itself.
    bool m_forwarding = false;
    std::optional<QUuid> m_projectId;

    // The X request sent after the frame: its window, property and sequence number.
    quint32 m_xWindow = 0;
    quint32 m_xAtom = 0;
    quint32 m_xAtomRequest = 0;
    quint16 m_xSequence = 0;
};

} // namespace vellora
