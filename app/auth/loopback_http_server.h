#pragma once
// A small HTTP/1.1 server for pages served on the loopback interface. Unlike a general server it
// never buffers a request body on its own: the handler reads the body piece by piece with its own
// size limit and gap between pieces, and can refuse a request before its body is read. Every
// answer closes the connection (no kept-alive connections).
//
// The server listens on 127.0.0.1 and [::1] with the same port, so a browser that tries
// "localhost" over IPv6 first reaches this server and not another local process that holds the
// IPv6 port.
#include "core/clock.h"
#include "core/shared_result.h"

#include <QHostAddress>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenlo::auth {

struct HttpHeader {
    std::string name; // received names are lower-cased (header names are case-insensitive)
    std::string value;
};

// The head of one request. A head that could not be parsed (bad request line or header syntax,
// too large) still reaches the handler, with wellFormed false, so the handler decides the answer.
struct HttpRequest {
    bool wellFormed = false;
    std::string method;
    std::string target; // the request target exactly as sent (origin form expected)
    std::vector<HttpHeader> headers;
    QHostAddress peer;

    // How many times the header appears.
    int headerCount(std::string_view lowerName) const;
    // The value of a header that appears exactly once; nothing when absent or repeated.
    std::optional<std::string> singleHeader(std::string_view lowerName) const;
    // The path part of the target (before any '?').
    std::string path() const;
    bool hasQuery() const;
};

struct HttpBody {
    enum class Status {
        complete,
        tooLarge,  // more than the limit arrived (or was announced by a chunk size)
        failed,    // framing error, a gap longer than allowed, or a broken connection
    };
    Status status = Status::failed;
    std::string bytes;
};

class HttpConnection;

// One request on one connection, handed to the handler. Valid until the handler's task ends.
class HttpExchange {
public:
    HttpExchange(std::shared_ptr<HttpConnection> connection, HttpRequest request);
    ~HttpExchange();
    HttpExchange(const HttpExchange&) = delete;
    HttpExchange& operator=(const HttpExchange&) = delete;

    const HttpRequest& request() const { return request_; }

    // Reads the body framed by Content-Length or chunked transfer coding (none: empty body). Each
    // piece must arrive within gapMicros of the previous one (on the server's clock). Reading stops
    // as soon as more than maxBytes have arrived. Call at most once.
    QCoro::Task<HttpBody> readBody(std::size_t maxBytes, std::int64_t gapMicros);

    // Sends the answer: status line, the given headers plus Content-Length and "Connection: close",
    // then the body. Only the first call sends anything. False when the connection no longer
    // allows an answer; the answer has been handed to the system when it gives true.
    QCoro::Task<bool> respond(int status, std::vector<HttpHeader> headers, std::string body);

    bool responded() const { return responded_; }

private:
    QCoro::Task<HttpBody> readFramedBody(std::size_t maxBytes, std::int64_t gapMicros);

    std::shared_ptr<HttpConnection> connection_;
    HttpRequest request_;
    bool bodyRead_ = false;
    bool responded_ = false;
};

class LoopbackHttpServer {
public:
    using Handler = std::function<QCoro::Task<void>(HttpExchange&)>;

    // Limits of the server itself (the handler sets those of bodies).
    static constexpr std::size_t kMaxHeadBytes = 16 * 1024;
    static constexpr std::size_t kMaxHeaderCount = 100;
    static constexpr std::int64_t kIdleMicros = 5 * kMicrosPerSecond;
    static constexpr std::size_t kMaxOpenConnections = 16;
    static constexpr std::int64_t kLingerMicros = 1 * kMicrosPerSecond;
    static constexpr std::size_t kMaxLingerBytes = 64 * 1024;

    LoopbackHttpServer(Clock& clock, Handler handler);
    // Aborts every open connection at once.
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    // Binds 127.0.0.1 and [::1] on the port (0: a free port, the same on both addresses). Throws
    // StateError "port_unavailable" when either address is taken and "listen_failed" for other
    // failures; nothing stays bound then. Where the system has no IPv6 loopback at all, nothing
    // else can listen there either, and the IPv4 address alone serves.
    void listen(std::uint16_t port);
    std::uint16_t port() const;
    bool listening() const;

    // Called once when a listener fails after listening started.
    void setErrorHandler(std::function<void()> onError);

    // Stops accepting, lets open connections finish for graceMicros, then aborts them. Idempotent:
    // every call gets the same pending result.
    SharedResult<void> close(std::int64_t graceMicros);

    std::size_t openConnections() const;

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

// Reason phrase of the status codes the loopback pages use.
std::string_view httpReasonPhrase(int status);

} // namespace quenlo::auth
