#pragma once
// What these tests ask of the X server on their own connection, kept apart from the Qt code
// (Xlib's macros clash with Qt's names): the tray host's selection, a window manager's presence, a
// window's map state and the close messages of a window manager and of a taskbar.
#include <memory>
#include <string>

namespace quenlo::test {

class XDisplayConnection {
public:
    // Opens $DISPLAY; connected() says whether that worked.
    XDisplayConnection();
    ~XDisplayConnection();
    XDisplayConnection(const XDisplayConnection&) = delete;
    XDisplayConnection& operator=(const XDisplayConnection&) = delete;

    bool connected() const;
    // A tray host owns the system tray selection of screen 0.
    bool trayHostPresent() const;
    // An EWMH window manager runs: the root names its check window, which names itself.
    bool windowManagerPresent() const;
    bool mapped(unsigned long window) const;
    // WM_PROTOCOLS / WM_DELETE_WINDOW, as a window manager sends it when the user clicks X.
    void sendClose(unsigned long window) const;
    // _NET_CLOSE_WINDOW to the root, as a taskbar or a window list asks the window manager to close
    // a window; the window manager then sends the window its WM_DELETE_WINDOW.
    void askWindowManagerToClose(unsigned long window) const;
    // A left click of the X pointer (XTest) at a root position, as a user's mouse gives it.
    void click(int x, int y) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace quenlo::test
