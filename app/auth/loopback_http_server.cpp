#include "auth/loopback_http_server.h"

#include "core/errors.h"
#include "quenlo/platform/socket_shutdown.h"

#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include <algorithm>
#include <coroutine>
#include <map>

namespace quenlo::auth {

namespace {

bool isTokenChar(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), isTokenChar);
}

char lowerAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowerCopy(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), lowerAscii);
    return out;
}

std::string_view trimOws(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// Field values: visible ASCII, space, tab and bytes above 0x7F; no other control characters.
bool isFieldValue(std::string_view text)
{
    for (unsigned char c : text) {
        if ((c < 0x20 && c != '\t') || c == 0x7F)
            return false;
    }
    return true;
}

bool isTargetText(std::string_view text)
{
    if (text.empty())
        return false;
    for (unsigned char c : text) {
        if (c <= 0x20 || c >= 0x7F)
            return false;
    }
    return true;
}

std::vector<std::string_view> splitLines(std::string_view head)
{
    std::vector<std::string_view> lines;
    while (!head.empty()) {
        auto end = head.find("\r\n");
        if (end == std::string_view::npos) {
            lines.push_back(head);
            break;
        }
        lines.push_back(head.substr(0, end));
        head.remove_prefix(end + 2);
    }
    return lines;
}

// Parses the head (without its final empty line). Leaves wellFormed false on any fault.
void parseHead(std::string_view head, HttpRequest& request)
{
    auto lines = splitLines(head);
    if (lines.empty())
        return;
    std::string_view line = lines.front();
    auto firstSpace = line.find(' ');
    auto lastSpace = line.rfind(' ');
    if (firstSpace == std::string_view::npos || lastSpace == firstSpace)
        return;
    std::string_view method = line.substr(0, firstSpace);
    std::string_view target = line.substr(firstSpace + 1, lastSpace - firstSpace - 1);
    std::string_view version = line.substr(lastSpace + 1);
    if (!isToken(method) || !isTargetText(target) || (version != "HTTP/1.1" && version != "HTTP/1.0"))
        return;
    if (lines.size() - 1 > LoopbackHttpServer::kMaxHeaderCount)
        return;
    std::vector<HttpHeader> headers;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::string_view field = lines[i];
        auto colon = field.find(':');
        if (colon == std::string_view::npos)
            return;
        std::string_view name = field.substr(0, colon);
        std::string_view value = trimOws(field.substr(colon + 1));
        // A name with white space before the colon, or a folded line, is refused outright.
        if (!isToken(name) || !isFieldValue(value))
            return;
        headers.push_back(HttpHeader{lowerCopy(name), std::string(value)});
    }
    request.method = std::string(method);
    request.target = std::string(target);
    request.headers = std::move(headers);
    request.wellFormed = true;
}

std::optional<std::uint64_t> parseDecimal(std::string_view text)
{
    if (text.empty() || text.size() > 18)
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

std::optional<std::uint64_t> parseChunkSize(std::string_view text)
{
    if (auto semicolon = text.find(';'); semicolon != std::string_view::npos)
        text = text.substr(0, semicolon);
    text = trimOws(text);
    if (text.empty() || text.size() > 8)
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return std::nullopt;
        value = value * 16 + static_cast<std::uint64_t>(digit);
    }
    return value;
}

constexpr std::size_t kMaxChunkLineBytes = 1024;
constexpr std::size_t kMaxTrailerBytes = 4096;
constexpr int kPortAttempts = 8;

} // namespace

// One accepted socket. The serving coroutine waits on it one event at a time; the server wakes
// that wait when it aborts the connection.
class HttpConnection {
public:
    HttpConnection(Clock& clock, QTcpSocket* socket) : clock_(clock), socket_(socket)
    {
        auto wakeUp = [this]() { wake(false); };
        QObject::connect(socket, &QTcpSocket::readyRead, socket, wakeUp);
        QObject::connect(socket, &QTcpSocket::bytesWritten, socket, wakeUp);
        QObject::connect(socket, &QTcpSocket::disconnected, socket, wakeUp);
        QObject::connect(socket, &QTcpSocket::errorOccurred, socket, wakeUp);
    }

    ~HttpConnection()
    {
        timer_.cancel();
        if (socket_) {
            QObject::disconnect(socket_, nullptr, nullptr, nullptr);
            socket_->abort();
            socket_->deleteLater();
        }
    }

    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    bool open() const { return !ended_ && socket_ && socket_->state() == QAbstractSocket::ConnectedState; }

