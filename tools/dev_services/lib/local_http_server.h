#pragma once
// A small real HTTP/1.1 server on 127.0.0.1 (a free port), under the tests' fake services and the
// local development services alike. It can record every request as received (method, path,
// query, headers, raw body) and answers with whatever the handler gives, including network
// faults: never answering, closing without an answer, answering the headers and part of the body
// then stalling, or trickling the body out slowly. Connections are kept alive between requests
// unless the client asks otherwise. A request whose head or body is over its limit, or whose
// length is not a number, is answered 400 or 413 and its connection closed, so a long-running
// service never buffers without bound.
#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quenlo::devsvc {

struct HttpRequest {
    QByteArray method;
    QByteArray target; // path and query as sent
    std::string path;  // percent-decoded path
    std::vector<std::pair<std::string, std::string>> query; // decoded, in order
    std::vector<std::pair<QByteArray, QByteArray>> headers; // as sent
    QByteArray body;

    // The first header of that name (case-insensitive), empty when absent.
    QByteArray header(const QByteArray& name) const;
    bool hasHeader(const QByteArray& name) const;
    // The first query value of that name, empty when absent.
    std::string queryValue(const std::string& name) const;
};

struct HttpReply {
    enum class Fault {
        none,
        stall,           // read the request, never answer
        close,           // close the connection without an answer
        partialThenStall, // send the headers and the first `partialBytes` of the body, then nothing
        drip,            // send the body `dripBytes` at a time, every `dripIntervalMs`
    };

    int status = 200;
    QByteArray body;
    QByteArray contentType = "application/json; charset=utf-8";
    std::vector<std::pair<QByteArray, QByteArray>> headers;
    Fault fault = Fault::none;
    int partialBytes = 0;
    int dripBytes = 1;
    int dripIntervalMs = 10;

    static HttpReply json(int status, const std::string& text);
    static HttpReply html(int status, const std::string& text);
    static HttpReply withFault(Fault fault);
};

class LocalHttpServer : public QObject {
public:
    using Handler = std::function<HttpReply(const HttpRequest&)>;

    static constexpr qsizetype kMaxHeadBytes = 64 * 1024;
    static constexpr qsizetype kMaxBodyBytes = 16 * 1024 * 1024;

    explicit LocalHttpServer(Handler handler);
    ~LocalHttpServer() override;

    // Zero when no loopback port could be had.
    quint16 port() const { return server_.serverPort(); }
    bool listening() const { return server_.isListening(); }
    // On by default (tests read requests()); a long-running service turns it off, so bodies
    // holding passwords are not kept in memory.
    void setRecording(bool on) { recording_ = on; }
    // "http://127.0.0.1:<port>"
    std::string baseUrl() const;
    const std::vector<HttpRequest>& requests() const { return requests_; }
    void clearRequests() { requests_.clear(); }
    // Connections accepted so far (the client opened them, whatever happened next).
    int connectionsAccepted() const { return accepted_; }
    // Connections still open (closed ones are let go a turn of the loop after they close).
    std::size_t openConnections() const { return connections_.size(); }
    // Closes every open connection (stalled ones included).
    void closeAll();

private:
    struct Connection;
    void onNewConnection();
    void onReadyRead(Connection* connection);
    void answer(Connection* connection, const HttpReply& reply, bool keepAlive);
    void refuse(Connection* connection, int status);
    void forget(std::uint64_t connectionId);

    Handler handler_;
    QTcpServer server_;
    std::vector<std::unique_ptr<Connection>> connections_;
    std::vector<HttpRequest> requests_;
    int accepted_ = 0;
    std::uint64_t nextConnectionId_ = 0;
    bool recording_ = true;
};

} // namespace quenlo::devsvc
