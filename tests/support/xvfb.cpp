#include "support/xvfb.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quenlo::test {

namespace {

// How long Xvfb may take to report its display: only a stop for a server that never comes up. A
// start takes well under a second on an idle machine, but one took over 15 s (the earlier limit)
// while three sanitized builds and test loops shared the machine, and failed a run.
constexpr int kXvfbStartTimeoutMs = 60000;
// How long it may take to exit after SIGTERM before it is killed.
constexpr auto kXvfbStopTimeout = std::chrono::seconds(5);

bool findOnPath(const char* name)
{
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

} // namespace

void setServerError(std::string* error, std::string text)
{
    if (error)
        *error = std::move(text);
}

std::optional<DisplayFdServer> startDisplayFdServer(const std::string& name, std::vector<std::string> arguments,
                                                    std::chrono::milliseconds timeout, std::string* error)
{
    int fds[2];
    if (arguments.empty() || pipe2(fds, O_CLOEXEC) != 0) {
        setServerError(error, std::string("pipe failed: ") + std::strerror(errno));
        return std::nullopt;
    }
    // Built before the fork: the child may only make async-signal-safe calls.
    arguments.insert(arguments.begin() + 1, {"-displayfd", std::to_string(fds[1])});
    std::vector<char*> argv;
    for (auto& a : arguments)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        setServerError(error, std::string("fork failed: ") + std::strerror(errno));
        return std::nullopt;
    }
    if (pid == 0) {
        // Child: only async-signal-safe calls until exec.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            _exit(127);
        // The write end keeps its number but must survive exec.
        fcntl(fds[1], F_SETFD, 0);
        const int devnull = open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            dup2(devnull, STDIN_FILENO);
            dup2(devnull, STDOUT_FILENO);
            dup2(devnull, STDERR_FILENO);
        }
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(fds[1]);

    // The server writes the display number and a newline once it accepts connections.
    const auto fail = [&](std::string text) -> std::optional<DisplayFdServer> {
        close(fds[0]);
        endServerProcess(pid, std::chrono::duration_cast<std::chrono::milliseconds>(kXvfbStopTimeout));
        setServerError(error, std::move(text));
        return std::nullopt;
    };
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return fail(name + " did not report a display in time");
        pollfd p{fds[0], POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left));
        if (ready <= 0)
            continue;
        char c;
        const ssize_t got = read(fds[0], &c, 1);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return fail(name + " exited before reporting a display");
        if (c == '\n')
            break;
        number.push_back(c);
    }
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos)
        return fail(name + " reported an unreadable display number");
    close(fds[0]);
    return DisplayFdServer{pid, ":" + number};
}

void endServerProcess(pid_t pid, std::chrono::milliseconds grace)
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR))
            break;
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::unique_ptr<XvfbServer> XvfbServer::start(std::string* error, const std::string& screenSize)
{
    if (!findOnPath("Xvfb")) {
        setServerError(error, "Xvfb is not installed (Debian package xvfb)");
        return nullptr;
    }
    auto started = startDisplayFdServer("Xvfb",
                                        {"Xvfb", "-screen", "0", screenSize, "-nolisten", "tcp", "-noreset"},
                                        std::chrono::milliseconds(kXvfbStartTimeoutMs), error);
    if (!started)
        return nullptr;
    return std::unique_ptr<XvfbServer>(new XvfbServer(started->pid, started->display));
}

XvfbServer::~XvfbServer()
{
    stop();
}

void XvfbServer::stop()
{
    endServerProcess(pid_, std::chrono::duration_cast<std::chrono::milliseconds>(kXvfbStopTimeout));
    pid_ = -1;
}

namespace {
std::mutex sharedMutex;
XvfbServer* sharedServer = nullptr;
std::string sharedError;
bool sharedTried = false;

void stopShared()
{
    std::lock_guard lock(sharedMutex);
    delete sharedServer;
    sharedServer = nullptr;
}
} // namespace

std::optional<std::string> sharedXvfbDisplay(std::string* error)
{
    std::lock_guard lock(sharedMutex);
    if (!sharedTried) {
        sharedTried = true;
        auto server = XvfbServer::start(&sharedError);
        if (server) {
            sharedServer = server.release();
            setenv("DISPLAY", sharedServer->display().c_str(), 1);
            std::atexit(stopShared);
        }
    }
    if (!sharedServer) {
        setServerError(error, sharedError);
        return std::nullopt;
    }
    return sharedServer->display();
}

std::string loopbackNamespaceScript(const std::string& ip)
{
    const std::string folder = kXSocketFolder;
    return "mkdir -p " + folder + " && mount -t tmpfs -o mode=1777 tmpfs " + folder + " && '" + ip
           + "' link set lo up && exec \"$0\" \"$@\"";
}

} // namespace quenlo::test