    // Moves what the socket received into the input buffer.
    void pull()
    {
        if (!ended_ && socket_ && socket_->bytesAvailable() > 0)
            input_.append(socket_->readAll());
    }

    QByteArray& input() { return input_; }
    QTcpSocket* socket() const { return ended_ ? nullptr : socket_.data(); }
    Clock& clock() { return clock_; }

    // Ends the connection at once and wakes a pending wait.
    void abort()
    {
        if (ended_)
            return;
        ended_ = true;
        if (socket_)
            socket_->abort();
        wake(false);
    }

    struct Wait {
        HttpConnection* connection;
        std::int64_t timeoutMicros;
        bool await_ready() const noexcept { return !connection->open(); }
        void await_suspend(std::coroutine_handle<> handle)
        {
            connection->waiter_ = handle;
            HttpConnection* c = connection;
            connection->timer_ = connection->clock_.schedule(timeoutMicros, [c]() { c->wake(true); });
        }
        bool await_resume() const noexcept { return !connection->timedOut_ && connection->open(); }
    };
    // Waits for the next event of the socket (data, written bytes, disconnection) or the time-out;
    // false on time-out or when the connection is no longer open.
    Wait event(std::int64_t timeoutMicros)
    {
        timedOut_ = false;
        return Wait{this, timeoutMicros};
    }

    // Waits until more input has arrived: true when the input buffer grew, false when gapMicros
    // passed without a byte or the connection ended.
    QCoro::Task<bool> moreInput(std::int64_t gapMicros)
    {
        const qsizetype before = input_.size();
        const std::int64_t deadline = clock_.nowMicros() + gapMicros;
        for (;;) {
            pull();
            if (input_.size() > before)
                co_return true;
            if (!open())
                co_return false;
            const std::int64_t left = deadline - clock_.nowMicros();
            if (left <= 0)
                co_return false;
            co_await event(left);
        }
    }

private:
    void wake(bool timedOut)
    {
        if (!waiter_)
            return;
        auto handle = waiter_;
        waiter_ = nullptr;
        timedOut_ = timedOut;
        timer_.cancel();
        handle.resume();
    }

    Clock& clock_;
    QPointer<QTcpSocket> socket_;
    QByteArray input_;
    bool ended_ = false;
    std::coroutine_handle<> waiter_;
    bool timedOut_ = false;
    TimerHandle timer_;
};

struct LoopbackHttpServer::Core : std::enable_shared_from_this<Core> {
    Core(Clock& c, Handler h) : clock(c), handler(std::move(h)) {}

    Clock& clock;
    Handler handler;
    std::vector<std::unique_ptr<QTcpServer>> listeners;
    std::uint16_t port = 0;
    std::map<std::uint64_t, std::shared_ptr<HttpConnection>> connections;
    std::uint64_t nextId = 0;
    bool closing = false;
    std::optional<SharedResult<void>> closed;
    TimerHandle graceTimer;
    std::function<void()> onError;
    bool errorReported = false;

    void stopListening()
    {
        for (auto& listener : listeners) {
            QObject::disconnect(listener.get(), nullptr, nullptr, nullptr);
            listener->close();
        }
        listeners.clear();
    }

    void abortAll()
    {
        auto open = connections;
        for (auto& [id, connection] : open)
            connection->abort();
    }

    void connectionEnded(std::uint64_t id)
    {
        connections.erase(id);
        if (closing && connections.empty() && closed && !closed->isDone()) {
            graceTimer.cancel();
            closed->resolve();
        }
    }

    void reportError()
    {
        if (errorReported || closing)
            return;
        errorReported = true;
        if (onError)
            onError();
    }

    void accept(QTcpServer* listener)
    {
        while (listener->hasPendingConnections()) {
            QTcpSocket* socket = listener->nextPendingConnection();
            if (!socket)
                break;
            socket->setParent(nullptr);
            if (closing || connections.size() >= kMaxOpenConnections) {
                socket->abort();
                socket->deleteLater();
                continue;
            }
            auto connection = std::make_shared<HttpConnection>(clock, socket);
            const std::uint64_t id = nextId++;
            connections.emplace(id, connection);
            auto task = serve(shared_from_this(), connection, id);
            (void)task; // runs on by itself; it ends when the connection does
        }
    }

