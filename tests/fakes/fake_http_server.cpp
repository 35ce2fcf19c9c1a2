#include "fakes/fake_http_server.h"

#include "core/form_encoding.h"

#include <QTimer>
#include <QUrl>

namespace quenlo::test {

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

QByteArray RecordedRequest::header(const QByteArray& name) const
{
    for (const auto& [key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    return {};
}

bool RecordedRequest::hasHeader(const QByteArray& name) const
{
    for (const auto& [key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

std::string RecordedRequest::queryValue(const std::string& name) const
{
    for (const auto& [key, value] : query)
        if (key == name)
            return value;
    return {};
}

FakeHttpReply FakeHttpReply::json(int status, const std::string& text)
{
    FakeHttpReply reply;
    reply.status = status;
    reply.body = QByteArray::fromStdString(text);
    return reply;
}

FakeHttpReply FakeHttpReply::html(int status, const std::string& text)
{
    FakeHttpReply reply;
    reply.status = status;
    reply.body = QByteArray::fromStdString(text);
    reply.contentType = "text/html; charset=utf-8";
    return reply;
}

FakeHttpReply FakeHttpReply::withFault(Fault fault)
{
    FakeHttpReply reply;
    reply.fault = fault;
    return reply;
}

struct FakeHttpServer::Connection {
    QPointer<QTcpSocket> socket;
    QByteArray buffer;
    bool busy = false; // an answer is being trickled or the connection stalls
    std::unique_ptr<QTimer> drip;
};

FakeHttpServer::FakeHttpServer(Handler handler) : handler_(std::move(handler))
{
    QObject::connect(&server_, &QTcpServer::newConnection, this, [this]() { onNewConnection(); });
    server_.listen(QHostAddress::LocalHost, 0);
}

FakeHttpServer::~FakeHttpServer()
{
    closeAll();
}

std::string FakeHttpServer::baseUrl() const
{
    return "http://127.0.0.1:" + std::to_string(port());
}

void FakeHttpServer::closeAll()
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

void FakeHttpServer::onNewConnection()
{
    while (QTcpSocket* socket = server_.nextPendingConnection()) {
        ++accepted_;
        auto connection = std::make_unique<Connection>();
        connection->socket = socket;
        Connection* raw = connection.get();
        connections_.push_back(std::move(connection));
        QObject::connect(socket, &QTcpSocket::readyRead, this, [this, raw]() { onReadyRead(raw); });
    }
}

void FakeHttpServer::onReadyRead(Connection* connection)
{
    if (!connection->socket)
        return;
    connection->buffer += connection->socket->readAll();
    while (!connection->busy) {
        const qsizetype end = connection->buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        const QList<QByteArray> lines = connection->buffer.left(end).split('\n');
        RecordedRequest request;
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
            if (name.compare("Content-Length", Qt::CaseInsensitive) == 0)
                contentLength = value.toLongLong();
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
        requests_.push_back(request);
        const FakeHttpReply reply = handler_(request);
        answer(connection, reply, keepAlive);
    }
}

void FakeHttpServer::answer(Connection* connection, const FakeHttpReply& reply, bool keepAlive)
{
    QTcpSocket* socket = connection->socket;
    if (!socket)
        return;
    using Fault = FakeHttpReply::Fault;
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

} // namespace quenlo::test
