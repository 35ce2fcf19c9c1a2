#include "test_browser.h"

#include "support/run_task.h"

#include <QNetworkProxy>

#include <sstream>

namespace quenlo::test {

std::string BrowserRequest::serialize() const
{
    std::string out = method + " " + target + " HTTP/1.1\r\n";
    for (const auto& [name, value] : headers)
        out += name + ": " + value + "\r\n";
    if (chunked) {
        out += "Transfer-Encoding: chunked\r\n\r\n";
        // Pieces of at most 4096 bytes, as a browser streams a body.
        for (std::size_t at = 0; at < body.size(); at += 4096) {
            const std::string piece = body.substr(at, 4096);
            std::ostringstream size;
            size << std::hex << piece.size();
            out += size.str() + "\r\n" + piece + "\r\n";
        }
        out += "0\r\n\r\n";
        return out;
    }
    if (!body.empty() || method == "POST")
        out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "\r\n" + body;
    return out;
}

BrowserAnswer parseAnswer(const std::string& raw)
{
    BrowserAnswer answer;
    const auto headEnd = raw.find("\r\n\r\n");
    if (headEnd == std::string::npos)
        return answer;
    std::istringstream head(raw.substr(0, headEnd));
    std::string line;
    std::getline(head, line);
    if (line.rfind("HTTP/1.1 ", 0) != 0 || line.size() < 12)
        return answer;
    answer.status = std::stoi(line.substr(9, 3));
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string name = line.substr(0, colon);
        for (char& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ')
            value.erase(0, 1);
        answer.headers[name] = value;
    }
    answer.body = raw.substr(headEnd + 4);
    return answer;
}

BrowserConnection::BrowserConnection(const QHostAddress& address, std::uint16_t port)
    : socket_(std::make_unique<QTcpSocket>())
{
    socket_->setProxy(QNetworkProxy::NoProxy);
    socket_->connectToHost(address, port);
    pumpUntil([this]() { return socket_->state() == QAbstractSocket::ConnectedState ||
                                 socket_->state() == QAbstractSocket::UnconnectedState; },
              std::chrono::seconds(10));
}

BrowserConnection::~BrowserConnection()
{
    socket_->abort();
}

bool BrowserConnection::connected() const
{
    return socket_->state() == QAbstractSocket::ConnectedState;
}

void BrowserConnection::send(const std::string& bytes)
{
    socket_->write(bytes.data(), static_cast<qint64>(bytes.size()));
    socket_->flush();
    pumpUntil([this]() { return socket_->bytesToWrite() == 0 || socket_->state() != QAbstractSocket::ConnectedState; },
              std::chrono::seconds(10));
}

BrowserAnswer BrowserConnection::answer(std::chrono::milliseconds limit)
{
    pumpUntil(
        [this]() {
            if (socket_->bytesAvailable() > 0)
                received_ += socket_->readAll().toStdString();
            return socket_->state() == QAbstractSocket::UnconnectedState;
        },
        limit);
    received_ += socket_->readAll().toStdString();
    socket_->close();
    return parseAnswer(received_);
}

bool BrowserConnection::serverClosed() const
{
    return socket_->state() == QAbstractSocket::UnconnectedState;
}

BrowserAnswer TestBrowser::send(const BrowserRequest& request)
{
    BrowserConnection connection(address_, port_);
    if (!connection.connected())
        return {};
    connection.send(request.serialize());
    return connection.answer();
}

BrowserRequest TestBrowser::page(const std::string& target) const
{
    BrowserRequest request;
    request.method = "GET";
    request.target = target;
    request.header("Host", host()).header("User-Agent", "QuenloTestBrowser/1").header("Accept", "text/html");
    return request;
}

BrowserRequest TestBrowser::post(const std::string& target, const std::string& flow, const std::string& body) const
{
    BrowserRequest request;
    request.method = "POST";
    request.target = target;
    request.header("Host", host())
        .header("Origin", origin())
        .header("Content-Type", "application/json")
        .header("X-Quenlo-Flow", flow);
    request.body = body;
    return request;
}

} // namespace quenlo::test