    static QCoro::Task<std::optional<HttpRequest>> readHead(HttpConnection& connection);
    static QCoro::Task<void> linger(HttpConnection& connection);
    static QCoro::Task<void> serve(std::shared_ptr<Core> core, std::shared_ptr<HttpConnection> connection,
                                   std::uint64_t id);
};

QCoro::Task<std::optional<HttpRequest>> LoopbackHttpServer::Core::readHead(HttpConnection& connection)
{
    QHostAddress peer = connection.socket() ? connection.socket()->peerAddress() : QHostAddress();
    for (;;) {
        connection.pull();
        QByteArray& input = connection.input();
        const qsizetype end = input.indexOf("\r\n\r\n");
        if (end >= 0 || input.size() > static_cast<qsizetype>(kMaxHeadBytes)) {
            HttpRequest request;
            request.peer = peer;
            if (end >= 0 && end + 4 <= static_cast<qsizetype>(kMaxHeadBytes)) {
                parseHead(std::string_view(input.constData(), static_cast<std::size_t>(end)), request);
                input.remove(0, end + 4);
            } else {
                input.clear();
            }
            co_return request;
        }
        // A connection that goes quiet before its head ends gets no answer.
        auto waiting = connection.moreInput(kIdleMicros);
        if (!co_await std::move(waiting))
            co_return std::nullopt;
    }
}

QCoro::Task<void> LoopbackHttpServer::Core::linger(HttpConnection& connection)
{
    QTcpSocket* socket = connection.socket();
    if (!socket)
        co_return;
    // Everything Qt still holds must reach the system before the sending side is shut.
    while (connection.open() && socket->bytesToWrite() > 0) {
        if (!co_await connection.event(kIdleMicros))
            co_return;
    }
    if (!connection.open() || !platform::shutdownSocketSend(socket->socketDescriptor()))
        co_return;
    // Read and drop what the peer still sends until it closes, so the answer is not lost to a reset.
    const std::int64_t deadline = connection.clock().nowMicros() + kLingerMicros;
    std::size_t drained = 0;
    for (;;) {
        connection.pull();
        drained += static_cast<std::size_t>(connection.input().size());
        connection.input().clear();
        if (!connection.open() || drained > kMaxLingerBytes)
            co_return;
        const std::int64_t left = deadline - connection.clock().nowMicros();
        if (left <= 0 || !co_await connection.event(left))
            co_return;
    }
}

QCoro::Task<void> LoopbackHttpServer::Core::serve(std::shared_ptr<Core> core, std::shared_ptr<HttpConnection> connection,
                                                  std::uint64_t id)
{
    auto headTask = readHead(*connection);
    std::optional<HttpRequest> request = co_await std::move(headTask);
    if (request) {
        HttpExchange exchange(connection, std::move(*request));
        bool handled = true;
        try {
            auto handling = core->handler(exchange);
            co_await std::move(handling);
        } catch (...) {
            handled = false;
        }
        (void)handled;
        if (exchange.responded()) {
            auto lingering = linger(*connection);
            co_await std::move(lingering);
        }
    }
    connection->abort();
    core->connectionEnded(id);
}

int HttpRequest::headerCount(std::string_view lowerName) const
{
    return static_cast<int>(
        std::count_if(headers.begin(), headers.end(), [&](const HttpHeader& h) { return h.name == lowerName; }));
}

std::optional<std::string> HttpRequest::singleHeader(std::string_view lowerName) const
{
    std::optional<std::string> found;
    for (const auto& header : headers) {
        if (header.name != lowerName)
            continue;
        if (found)
            return std::nullopt;
        found = header.value;
    }
    return found;
}

std::string HttpRequest::path() const
{
    return target.substr(0, target.find('?'));
}

bool HttpRequest::hasQuery() const
{
    return target.find('?') != std::string::npos;
}

HttpExchange::HttpExchange(std::shared_ptr<HttpConnection> connection, HttpRequest request)
    : connection_(std::move(connection)), request_(std::move(request))
{
}

HttpExchange::~HttpExchange() = default;

QCoro::Task<HttpBody> HttpExchange::readBody(std::size_t maxBytes, std::int64_t gapMicros)
{
    auto reading = readFramedBody(maxBytes, gapMicros);
    HttpBody body = co_await std::move(reading);
    if (body.status != HttpBody::Status::complete)
        body.bytes.clear(); // part of a refused body is of no use to anyone
    co_return body;
}

