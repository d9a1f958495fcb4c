#pragma once

// Judges the input aimed at a view of the open project's document by when it was made. A view
// that takes another project's document shows it only once it has drawn it and the window's
// frame holding it has reached the screen; input made before that moment was aimed at the
// document shown before, and the gate drops it, also when it waited in the queue until after.
// Input made after it is never dropped. The gate watches the application's events for its view
// and the widgets inside it: presses, double clicks, the wheel and keys (shortcuts too, while the
// focus is inside) made before the mark never reach them, nor the moves and release of a press it
// dropped. Main thread.
//
// The mark is the moment the first frame that held the new document reached the screen, as the
// window's frame tracker tells it, in the clock input events carry (see FrameTracker).

#include "editor/input_clock.h"

#include <QObject>
#include <QPointer>
#include <QUuid>
#include <QWidget>

#include <optional>

namespace vellora {

class FrameTracker;
class ProjectSession;

class InputGate : public QObject
{
    Q_OBJECT

public:
    // Guards `view` and the widgets inside it, while both live.
    explicit InputGate(QWidget &view);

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

private:
    enum class State {
        Shown,
        // The new document is built and not drawn yet.
        AwaitingPaint,
        // Drawn; the frame holding it has not reached the screen yet.
        AwaitingFrame,
    };

    bool isInView(QObject *object) const;
    // Whether `event` is input into the view that the gate drops.
    bool dropsEvent(QObject *watched, QEvent *event);
    // The tracker of the view's window, heard from now on.
    FrameTracker &trackWindow();
    // The view has drawn the new document: the frame it went into is the one to wait for.
    void drawn();
    void frameShown(quint64 frame, std::optional<quint32> shownAt);

    QPointer<QWidget> m_view;
    InputClock &m_clock;
    State m_state = State::Shown;
    std::optional<quint32> m_shownAt;
    // The tracker of the window the view was last drawn in, and the frame awaited from it.
    QPointer<FrameTracker> m_frames;
    quint64 m_awaitedFrame = 0;
    // A press was dropped: its moves and its release go with it.
    bool m_droppingPress = false;
    std::optional<QUuid> m_projectId;
};

} // namespace vellora
