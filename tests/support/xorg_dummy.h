#pragma once
// A private Xorg server with the dummy video driver, for tests that need several monitors and
// real mode changes (Xvfb shows one monitor and ignores RandR layout requests). The driver offers
// the outputs DUMMY0 … DUMMY15; `xrandr` switches them on, places them and changes their modes.
// Xorg with a video driver runs only as root: start() answers nothing, with the reason, when the
// process is not root or the server or driver is not installed. The server, like XvfbServer,
// picks a free display itself (-displayfd), listens on no TCP port, and is stopped when its
// object goes away or, through the parent-death signal, when the test process dies.
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

namespace quenlo::test {

class XorgDummyServer {
public:
    // Must be called from the main thread (the parent-death signal follows the starting thread).
    static std::unique_ptr<XorgDummyServer> start(std::string* error = nullptr);
    ~XorgDummyServer();
    XorgDummyServer(const XorgDummyServer&) = delete;
    XorgDummyServer& operator=(const XorgDummyServer&) = delete;

    // ":N"
    const std::string& display() const { return display_; }
    // Runs `xrandr` with these arguments against this server; its exit status (-1 when it could
    // not be run). Its output goes to *output when given.
    int xrandr(const std::vector<std::string>& arguments, std::string* output = nullptr) const;
    void stop();

private:
    XorgDummyServer() = default;
    pid_t pid_ = -1;
    std::string display_;
    std::string directory_;
};

} // namespace quenlo::test