QCoro::Task<HttpBody> HttpExchange::readFramedBody(std::size_t maxBytes, std::int64_t gapMicros)
{
    HttpBody body;
    if (bodyRead_ || !request_.wellFormed) {
        body.status = HttpBody::Status::failed;
        co_return body;
    }
    bodyRead_ = true;
    auto connection = connection_;
    const int lengthCount = request_.headerCount("content-length");
    const int codingCount = request_.headerCount("transfer-encoding");

    if (codingCount > 0) {
        // Both framings at once, or a coding other than chunked, could be read two ways: refused.
        auto coding = request_.singleHeader("transfer-encoding");
        if (lengthCount > 0 || !coding || lowerCopy(*coding) != "chunked")
            co_return body;
        enum class Stage { size, data, dataEnd, trailer } stage = Stage::size;
        std::uint64_t chunkLeft = 0;
        std::size_t trailerBytes = 0;
        connection->pull();
        for (;;) {
            QByteArray& input = connection->input();
            bool progressed = true;
            while (progressed) {
                progressed = false;
                if (stage == Stage::size || stage == Stage::trailer) {
                    const qsizetype end = input.indexOf("\r\n");
                    const std::size_t limit = stage == Stage::size ? kMaxChunkLineBytes : kMaxTrailerBytes - trailerBytes;
                    if (end < 0) {
                        if (static_cast<std::size_t>(input.size()) > limit)
                            co_return body;
                        break;
                    }
                    if (static_cast<std::size_t>(end) > limit)
                        co_return body;
                    std::string_view line(input.constData(), static_cast<std::size_t>(end));
                    if (stage == Stage::size) {
                        auto size = parseChunkSize(line);
                        if (!size)
                            co_return body;
                        if (*size > maxBytes - std::min(maxBytes, body.bytes.size())) {
                            body.status = HttpBody::Status::tooLarge;
                            co_return body;
                        }
                        chunkLeft = *size;
                        stage = *size == 0 ? Stage::trailer : Stage::data;
                    } else {
                        trailerBytes += static_cast<std::size_t>(end) + 2;
                        if (line.empty()) {
                            input.remove(0, end + 2);
                            body.status = HttpBody::Status::complete;
                            co_return body;
                        }
                    }
                    input.remove(0, end + 2);
                    progressed = true;
                } else if (stage == Stage::data) {
                    const auto take = std::min<std::uint64_t>(chunkLeft, static_cast<std::uint64_t>(input.size()));
                    if (take > 0) {
                        body.bytes.append(input.constData(), static_cast<std::size_t>(take));
                        input.remove(0, static_cast<qsizetype>(take));
                        chunkLeft -= take;
                        progressed = true;
                    }
                    if (chunkLeft == 0)
                        stage = Stage::dataEnd;
                } else { // dataEnd
                    if (input.size() < 2)
                        break;
                    if (input[0] != '\r' || input[1] != '\n')
                        co_return body;
                    input.remove(0, 2);
                    stage = Stage::size;
                    progressed = true;
                }
            }
            auto waiting = connection->moreInput(gapMicros);
            if (!co_await std::move(waiting))
                co_return body;
        }
    }

    std::uint64_t length = 0;
    if (lengthCount > 0) {
        auto declared = request_.singleHeader("content-length");
        auto parsed = declared ? parseDecimal(*declared) : std::nullopt;
        if (!parsed)
            co_return body;
        length = *parsed;
    }
    if (length > maxBytes) {
        body.status = HttpBody::Status::tooLarge;
        co_return body;
    }
    connection->pull();
    for (;;) {
        QByteArray& input = connection->input();
        if (static_cast<std::uint64_t>(input.size()) >= length) {
            body.bytes.assign(input.constData(), static_cast<std::size_t>(length));
            input.remove(0, static_cast<qsizetype>(length));
            body.status = HttpBody::Status::complete;
            co_return body;
        }
        auto waiting = connection->moreInput(gapMicros);
        if (!co_await std::move(waiting))
            co_return body;
    }
}

