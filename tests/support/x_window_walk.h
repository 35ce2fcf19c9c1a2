#pragma once
// Reading the windows of other programs on an X server (the program under test, a tray host):
// a window may be destroyed between two requests, for instance between listing the root's
// children and reading one's title. Xlib's own error handler ends the whole test process on such a
// BadWindow, so these walks answer "not there" instead.
#include <optional>
#include <string>
#include <vector>

typedef struct _XDisplay Display;

namespace quenlo::test {

// While one is alive (they nest), X errors about a window or drawable that is gone make the request
// fail quietly; any other X error still reaches the handler that was there before.
class VanishedWindowsIgnored {
public:
    VanishedWindowsIgnored();
    ~VanishedWindowsIgnored();
    VanishedWindowsIgnored(const VanishedWindowsIgnored&) = delete;
    VanishedWindowsIgnored& operator=(const VanishedWindowsIgnored&) = delete;
};

// A window and its place on the root.
struct XWindowBox {
    unsigned long window = 0;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// The window's children, bottom first; none when it is gone.
std::vector<unsigned long> xChildWindows(Display* display, unsigned long window);

// Whether the window's title (WM_NAME) is `title`; false when it is gone.
bool xWindowTitled(Display* display, unsigned long window, const std::string& title);

// The window with its place when it is viewable and at least 2 × 2; nothing when it is not or gone.
std::optional<XWindowBox> xViewableWindow(Display* display, unsigned long window);

// The first of `candidates` that is viewable, titled `title` and at least `minWidth` wide.
std::optional<XWindowBox> xViewableTitled(Display* display, const std::vector<unsigned long>& candidates,
                                          const std::string& title, int minWidth);

// The same among the root's children: a program's mapped top-level window.
std::optional<XWindowBox> xTopLevelTitled(Display* display, const std::string& title, int minWidth);

} // namespace quenlo::test
