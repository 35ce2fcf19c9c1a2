#include "support/xorg_dummy.h"
#include "support/xvfb.h"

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
constexpr int kXorgStartTimeoutMs = 30000;
constexpr auto kXorgStopTimeout = std::chrono::seconds(5);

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
        setServerError(error, "Xorg with the dummy driver needs root");
        return nullptr;
    }
    const std::string xorg = findXorg();
    if (xorg.empty() || access(kDummyDriver, R_OK) != 0) {
        setServerError(error, "Xorg or its dummy driver is not installed (Debian xserver-xorg-core, xserver-xorg-video-dummy)");
        return nullptr;
    }
    char pattern[] = "/tmp/quenlo-xorg-XXXXXX";
    if (!mkdtemp(pattern)) {
        setServerError(error, std::string("mkdtemp failed: ") + std::strerror(errno));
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
            setServerError(error, "cannot write the Xorg configuration");
            return nullptr;
        }
    }
    std::filesystem::create_directory(configDir);

    std::string failure;
    auto started = startDisplayFdServer("Xorg",
                                        {xorg, "-config", config, "-configdir", configDir, "-logfile", log,
                                         "-nolisten", "tcp", "-noreset", "-novtswitch"},
                                        std::chrono::milliseconds(kXorgStartTimeoutMs), &failure);
    if (!started) {
        setServerError(error, failure + logErrors(log));
        return nullptr;
    }
    server->pid_ = started->pid;
    server->display_ = started->display;
    return server;
}

XorgDummyServer::~XorgDummyServer()
{
    stop();
}

void XorgDummyServer::stop()
{
    endServerProcess(pid_, std::chrono::duration_cast<std::chrono::milliseconds>(kXorgStopTimeout));
    pid_ = -1;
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