QCoro::Task<bool> HttpExchange::respond(int status, std::vector<HttpHeader> headers, std::string body)
{
    if (responded_)
        co_return false;
    responded_ = true;
    auto connection = connection_;
    QTcpSocket* socket = connection->socket();
    if (!socket || !connection->open())
        co_return false;
    QByteArray out;
    out += "HTTP/1.1 " + QByteArray::number(status) + ' ' + QByteArray(httpReasonPhrase(status).data()) + "\r\n";
    for (const auto& header : headers)
        out += QByteArray::fromStdString(header.name) + ": " + QByteArray::fromStdString(header.value) + "\r\n";
    out += "Content-Length: " + QByteArray::number(static_cast<qulonglong>(body.size())) + "\r\n";
    out += "Connection: close\r\n\r\n";
    out.append(body.data(), static_cast<qsizetype>(body.size()));
    if (socket->write(out) != out.size())
        co_return false;
    while (connection->open() && socket->bytesToWrite() > 0) {
        if (!co_await connection->event(LoopbackHttpServer::kIdleMicros))
            co_return false;
    }
    co_return socket->bytesToWrite() == 0;
}

LoopbackHttpServer::LoopbackHttpServer(Clock& clock, Handler handler)
    : core_(std::make_shared<Core>(clock, std::move(handler)))
{
}

LoopbackHttpServer::~LoopbackHttpServer()
{
    core_->closing = true;
    core_->stopListening();
    core_->graceTimer.cancel();
    core_->abortAll();
    if (core_->closed && !core_->closed->isDone())
        core_->closed->resolve();
}

void LoopbackHttpServer::listen(std::uint16_t port)
{
    if (!core_->listeners.empty() || core_->closing)
        throw StateError("listen_failed");
    std::weak_ptr<Core> weak = core_;
    auto makeListener = [&]() {
        auto listener = std::make_unique<QTcpServer>();
        listener->setMaxPendingConnections(static_cast<int>(kMaxOpenConnections));
        QTcpServer* raw = listener.get();
        QObject::connect(raw, &QTcpServer::newConnection, raw, [weak, raw]() {
            if (auto core = weak.lock())
                core->accept(raw);
        });
        QObject::connect(raw, &QTcpServer::acceptError, raw, [weak](QAbstractSocket::SocketError) {
            if (auto core = weak.lock())
                core->reportError();
        });
        return listener;
    };
    for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
        auto v4 = makeListener();
        if (!v4->listen(QHostAddress(QHostAddress::LocalHost), port)) {
            if (v4->serverError() == QAbstractSocket::AddressInUseError)
                throw StateError("port_unavailable");
            throw StateError("listen_failed");
        }
        const std::uint16_t bound = v4->serverPort();
        auto v6 = makeListener();
        if (v6->listen(QHostAddress(QHostAddress::LocalHostIPv6), bound)) {
            core_->listeners.push_back(std::move(v4));
            core_->listeners.push_back(std::move(v6));
            core_->port = bound;
            return;
        }
        const auto error = v6->serverError();
        if (error == QAbstractSocket::AddressInUseError) {
            if (port != 0)
                throw StateError("port_unavailable");
            continue; // the free IPv4 port is taken on IPv6: try another one
        }
        if (error == QAbstractSocket::SocketAddressNotAvailableError ||
            error == QAbstractSocket::UnsupportedSocketOperationError) {
            core_->listeners.push_back(std::move(v4));
            core_->port = bound;
            return;
        }
        throw StateError("listen_failed");
    }
    throw StateError("port_unavailable");
}

std::uint16_t LoopbackHttpServer::port() const
{
    return core_->port;
}

bool LoopbackHttpServer::listening() const
{
    return !core_->listeners.empty();
}

void LoopbackHttpServer::setErrorHandler(std::function<void()> onError)
{
    core_->onError = std::move(onError);
}

SharedResult<void> LoopbackHttpServer::close(std::int64_t graceMicros)
{
    if (core_->closed)
        return *core_->closed;
    core_->closing = true;
    core_->closed = SharedResult<void>();
    SharedResult<void> result = *core_->closed;
    core_->stopListening();
    if (core_->connections.empty()) {
        result.resolve();
        return result;
    }
    std::weak_ptr<Core> weak = core_;
    core_->graceTimer = core_->clock.schedule(graceMicros, [weak]() {
        auto core = weak.lock();
        if (!core)
            return;
        core->graceTimer.detach();
        core->abortAll();
        if (core->closed)
            core->closed->resolve();
    });
    return result;
}

std::size_t LoopbackHttpServer::openConnections() const
{
    return core_->connections.size();
}

std::string_view httpReasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 410:
        return "Gone";
    case 413:
        return "Content Too Large";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}

} // namespace quenlo::auth
