#pragma once
// The socket binding's library without the system: sockets live in a shared world that a test
// inspects and scripts from any thread (everything is under one lock). Handle numbers are reused
// like file descriptors (the lowest free one), so a stale lease meets a new socket of the same
// number. A phone connecting over RFCOMM is a FakeRfcommPeer: the test writes what the phone sends,
// reads what the computer wrote, limits how much one write may deliver and closes or breaks the link.
#include "quenlo/platform/socket_api.h"

#include <QByteArray>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace quenlo::test {

class FakeSocketWorld;

class FakeRfcommPeer {
public:
    // Bytes from the phone to the computer.
    void send(const QByteArray& bytes);
    // Everything the computer wrote since the last call.
    QByteArray takeReceived();
    QByteArray received() const;
    // The phone closes the link: the computer reads the rest, then an empty read.
    void close();
    // Whether the computer closed its end.
    bool closedByComputer() const;
    // At most this many bytes per computer write (-1: all; 0: the link takes nothing, would block).
    void setWriteLimit(int bytes);
    // The next computer read / write fails with this WinSock number (0: no failure).
    void failReads(int error);
    void failWrites(int error);
    // Bytes sent by the phone and not yet read by the computer.
    int pendingToComputer() const;

private:
    friend class FakeSocketWorld;
    friend class FakeSocketApi;
    explicit FakeRfcommPeer(std::shared_ptr<std::recursive_mutex> mutex) : mutex_(std::move(mutex)) {}

    std::shared_ptr<std::recursive_mutex> mutex_;
    QByteArray toComputer_;
    QByteArray toPhone_;
    bool phoneClosed_ = false;
    bool computerClosed_ = false;
    int writeLimit_ = -1;
    int readError_ = 0;
    int writeError_ = 0;
};

class FakeSocketWorld : public std::enable_shared_from_this<FakeSocketWorld> {
public:
    static std::shared_ptr<FakeSocketWorld> create();

    // A library instance over this world, as the binding takes it.
    std::unique_ptr<platform::SocketApi> open();

    // A phone connecting to the RFCOMM listener; accepted by the next accept.
    std::shared_ptr<FakeRfcommPeer> connectPhone();

    struct Socket {
        int family = 0;
        int protocol = 0;
        bool bound = false;
        bool listening = false;
        int backlog = 0;
        bool nonBlocking = false;
        std::vector<std::pair<int, int>> options; // (level, name) set to 1
        std::vector<std::uint8_t> boundAddress;
        std::shared_ptr<FakeRfcommPeer> peer;     // a connection's phone end
        bool fileWifiPrepared = false;
    };

    // Scripting, all under the lock.
    std::recursive_mutex& mutex() { return *mutex_; }
    int startupAnswer = 0;
    bool socketFails = false;
    std::set<std::pair<int, int>> failingOptions;
    bool bindFails = false;
    bool listenFails = false;
    bool getNameFails = false;
    bool ioctlFails = false;
    int acceptError = 0;                  // the next accept fails with this number once
    std::set<std::string> missing;        // functions that cannot be found
    std::uint32_t rfcommChannel = 5;      // the channel a listener gets
    std::uint16_t tcpPort = 0xABCD;       // the port a TCP listener gets
    int fileWifiPrepareAnswer = 1;
    int fileWifiSocketAnswer = 1;
    // What the next Wi-Fi accepts answer: kNewConnection makes a connected socket, a negative
    // number is returned as it is; empty: -10035.
    static constexpr std::intptr_t kNewConnection = 0;
    std::deque<std::intptr_t> fileWifiAccepts;

    // Inspection.
    std::map<platform::SocketHandle, Socket> sockets;
    std::vector<platform::SocketHandle> closedHandles;
    std::deque<std::shared_ptr<FakeRfcommPeer>> incoming;
    int startups = 0;
    int cleanups = 0;
    int sends = 0;
    int receives = 0;
    int accepts = 0;
    int fileWifiSocketChecks = 0;

    std::size_t openSocketCount() const;

private:
    FakeSocketWorld() : mutex_(std::make_shared<std::recursive_mutex>()) {}
    friend class FakeSocketApi;
    platform::SocketHandle allocate(Socket socket);

    std::shared_ptr<std::recursive_mutex> mutex_;
};

} // namespace quenlo::test
