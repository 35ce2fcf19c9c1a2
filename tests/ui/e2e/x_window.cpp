#include "x_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <thread>

namespace quenlo::test {

struct XDisplayConnection::Impl {
    Display* display = nullptr;
};

XDisplayConnection::XDisplayConnection() : impl_(std::make_unique<Impl>())
{
    impl_->display = XOpenDisplay(nullptr);
}

XDisplayConnection::~XDisplayConnection()
{
    if (impl_->display)
        XCloseDisplay(impl_->display);
}

bool XDisplayConnection::connected() const
{
    return impl_->display != nullptr;
}

bool XDisplayConnection::trayHostPresent() const
{
    Display* d = impl_->display;
    return XGetSelectionOwner(d, XInternAtom(d, "_NET_SYSTEM_TRAY_S0", False)) != None;
}

bool XDisplayConnection::windowManagerPresent() const
{
    Display* d = impl_->display;
    const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    const auto named = [&](Window on) -> Window {
        Atom type = None;
        int format = 0;
        unsigned long count = 0;
        unsigned long left = 0;
        unsigned char* data = nullptr;
        Window found = None;
        if (XGetWindowProperty(d, on, check, 0, 1, False, XA_WINDOW, &type, &format, &count, &left, &data) == Success
            && type == XA_WINDOW && format == 32 && count == 1)
            found = *reinterpret_cast<Window*>(data);
        if (data)
            XFree(data);
        return found;
    };
    const Window child = named(DefaultRootWindow(d));
    return child != None && named(child) == child;
}

bool XDisplayConnection::mapped(unsigned long window) const
{
    XWindowAttributes a{};
    return XGetWindowAttributes(impl_->display, window, &a) && a.map_state == IsViewable;
}

void XDisplayConnection::sendClose(unsigned long window) const
{
    Display* d = impl_->display;
    XEvent close{};
    close.xclient.type = ClientMessage;
    close.xclient.window = window;
    close.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    close.xclient.format = 32;
    close.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    close.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, window, False, NoEventMask, &close);
    XFlush(d);
}

void XDisplayConnection::askWindowManagerToClose(unsigned long window) const
{
    Display* d = impl_->display;
    XEvent close{};
    close.xclient.type = ClientMessage;
    close.xclient.window = window;
    close.xclient.message_type = XInternAtom(d, "_NET_CLOSE_WINDOW", False);
    close.xclient.format = 32;
    close.xclient.data.l[0] = CurrentTime;
    close.xclient.data.l[1] = 2; // from a pager or taskbar, the user's direct action
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &close);
    XFlush(d);
}

void XDisplayConnection::click(int x, int y) const
{
    Display* d = impl_->display;
    XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
    XSync(d, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XSync(d, False);
}

} // namespace quenlo::test
