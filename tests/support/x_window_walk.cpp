#include "support/x_window_walk.h"

#include <X11/Xlib.h>

namespace quenlo::test {
namespace {

int vanishedWindowGuards = 0;
XErrorHandler handlerBeforeGuards = nullptr;

int ignoreVanishedWindows(Display* display, XErrorEvent* event)
{
    if (event->error_code == BadWindow || event->error_code == BadDrawable)
        return 0;
    return handlerBeforeGuards ? handlerBeforeGuards(display, event) : 0;
}

} // namespace

VanishedWindowsIgnored::VanishedWindowsIgnored()
{
    if (vanishedWindowGuards++ == 0)
        handlerBeforeGuards = XSetErrorHandler(&ignoreVanishedWindows);
}

VanishedWindowsIgnored::~VanishedWindowsIgnored()
{
    if (--vanishedWindowGuards == 0)
        XSetErrorHandler(handlerBeforeGuards);
}

std::vector<unsigned long> xChildWindows(Display* display, unsigned long window)
{
    const VanishedWindowsIgnored vanished;
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    std::vector<unsigned long> out;
    if (XQueryTree(display, window, &root, &parent, &children, &count) && children)
        out.assign(children, children + count);
    if (children)
        XFree(children);
    return out;
}

bool xWindowTitled(Display* display, unsigned long window, const std::string& title)
{
    const VanishedWindowsIgnored vanished;
    char* name = nullptr;
    const bool titled = XFetchName(display, window, &name) && name && title == name;
    if (name)
        XFree(name);
    return titled;
}

std::optional<XWindowBox> xViewableWindow(Display* display, unsigned long window)
{
    const VanishedWindowsIgnored vanished;
    XWindowAttributes a{};
    if (!XGetWindowAttributes(display, window, &a) || a.map_state != IsViewable || a.width < 2 || a.height < 2)
        return std::nullopt;
    XWindowBox box{window, 0, 0, a.width, a.height};
    Window child = 0;
    if (!XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &box.x, &box.y, &child))
        return std::nullopt;
    return box;
}

std::optional<XWindowBox> xViewableTitled(Display* display, const std::vector<unsigned long>& candidates,
                                          const std::string& title, int minWidth)
{
    for (unsigned long window : candidates)
        if (xWindowTitled(display, window, title))
            if (auto box = xViewableWindow(display, window); box && box->width >= minWidth)
                return box;
    return std::nullopt;
}

std::optional<XWindowBox> xTopLevelTitled(Display* display, const std::string& title, int minWidth)
{
    return xViewableTitled(display, xChildWindows(display, DefaultRootWindow(display)), title, minWidth);
}

} // namespace quenlo::test
