#include "support/x_client_window.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <xkbcommon/xkbcommon.h>

#include <poll.h>

#include <stdexcept>

namespace quenlo::test {

char32_t keysymCharacter(unsigned long keysym)
{
    // Every keysym set (a layout's Turkish letters are legacy Latin-2/3 keysyms, its euro sign
    // EuroSign); of the control characters only Return and Tab count, and keypad keys type none.
    if (keysym == NoSymbol || (keysym >= XK_KP_Space && keysym <= XK_KP_Equal))
        return 0;
    const char32_t c = xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(keysym));
    if (c == U'\r' || c == U'\t')
        return c;
    return c < 0x20 || c == 0x7F ? 0 : c;
}

XClientWindow::XClientWindow(const char* displayName, int x, int y, int width, int height)
{
    display_ = XOpenDisplay(displayName);
    if (!display_)
        throw std::runtime_error("cannot open the X display");
    const int screen = DefaultScreen(display_);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True; // no window manager here; place it exactly
    attributes.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask
        | StructureNotifyMask;
    window_ = XCreateWindow(display_, RootWindow(display_, screen), x, y, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                            CWOverrideRedirect | CWEventMask, &attributes);
    XMapRaised(display_, window_);
    // Wait until it is viewable before taking the focus.
    for (;;) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == MapNotify && event.xmap.window == window_)
            break;
    }
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    XSync(display_, False);
}

XClientWindow::~XClientWindow()
{
    if (display_) {
        XDestroyWindow(display_, window_);
        XCloseDisplay(display_);
    }
}

void XClientWindow::pump(int timeoutMs)
{
    if (XPending(display_) == 0) {
        pollfd p{ConnectionNumber(display_), POLLIN, 0};
        poll(&p, 1, timeoutMs);
    }
    while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        switch (event.type) {
        case MappingNotify:
            XRefreshKeyboardMapping(&event.xmapping);
            break;
        case KeyPress:
        case KeyRelease: {
            XInputEvent e{event.type == KeyPress ? XInputEvent::Kind::keyPress : XInputEvent::Kind::keyRelease};
            // The binding as the server has it now. Xlib's cached keyboard description can miss
            // a change that arrives while it is fetching an earlier one, which rapid rebinding of
            // spare keycodes provokes; a fresh look-up keeps the test about the injector.
            const int level = (event.xkey.state & ShiftMask) ? 1 : 0;
            int perCode = 0;
            KeySym* syms = XGetKeyboardMapping(display_, static_cast<KeyCode>(event.xkey.keycode), 1, &perCode);
            if (syms) {
                e.keysym = perCode > level ? syms[level] : NoSymbol;
                if (level == 1 && e.keysym == NoSymbol && perCode > 0) {
                    // A one-symbol letter key: its shifted level is the upper case.
                    KeySym lower = 0, upper = 0;
                    XConvertCase(syms[0], &lower, &upper);
                    e.keysym = upper;
                }
                XFree(syms);
            }
            e.character = keysymCharacter(e.keysym);
            e.rootX = event.xkey.x_root;
            e.rootY = event.xkey.y_root;
            events_.push_back(e);
            break;
        }
        case ButtonPress:
        case ButtonRelease: {
            XInputEvent e{event.type == ButtonPress ? XInputEvent::Kind::buttonPress : XInputEvent::Kind::buttonRelease};
            e.button = event.xbutton.button;
            e.rootX = event.xbutton.x_root;
            e.rootY = event.xbutton.y_root;
            events_.push_back(e);
            break;
        }
        case MotionNotify: {
            XInputEvent e{XInputEvent::Kind::motion};
            e.rootX = event.xmotion.x_root;
            e.rootY = event.xmotion.y_root;
            events_.push_back(e);
            break;
        }
        default:
            break;
        }
    }
}

const std::vector<XInputEvent>& XClientWindow::waitFor(const std::function<bool(const std::vector<XInputEvent>&)>& done,
                                                       std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        pump(0);
        if (done(events_))
            break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pump(static_cast<int>(std::min<long long>(left.count(), 50)));
    }
    return events_;
}

std::string XClientWindow::typedText() const
{
    std::string out;
    for (const auto& e : events_) {
        if (e.kind != XInputEvent::Kind::keyPress || e.character == 0)
            continue;
        const char32_t c = e.character;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

std::pair<int, int> XClientWindow::pointer() const
{
    Window root = 0, child = 0;
    int rootX = 0, rootY = 0, winX = 0, winY = 0;
    unsigned state = 0;
    XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &rootX, &rootY, &winX, &winY, &state);
    return {rootX, rootY};
}

bool XClientWindow::anyKeyDown() const
{
    char keys[32] = {};
    XQueryKeymap(display_, keys);
    for (char byte : keys)
        if (byte != 0)
            return true;
    return false;
}

bool XClientWindow::anyButtonDown() const
{
    Window root = 0, child = 0;
    int rootX = 0, rootY = 0, winX = 0, winY = 0;
    unsigned state = 0;
    XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &rootX, &rootY, &winX, &winY, &state);
    return (state & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask)) != 0;
}

} // namespace quenlo::test
