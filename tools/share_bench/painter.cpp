#include "painter.h"

#include "block_code.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>

namespace quenlo::sharebench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kCodePeriod = 4ms;
constexpr auto kScrollPeriod = 33ms;
constexpr int kScrollStep = 4;

unsigned long rgb(int r, int g, int b)
{
    return (static_cast<unsigned long>(r) << 16) | (static_cast<unsigned long>(g) << 8) | static_cast<unsigned long>(b);
}

// Text-like content: lines of dark "words" on white, with a few coloured pictures, drawn twice one
// above the other so the scroll wraps without a seam.
void drawPage(Display* display, Pixmap pixmap, GC gc, int width, int height)
{
    XSetForeground(display, gc, rgb(250, 250, 250));
    XFillRectangle(display, pixmap, gc, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(2 * height));
    for (int copy = 0; copy < 2; ++copy) {
        std::mt19937 lines(11);
        const int top = copy * height;
        for (int y = 8; y + 14 < height; y += 22) {
            if (lines() % 9 == 0) {
                // A picture: a few coloured blocks across several lines.
                const int h = 66 + static_cast<int>(lines() % 60);
                if (y + h >= height)
                    break;
                for (int x = 40; x < width - 200; x += 180 + static_cast<int>(lines() % 200)) {
                    XSetForeground(display, gc, rgb(static_cast<int>(lines() % 200), static_cast<int>(lines() % 200), static_cast<int>(lines() % 255)));
                    XFillRectangle(display, pixmap, gc, x, top + y, 140, static_cast<unsigned>(h));
                }
                y += h;
                continue;
            }
            XSetForeground(display, gc, rgb(30, 30, 40));
            for (int x = 40; x < width - 160;) {
                const int w = 12 + static_cast<int>(lines() % 90);
                XFillRectangle(display, pixmap, gc, x, top + y, static_cast<unsigned>(w), 12);
                x += w + 8;
            }
        }
    }
}

void drawCode(Display* display, Window window, GC gc, std::uint32_t value)
{
    const auto blocks = codeBlocks(value);
    XRectangle white[kCodeBlocks], black[kCodeBlocks];
    int whites = 0, blacks = 0;
    for (int i = 0; i < kCodeBlocks; ++i) {
        XRectangle r{static_cast<short>(kCodeLeft + (i % kCodeColumns) * kCodeBlock),
                     static_cast<short>(kCodeTop + (i / kCodeColumns) * kCodeBlock), kCodeBlock, kCodeBlock};
        if (blocks[static_cast<std::size_t>(i)])
            white[whites++] = r;
        else
            black[blacks++] = r;
    }
    XSetForeground(display, gc, rgb(255, 255, 255));
    XFillRectangles(display, window, gc, white, whites);
    XSetForeground(display, gc, rgb(0, 0, 0));
    XFillRectangles(display, window, gc, black, blacks);
}

// Reads one command line when one is waiting (at most `wait`); empty when none.
std::string readCommand(std::string& pending, Clock::duration wait, bool& ended)
{
    pollfd in{STDIN_FILENO, POLLIN, 0};
    const int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count());
    if (::poll(&in, 1, ms < 0 ? 0 : ms) > 0) {
        char buffer[256];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0)
            ended = true;
        else
            pending.append(buffer, static_cast<std::size_t>(n));
    }
    const auto end = pending.find('\n');
    if (end == std::string::npos)
        return {};
    std::string line = pending.substr(0, end);
    pending.erase(0, end + 1);
    return line;
}

} // namespace

int runPainter()
{
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "painter: cannot open the display\n");
        return 1;
    }
    const int screen = DefaultScreen(display);
    const int width = DisplayWidth(display, screen), height = DisplayHeight(display, screen);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = rgb(128, 128, 128);
    const Window window = XCreateWindow(display, RootWindow(display, screen), 0, 0, static_cast<unsigned>(width),
                                        static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                                        CWOverrideRedirect | CWBackPixel, &attributes);
    XMapRaised(display, window);
    GC gc = XCreateGC(display, window, 0, nullptr);
    const int pageHeight = height - kStaticBandHeight;
    const Pixmap page = XCreatePixmap(display, window, static_cast<unsigned>(width), static_cast<unsigned>(2 * pageHeight),
                                      static_cast<unsigned>(DefaultDepth(display, screen)));
    drawPage(display, page, gc, width, pageHeight);
    XSetForeground(display, gc, rgb(128, 128, 128));
    XFillRectangle(display, window, gc, 0, 0, static_cast<unsigned>(width), kStaticBandHeight);
    XCopyArea(display, page, window, gc, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(pageHeight), 0,
              kStaticBandHeight);
    drawCode(display, window, gc, wallClockCode());
    XSync(display, False);
    std::printf("ready\n");
    std::fflush(stdout);

    bool moving = false, ended = false;
    int offset = 0;
    std::string pending;
    auto nextCode = Clock::now(), nextScroll = Clock::now();
    while (!ended) {
        const auto now = Clock::now();
        if (moving) {
            if (now >= nextScroll) {
                offset = (offset + kScrollStep) % pageHeight;
                XCopyArea(display, page, window, gc, 0, offset, static_cast<unsigned>(width),
                          static_cast<unsigned>(pageHeight), 0, kStaticBandHeight);
                nextScroll += kScrollPeriod;
                if (nextScroll < now)
                    nextScroll = now + kScrollPeriod;
            }
            if (now >= nextCode) {
                drawCode(display, window, gc, wallClockCode());
                XSync(display, False);
                nextCode += kCodePeriod;
                if (nextCode < now)
                    nextCode = now + kCodePeriod;
            }
        }
        const auto wait = moving ? std::min(nextCode, nextScroll) - Clock::now() : Clock::duration(100ms);
        const std::string command = readCommand(pending, wait, ended);
        if (command.empty())
            continue;
        if (command == "quit")
            break;
        if (command == "moving") {
            moving = true;
            nextCode = nextScroll = Clock::now();
        } else if (command == "still") {
            moving = false;
            XSync(display, False);
        } else {
            std::fprintf(stderr, "painter: unknown command %s\n", command.c_str());
            continue;
        }
        std::printf("ok %s\n", command.c_str());
        std::fflush(stdout);
    }
    XFreePixmap(display, page);
    XFreeGC(display, gc);
    XDestroyWindow(display, window);
    XCloseDisplay(display);
    return 0;
}

} // namespace quenlo::sharebench
