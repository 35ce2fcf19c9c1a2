#include "capture/screen_painter.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <stdexcept>

namespace quenlo::test {

ScreenPainter::ScreenPainter()
{
    display_ = XOpenDisplay(nullptr);
    if (!display_)
        throw std::runtime_error("no display");
    const int screen = DefaultScreen(display_);
    width_ = DisplayWidth(display_, screen);
    height_ = DisplayHeight(display_, screen);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = 0;
    window_ = XCreateWindow(display_, RootWindow(display_, screen), 0, 0, static_cast<unsigned>(width_),
                            static_cast<unsigned>(height_), 0, CopyFromParent, InputOutput, CopyFromParent,
                            CWOverrideRedirect | CWBackPixel, &attributes);
    XMapRaised(display_, window_);
    XSync(display_, False);
}

ScreenPainter::~ScreenPainter()
{
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
}

void ScreenPainter::paint(const std::vector<Band>& bands)
{
    GC gc = XCreateGC(display_, window_, 0, nullptr);
    for (const auto& band : bands) {
        // TrueColor 24-bit: the pixel value is 0xRRGGBB.
        XSetForeground(display_, gc, band.rgb);
        XFillRectangle(display_, window_, gc, band.x, 0, static_cast<unsigned>(band.width), static_cast<unsigned>(height_));
    }
    XFreeGC(display_, gc);
    XSync(display_, False);
}

} // namespace quenlo::test
