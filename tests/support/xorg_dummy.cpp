#include "support/xorg_dummy.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quenlo::test {

namespace {

constexpr const char* kDummyDriver = "/usr/lib/xorg/modules/drivers/dummy_drv.so";
// Xorg loads its modules and probes the driver's outputs: slower to start than Xvfb.
constexpr int kStartTimeoutMs = 30000;
constexpr auto kStopTimeout = std::chrono::seconds(5);

// A virtual screen large enough for every layout the tests make; the video memory must hold it.
constexpr const char* kConfig = R"(Section "ServerFlags"
    Option "AutoAddDevices" "false"
    Option "AutoAddGPU" "false"
    Option "AutoEnableDevices" "false"
    Option "DontVTSwitch" "true"
EndSection
Section "Device"
    Identifier "dummy"
    Driver "dummy"
    VideoRam 256000
EndSection
Section "Monitor"
    Identifier "monitor"
    HorizSync 5.0-1000.0
    VertRefresh 5.0-200.0
EndSection
Section "Screen"
    Identifier "screen"
    Device "dummy"
    Monitor "monitor"
    DefaultDepth 24
    SubSection "Display"
        Depth 24
        Virtual 8192 4096
    EndSubSection
EndSection
)";

void setError(std::string* error, std::string text)
{
    if (error)
        *error = std::move(text);
}

// The server's own reason for failing, from its log: the fatal error and the line after it.
std::string logErrors(const std::string& log)
{
    std::ifstream in(log);
    std::string line, found;
    while (std::getline(in, line)) {
        if (line.find("Fatal server error") == std::string::npos)
            continue;
        found = line;
        if (std::getline(in, line))
            found += " " + line;
        break;
    }
    return found.empty() ? std::string() : ": " + found;
}

std::string findXorg()
{
    for (const char* candidate : {"/usr/lib/xorg/Xorg", "/usr/bin/Xorg"})
        if (access(candidate, X_OK) == 0)
            return candidate;
    return {};
}

} // namespace

std::unique_ptr<XorgDummyServer> XorgDummyServer::start(std::string* error)
{
    if (geteuid() != 0) {
        setError(error, "Xorg with the dummy driver needs root");
        return nullptr;
    }
    const std::string xorg = findXorg();
    if (xorg.empty() || access(kDummyDriver, R_OK) != 0) {
        setError(error, "Xorg or its dummy driver is not installed (Debian xserver-xorg-core, xserver-xorg-video-dummy)");
        return nullptr;
    }
    char pattern[] = "/tmp/quenlo-xorg-XXXXXX";
    if (!mkdtemp(pattern)) {
        setError(error, std::string("mkdtemp failed: ") + std::strerror(errno));
        return nullptr;
    }
    std::unique_ptr<XorgDummyServer> server(new XorgDummyServer());
    server->directory_ = pattern;
    const std::string config = server->directory_ + "/xorg.conf";
    const std::string configDir = server->directory_ + "/conf.d";
    const std::string log = server->directory_ + "/xorg.log";
    {
        std::ofstream out(config);
        out << kConfig;
        if (!out) {
            setError(error, "cannot write the Xorg configuration");
            return nullptr;
        }
    }
    std::filesystem::create_directory(configDir);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        setError(error, std::string("pipe failed: ") + std::strerror(errno));
        return nullptr;
    }
    const std::string fdText = std::to_string(fds[1]);
    std::vector<std::string> args{xorg, "-displayfd", fdText, "-config", config, "-configdir", configDir,
                                  "-logfile", log, "-nolisten", "tcp", "-noreset", "-novtswitch"};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        setError(error, std::string("fork failed: ") + std::strerror(errno));
        return nullptr;
    }
    if (pid == 0) {
        // Child: only async-signal-safe calls until exec.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            _exit(127);
        fcntl(fds[1], F_SETFD, 0);
        const int devnull = open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            dup2(devnull, STDIN_FILENO);
            dup2(devnull, STDOUT_FILENO);
            dup2(devnull, STDERR_FILENO);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(fds[1]);
    server->pid_ = pid;

    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            close(fds[0]);
            setError(error, "Xorg did not report a display in time" + logErrors(log));
            return nullptr;
        }
        pollfd p{fds[0], POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left));
        if (ready <= 0)
            continue;
        char c;
        const ssize_t got = read(fds[0], &c, 1);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            close(fds[0]);
            setError(error, "Xorg exited before reporting a display" + logErrors(log));
            return nullptr;
        }
        if (c == '\n')
            break;
        number.push_back(c);
    }
    close(fds[0]);
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
        setError(error, "Xorg reported an unreadable display number");
        return nullptr;
    }
    server->display_ = ":" + number;
    return server;
}

XorgDummyServer::~XorgDummyServer()
{
    stop();
}

void XorgDummyServer::stop()
{
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
        int status = 0;
        for (;;) {
            const pid_t done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_ || (done < 0 && errno != EINTR))
                break;
            if (std::chrono::steady_clock::now() >= deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pid_ = -1;
    }
    if (!directory_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
        directory_.clear();
    }
}

int XorgDummyServer::xrandr(const std::vector<std::string>& arguments, std::string* output) const
{
    std::string command = "DISPLAY=" + display_ + " xrandr";
    for (const auto& a : arguments) {
        // Arguments are the tests' own words (output names, modes, positions): quoted anyway.
        command += " '";
        for (char c : a) {
            if (c == '\'')
                command += "'\\''";
            else
                command += c;
        }
        command += "'";
    }
    command += " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return -1;
    std::string text;
    char buffer[512];
    while (const std::size_t n = fread(buffer, 1, sizeof buffer, pipe))
        text.append(buffer, n);
    const int status = pclose(pipe);
    if (output)
        *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace quenlo::test
