/*
 * Drives fake pointer and key input through the X test extension over a connection of its own. The
 * constructor keeps the connection only when the extension answers, so isReady covers both. Each
 * input step sends one event and flushes it to the server at once; sync then waits until the
 * server has taken them all.
 */
#include "support/x_pointer.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace vellora::test {

// Hides the Xlib type from the header; a null handle means no connection is kept, and the
// destructor closes only a real one.
struct XPointer::Display
{
    ::Display *handle = nullptr;
    ~Display()
    {
        if (handle)
            XCloseDisplay(handle);
    }
};

XPointer::XPointer() : m_display(std::make_unique<Display>())
{
    m_display->handle = XOpenDisplay(nullptr);
    int eventBase = 0;
    int errorBase = 0;
    int major = 0;
    int minor = 0;
    // Dropping the connection here makes isReady false when the extension is absent.
    if (m_display->handle &&
        !XTestQueryExtension(m_display->handle, &eventBase, &errorBase, &major, &minor)) {
        XCloseDisplay(m_display->handle);
        m_display->handle = nullptr;
    }
}

XPointer::~XPointer() = default;

bool XPointer::isReady() const
{
    return m_display->handle != nullptr;
}

void XPointer::moveTo(QPoint global)
{
    // Screen -1 moves the pointer on whatever screen it is on now.
    XTestFakeMotionEvent(m_display->handle, -1, global.x(), global.y(), CurrentTime);
    XFlush(m_display->handle);
}

void XPointer::press(int button)
{
    XTestFakeButtonEvent(m_display->handle, unsigned(button), True, CurrentTime);
    XFlush(m_display->handle);
}

void XPointer::release(int button)
{
    XTestFakeButtonEvent(m_display->handle, unsigned(button), False, CurrentTime);
    XFlush(m_display->handle);
}

void XPointer::click(QPoint global, int button)
{
    moveTo(global);
    press(button);
    release(button);
}

void XPointer::pressKey(unsigned long keysym)
{
    // The key symbol becomes a keycode through the server's current keyboard map.
    XTestFakeKeyEvent(m_display->handle, XKeysymToKeycode(m_display->handle, keysym), True,
                      CurrentTime);
    XFlush(m_display->handle);
}

void XPointer::releaseKey(unsigned long keysym)
{
    XTestFakeKeyEvent(m_display->handle, XKeysymToKeycode(m_display->handle, keysym), False,
                      CurrentTime);
    XFlush(m_display->handle);
}

void XPointer::sync()
{
    XSync(m_display->handle, False);
}

} // namespace vellora::test
