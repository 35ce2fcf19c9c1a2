#include "local_http_server.h"

#include "core/form_encoding.h"

#include <QTimer>
#include <QUrl>

namespace quenlo::devsvc {

namespace {

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 413:
        return "Content Too Large";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

} // namespace

QByteArray HttpRequest::header(const QByteArray& name) const
{
    for (const auto& [key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    return {};
}

bool HttpRequest::hasHeader(const QByteArray& name) const
{
    for (const auto& [key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

std::string HttpRequest::queryValue(const std::string& name) const
{
    for (const auto& [key, value] : query)
        if (key == name)
            return value;
    return {};
}

HttpReply HttpReply::json(int status, const std::string& text)
{
    HttpReply reply;
    reply.status = status;
    reply.body = QByteArray::fromStdString(text);
    return reply;
}

HttpReply HttpReply::html(int status, const std::string& text)
{
    HttpReply reply;
    reply.status = status;
    reply.body = QByteArray::fromStdString(text);
    reply.contentType = "text/html; charset=utf-8";
    return reply;
}

HttpReply HttpReply::withFault(Fault fault)
{
    HttpReply reply;
    reply.fault = fault;
    return reply;
}

struct LocalHttpServer::Connection {
    std::uint64_t id = 0;
    QPointer<QTcpSocket> socket;
    QByteArray buffer;
    bool busy = false; // an answer is being trickled or the connection stalls
    std::unique_ptr<QTimer> drip;
};

LocalHttpServer::LocalHttpServer(Handler handler) : handler_(std::move(handler))
{
    QObject::connect(&server_, &QTcpServer::newConnection, this, [this]() { onNewConnection(); });
    server_.listen(QHostAddress::LocalHost, 0);
}

LocalHttpServer::~LocalHttpServer()
{
    closeAll();
}

std::string LocalHttpServer::baseUrl() const
{
    return "http://127.0.0.1:" + std::to_string(port());
}

void LocalHttpServer::closeAll()
{
    for (auto& connection : connections_) {
        connection->drip.reset();
        if (connection->socket) {
            QObject::disconnect(connection->socket, nullptr, this, nullptr);
            connection->socket->abort();
            connection->socket->deleteLater();
        }
    }
    connections_.clear();
}

void LocalHttpServer::onNewConnection()
{
    while (QTcpSocket* socket = server_.nextPendingConnection()) {
        ++accepted_;
        auto connection = std::make_unique<Connection>();
        connection->id = ++nextConnectionId_;
        connection->socket = socket;
        Connection* raw = connection.get();
        const std::uint64_t id = connection->id;
        connections_.push_back(std::move(connection));
        QObject::connect(socket, &QTcpSocket::readyRead, this, [this, raw]() { onReadyRead(raw); });
        // Dropped a turn later, by its number: the signal may come from inside answer(), whose
        // caller still holds the connection, and closeAll() may have dropped it already.
        QObject::connect(socket, &QTcpSocket::disconnected, this,
                         [this, id]() { QTimer::singleShot(0, this, [this, id]() { forget(id); }); });
    }
}

void LocalHttpServer::onReadyRead(Connection* connection)
{
    if (!connection->socket)
        return;
    connection->buffer += connection->socket->readAll();
    while (!connection->busy) {
        const qsizetype end = connection->buffer.indexOf("\r\n\r\n");
        if (end < 0 && connection->buffer.size() > kMaxHeadBytes)
            return refuse(connection, 400);
        if (end < 0)
            return;
        if (end > kMaxHeadBytes)
            return refuse(connection, 400);
        const QList<QByteArray> lines = connection->buffer.left(end).split('\n');
        HttpRequest request;
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        request.method = first.value(0);
        request.target = first.value(1);
        qsizetype contentLength = 0;
        bool keepAlive = true;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const qsizetype colon = line.indexOf(':');
            if (colon <= 0)
                continue;
            QByteArray name = line.left(colon).trimmed();
            QByteArray value = line.mid(colon + 1).trimmed();
            if (name.compare("Content-Length", Qt::CaseInsensitive) == 0) {
                bool ok = false;
                contentLength = value.toLongLong(&ok);
                if (!ok || contentLength < 0)
                    return refuse(connection, 400);
                if (contentLength > kMaxBodyBytes)
                    return refuse(connection, 413);
            }
            if (name.compare("Connection", Qt::CaseInsensitive) == 0 && value.toLower() == "close")
                keepAlive = false;
            request.headers.emplace_back(std::move(name), std::move(value));
        }
        if (connection->buffer.size() < end + 4 + contentLength)
            return;
        request.body = connection->buffer.mid(end + 4, contentLength);
        connection->buffer.remove(0, end + 4 + contentLength);

        const qsizetype mark = request.target.indexOf('?');
        request.path = QUrl::fromPercentEncoding(request.target.left(mark < 0 ? request.target.size() : mark)).toStdString();
        if (mark >= 0) {
            if (auto fields = formDecode(request.target.mid(mark + 1).toStdString()))
                request.query = std::move(*fields);
        }
        if (recording_)
            requests_.push_back(request);
        const HttpReply reply = handler_(request);
        answer(connection, reply, keepAlive);
    }
}

void LocalHttpServer::refuse(Connection* connection, int status)
{
    connection->busy = true;
    connection->buffer.clear();
    QTcpSocket* socket = connection->socket;
    if (!socket)
        return;
    socket->write("HTTP/1.1 " + QByteArray::number(status) + " " + reasonPhrase(status)
                  + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    socket->disconnectFromHost();
}

void LocalHttpServer::forget(std::uint64_t connectionId)
{
    for (auto it = connections_.begin(); it != connections_.end(); ++it) {
        Connection* connection = it->get();
        if (connection->id != connectionId)
            continue;
        connection->drip.reset();
        if (connection->socket) {
            QObject::disconnect(connection->socket, nullptr, this, nullptr);
            connection->socket->deleteLater();
        }
        connections_.erase(it);
        return;
    }
}

void LocalHttpServer::answer(Connection* connection, const HttpReply& reply, bool keepAlive)
{
    QTcpSocket* socket = connection->socket;
    if (!socket)
        return;
    using Fault = HttpReply::Fault;
    if (reply.fault == Fault::stall) {
        connection->busy = true;
        return;
    }
    if (reply.fault == Fault::close) {
        socket->abort();
        return;
    }
    QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + " " + reasonPhrase(reply.status) + "\r\n";
    head += "Content-Type: " + reply.contentType + "\r\n";
    head += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
    for (const auto& [name, value] : reply.headers)
        head += name + ": " + value + "\r\n";
    head += keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    if (reply.fault == Fault::partialThenStall) {
        connection->busy = true;
        socket->write(head + reply.body.left(reply.partialBytes));
        return;
    }
    if (reply.fault == Fault::drip) {
        connection->busy = true;
        socket->write(head);
        auto remaining = std::make_shared<QByteArray>(reply.body);
        connection->drip = std::make_unique<QTimer>();
        const int step = std::max(1, reply.dripBytes);
        QObject::connect(connection->drip.get(), &QTimer::timeout, this, [connection, remaining, step, keepAlive]() {
            if (!connection->socket)
                return;
            connection->socket->write(remaining->left(step));
            remaining->remove(0, step);
            if (remaining->isEmpty()) {
                connection->drip->stop();
                connection->busy = false;
                if (!keepAlive)
                    connection->socket->disconnectFromHost();
            }
        });
        connection->drip->start(reply.dripIntervalMs);
        return;
    }
    socket->write(head + reply.body);
    if (!keepAlive)
        socket->disconnectFromHost();
}

} // namespace quenlo::devsvc
