#pragma once
// A private X server for tests and benchmarks: Xvfb started with -displayfd so it picks a free
// display itself, no TCP listener, no reset when the last client leaves. The server is stopped
// when its XvfbServer goes away and, through the parent-death signal, when the test process dies.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace quenlo::test {

class XvfbServer {
public:
    // Starts one server; answers nothing (and the reason in *error) when Xvfb is missing or did
    // not come up. Must be called from the main thread (the parent-death signal follows the
    // thread that started the server).
    // screenSize is Xvfb's "-screen 0" value; the default is large enough for every pointer test.
    static std::unique_ptr<XvfbServer> start(std::string* error = nullptr,
                                             const std::string& screenSize = "1280x800x24");
    ~XvfbServer();
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    // ":N"
    const std::string& display() const { return display_; }
    pid_t pid() const { return pid_; }
    // Ends the server now (idempotent).
    void stop();

private:
    XvfbServer(pid_t pid, std::string display) : pid_(pid), display_(std::move(display)) {}
    pid_t pid_;
    std::string display_;
};

// An X server process started with "-displayfd": its process and the display it reported.
struct DisplayFdServer {
    pid_t pid = -1;
    std::string display; // ":N"
};

// Runs `arguments` (the program first, found on PATH unless it holds a slash) with "-displayfd N"
// put right after the program, standard streams on /dev/null and the parent-death signal, and
// waits up to `timeout` for the display number. On failure the process is ended and nothing is
// answered; the reason, naming `name`, goes to *error.
std::optional<DisplayFdServer> startDisplayFdServer(const std::string& name, std::vector<std::string> arguments,
                                                    std::chrono::milliseconds timeout, std::string* error);

// Puts a failure's reason into *error where the caller asked for one.
void setServerError(std::string* error, std::string text);

// Ends a server process: SIGTERM, then SIGKILL once `grace` has passed; reaps it either way.
void endServerProcess(pid_t pid, std::chrono::milliseconds grace);

// The folder where X servers put their display sockets' files ("X<N>" for display ":N").
inline constexpr char kXSocketFolder[] = "/tmp/.X11-unix";

// The `sh -c` script that, run by `unshare -n -m`, brings the new network namespace's loopback up
// (with `ip`, iproute2's program) and gives the new mount namespace an X sockets' folder of its
// own, then runs the program that follows it as "$0" "$@". An X server in another network
// namespace sees none of the abstract sockets outside and takes the lowest display number: without
// the folder of its own it would replace, then remove, that display's socket file for every program
// outside that reaches its server by it (Wine's among them).
std::string loopbackNamespaceScript(const std::string& ip);

// The process's shared server: started on first call, DISPLAY set to it, stopped at exit.
// Answers its display name, or nothing (reason in *error) when no server could be started.
std::optional<std::string> sharedXvfbDisplay(std::string* error = nullptr);

} // namespace quenlo::test

// Skips the current test with a clear message when no X server can be started.
#define QUENLO_REQUIRE_XVFB()                                                                        \
    do {                                                                                            \
        std::string quenloXvfbError_;                                                                \
        if (!::quenlo::test::sharedXvfbDisplay(&quenloXvfbError_))                                   \
            GTEST_SKIP() << "no X server for this test: " << quenloXvfbError_;                       \
    } while (false)
