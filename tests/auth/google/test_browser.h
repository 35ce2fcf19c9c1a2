#pragma once
// A scripted "browser" for the loopback sign-in page: it writes HTTP/1.1 requests byte for byte
// (so tests can send wrong hosts, chunked or oversized bodies, or stop half-way) and reads the
// answer to the end of the connection, pumping the event loop the server runs on.
#include <QHostAddress>
#include <QTcpSocket>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quenlo::test {

struct BrowserAnswer {
    int status = 0; // 0: no answer before the connection ended
    std::map<std::string, std::string> headers; // names lower-cased
    std::string body;
    std::string header(const std::string& lowerName) const
    {
        auto it = headers.find(lowerName);
        return it == headers.end() ? std::string() : it->second;
    }
};

struct BrowserRequest {
    std::string method = "GET";
    std::string target = "/";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool chunked = false; // send the body with chunked transfer coding (no declared length)

    BrowserRequest& header(std::string name, std::string value)
    {
        headers.emplace_back(std::move(name), std::move(value));
        return *this;
    }
    std::string serialize() const;
};

// One connection to the server.
class BrowserConnection {
public:
    BrowserConnection(const QHostAddress& address, std::uint16_t port);
    ~BrowserConnection();
    bool connected() const;
    void send(const std::string& bytes);
    // Waits until the server closes its side, then parses what arrived.
    BrowserAnswer answer(std::chrono::milliseconds limit = std::chrono::seconds(15));
    // Whether the server has sent or closed anything yet (pumps the loop briefly).
    bool serverClosed() const;

private:
    std::unique_ptr<QTcpSocket> socket_;
    std::string received_;
};

class TestBrowser {
public:
    TestBrowser(std::uint16_t port, QHostAddress address = QHostAddress(QHostAddress::LocalHost))
        : port_(port), address_(std::move(address))
    {
    }

    BrowserAnswer send(const BrowserRequest& request);

    // A GET as a browser sends it to the page.
    BrowserRequest page(const std::string& target) const;
    // A POST as the page's script sends it.
    BrowserRequest post(const std::string& target, const std::string& flow, const std::string& body) const;

    std::string host() const { return "localhost:" + std::to_string(port_); }
    std::string origin() const { return "http://" + host(); }
    std::uint16_t port() const { return port_; }
    const QHostAddress& address() const { return address_; }

private:
    std::uint16_t port_;
    QHostAddress address_;
};

BrowserAnswer parseAnswer(const std::string& raw);

} // namespace quenlo::test
