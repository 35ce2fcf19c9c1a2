#include "support/wifi_namespaces.h"

#include "quenlo/platform/network_information.h"

#include <QDir>
#include <QProcess>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

// The host program's route export (host/socket_exports.h); every test program links the host's
// objects.
extern "C" std::int32_t qnl_file_wifi_route_v1(const char* local, const char* peer, std::uint64_t* luid,
                                               std::uint32_t* index, std::int32_t* prefixLength);

namespace quenlo::test {

int runIp(const QStringList& arguments)
{
    QProcess process;
    process.start(QStringLiteral("ip"), arguments);
    if (!process.waitForFinished(10000))
        return -1;
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

namespace {
int ip(std::initializer_list<std::string> arguments)
{
    QStringList list;
    for (const auto& a : arguments)
        list << QString::fromStdString(a);
    return runIp(list);
}
// Namespaces of these tests left by a run that was killed before it could remove them (their
// process is gone): removed, so killed runs do not pile up veth pairs.
void removeAbandoned()
{
    QDir dir(QStringLiteral("/run/netns"));
    for (const QString& name : dir.entryList({QStringLiteral("qnl-fdesk-*"), QStringLiteral("qnl-fphone-*")},
                                             QDir::Files | QDir::System)) {
        bool number = false;
        const qint64 pid = name.section(QLatin1Char('-'), -1).toLongLong(&number);
        if (number && pid > 0 && !QDir(QStringLiteral("/proc/%1").arg(pid)).exists())
            runIp({QStringLiteral("netns"), QStringLiteral("del"), name});
    }
}
} // namespace

InNetworkNamespace::InNetworkNamespace(const std::string& name)
{
    original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    entered_ = original_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
    if (target >= 0)
        ::close(target);
}

InNetworkNamespace::~InNetworkNamespace()
{
    if (entered_)
        ::setns(original_, CLONE_NEWNET);
    if (original_ >= 0)
        ::close(original_);
}

WifiNamespaces::WifiNamespaces()
{
    const std::string suffix = std::to_string(::getpid());
    desk_ = "qnl-fdesk-" + suffix;
    phone_ = "qnl-fphone-" + suffix;
    deskLink_ = "qfd" + suffix;
    phoneLink_ = "qfp" + suffix;
    if (::geteuid() != 0) {
        skipReason_ = "network namespaces need root";
        return;
    }
    if (ip({"-V"}) != 0) {
        skipReason_ = "iproute2 (ip) is not available";
        return;
    }
    removeAbandoned();
    if (ip({"netns", "add", desk_}) != 0) {
        skipReason_ = "cannot create a network namespace here";
        return;
    }
    created_ = true;
    const bool ok = ip({"netns", "add", phone_}) == 0
        && ip({"link", "add", deskLink_, "netns", desk_, "type", "veth", "peer", "name", phoneLink_, "netns", phone_})
            == 0
        && ip({"-n", desk_, "addr", "add", std::string(kDeskAddress) + "/24", "dev", deskLink_}) == 0
        && ip({"-n", phone_, "addr", "add", std::string(kPhoneAddress) + "/24", "dev", phoneLink_}) == 0
        && ip({"-n", phone_, "addr", "add", std::string(kStrangerAddress) + "/24", "dev", phoneLink_}) == 0
        && ip({"-n", desk_, "link", "set", "lo", "up"}) == 0 && ip({"-n", phone_, "link", "set", "lo", "up"}) == 0
        && ip({"-n", desk_, "link", "set", deskLink_, "up"}) == 0
        && ip({"-n", phone_, "link", "set", phoneLink_, "up"}) == 0;
    if (!ok) {
        skipReason_ = "cannot build the veth pair between the namespaces";
        return;
    }
    previous_ = qgetenv(platform::kDeclaredWifiInterfacesVariable);
    hadPrevious_ = qEnvironmentVariableIsSet(platform::kDeclaredWifiInterfacesVariable);
    qputenv(platform::kDeclaredWifiInterfacesVariable, QByteArray::fromStdString(deskLink_));
    // Duplicate-address detection and the carrier need a moment after the link comes up.
    InNetworkNamespace inDesk(desk_);
    for (int i = 0; i < 500; ++i) {
        std::uint64_t luid = 0;
        std::uint32_t index = 0;
        std::int32_t prefix = 0;
        if (qnl_file_wifi_route_v1(kDeskAddress, kPhoneAddress, &luid, &index, &prefix) == 1)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    skipReason_ = "the declared Wi-Fi route did not come up";
}

WifiNamespaces::~WifiNamespaces()
{
    if (hadPrevious_)
        qputenv(platform::kDeclaredWifiInterfacesVariable, previous_);
    else if (created_)
        qunsetenv(platform::kDeclaredWifiInterfacesVariable);
    if (created_) {
        ip({"netns", "del", phone_});
        ip({"netns", "del", desk_});
    }
}

bool WifiNamespaces::linkDown()
{
    return ip({"-n", desk_, "link", "set", deskLink_, "down"}) == 0;
}

int WifiNamespaces::phoneConnect(const char* from, std::uint16_t port) const
{
    int fd = -1;
    {
        InNetworkNamespace inPhone(phone_);
        if (!inPhone.entered())
            return -1;
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    ::inet_pton(AF_INET, kDeskAddress, &remote.sin_addr);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote);
    pollfd entry{fd, POLLOUT, 0};
    if (::poll(&entry, 1, 5000) != 1) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace quenlo::test
