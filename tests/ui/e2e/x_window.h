#pragma once
// What these tests ask of the X server on their own connection, kept apart from the Qt code
// (Xlib's macros clash with Qt's names): the tray host's selection, a window's map state and the
// close message a window manager sends.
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
    bool mapped(unsigned long window) const;
    // WM_PROTOCOLS / WM_DELETE_WINDOW, as a window manager sends it when the user clicks X.
    void sendClose(unsigned long window) const;
    // A left click of the X pointer (XTest) at a root position, as a user's mouse gives it.
    void click(int x, int y) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace quenlo::test
