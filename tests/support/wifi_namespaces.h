#pragma once
// Two network namespaces made for a test, a "desktop" and a "phone", joined by a veth pair, the
// desktop end declared Wi-Fi (QUENLO_WIFI_INTERFACES) and loopback up in both. Needs root and
// iproute2: `skipReason()` says why not otherwise. Only addresses inside these namespaces are
// used; both are removed when the object goes.
#include <QByteArray>
#include <QStringList>

#include <functional>
#include <memory>
#include <string>

namespace quenlo::test {

// `ip` with these arguments: its exit code, -1 when it did not run.
int runIp(const QStringList& arguments);

// Puts the calling thread (and the threads it starts from then on) into a named namespace until
// destroyed.
class InNetworkNamespace {
public:
    explicit InNetworkNamespace(const std::string& name);
    ~InNetworkNamespace();
    InNetworkNamespace(const InNetworkNamespace&) = delete;
    InNetworkNamespace& operator=(const InNetworkNamespace&) = delete;
    bool entered() const { return entered_; }

private:
    int original_ = -1;
    bool entered_ = false;
};

class WifiNamespaces {
public:
    static constexpr const char* kDeskAddress = "10.213.9.1";
    static constexpr const char* kPhoneAddress = "10.213.9.2";
    static constexpr const char* kStrangerAddress = "10.213.9.3";

    WifiNamespaces();
    ~WifiNamespaces();
    WifiNamespaces(const WifiNamespaces&) = delete;
    WifiNamespaces& operator=(const WifiNamespaces&) = delete;

    // Empty when the namespaces stand and the declared route is up.
    const std::string& skipReason() const { return skipReason_; }
    const std::string& desk() const { return desk_; }
    const std::string& phone() const { return phone_; }
    const std::string& deskLink() const { return deskLink_; }
    // Takes the desktop's end of the pair down.
    bool linkDown();
    // A non-blocking TCP socket of the phone namespace bound to `from`, connected to the desktop's
    // port (-1 on failure).
    int phoneConnect(const char* from, std::uint16_t port) const;

private:
    std::string desk_;
    std::string phone_;
    std::string deskLink_;
    std::string phoneLink_;
    std::string skipReason_;
    bool created_ = false;
    bool hadPrevious_ = false;
    QByteArray previous_;
};

} // namespace quenlo::test
