#pragma once

// Moves, presses and releases the pointer, and the keys, through the X server's test extension, as
// a hand on the mouse does: each step is stamped by the server when it reaches it and queued for
// the program like any real input, whatever the program's main thread is doing. Owns a connection
// of its own to the display named by DISPLAY, so any one thread may drive it, also while the
// main thread is held.

#include <QPoint>

#include <memory>

namespace vellora::test {

class XPointer
{
public:
    XPointer();
    ~XPointer();
    XPointer(const XPointer &) = delete;
    XPointer &operator=(const XPointer &) = delete;

    // Whether the display and its test extension answered.
    bool isReady() const;

    // Screen coordinates; `button` 1 is the left button, 3 the right one.
    void moveTo(QPoint global);
    void press(int button = 1);
    void release(int button = 1);
    void click(QPoint global, int button = 1);
    // A key of the keyboard, by its X key symbol (X11/keysym.h), to the window under the
    // pointer when no window has the X focus.
    void pressKey(unsigned long keysym);
    void releaseKey(unsigned long keysym);
    // Returns once the server has taken every step sent so far: they are stamped and queued.
    void sync();

private:
    struct Display;
    std::unique_ptr<Display> m_display;
};

} // namespace vellora::test
