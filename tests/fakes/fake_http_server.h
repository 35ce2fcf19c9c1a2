#pragma once
// A small real HTTP/1.1 server on 127.0.0.1 (port 0) for tests. It records every request as
// received (method, path, query, headers, raw body) and answers with whatever the handler gives,
// including network faults: never answering, closing without an answer, answering the headers and
// part of the body then stalling, or trickling the body out slowly. Connections are kept alive
// between requests unless the client asks otherwise.
#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quenlo::test {

struct RecordedRequest {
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

struct FakeHttpReply {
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

    static FakeHttpReply json(int status, const std::string& text);
    static FakeHttpReply html(int status, const std::string& text);
    static FakeHttpReply withFault(Fault fault);
};

class FakeHttpServer : public QObject {
public:
    using Handler = std::function<FakeHttpReply(const RecordedRequest&)>;

    explicit FakeHttpServer(Handler handler);
    ~FakeHttpServer() override;

    quint16 port() const { return server_.serverPort(); }
    // "http://127.0.0.1:<port>"
    std::string baseUrl() const;
    const std::vector<RecordedRequest>& requests() const { return requests_; }
    void clearRequests() { requests_.clear(); }
    // Connections accepted so far (the client opened them, whatever happened next).
    int connectionsAccepted() const { return accepted_; }
    // Closes every open connection (stalled ones included).
    void closeAll();

private:
    struct Connection;
    void onNewConnection();
    void onReadyRead(Connection* connection);
    void answer(Connection* connection, const FakeHttpReply& reply, bool keepAlive);

    Handler handler_;
    QTcpServer server_;
    std::vector<std::unique_ptr<Connection>> connections_;
    std::vector<RecordedRequest> requests_;
    int accepted_ = 0;
};

} // namespace quenlo::test
