// Fuzzes the loopback sign-in server: each input is one connection's bytes to a live GooglePortal
// on 127.0.0.1, written at once and followed by the end of the client's sending side. So inputs
// can reach past the first checks, "{B}", "{H}", "{O}" and "{F}" in the input stand for the
// attempt's base path, Host value, origin and flow token. The posted ID token "accept" passes the
// token check; any other is refused. Beyond "no crash, no sanitizer report", each input checks
// that:
// - the server ends the connection within a few seconds of the client's end (nothing hangs);
// - whatever it answers is one HTTP/1.1 status line with a status the portal uses, headers,
//   Content-Length matching the body and "Connection: close";
// - a completed sign-in ("200" on /complete) happens only for the accepted token.
#include "auth/auth_failure.h"
#include "auth/federated_credential.h"
#include "auth/google_portal.h"
#include "auth/google_sign_in_page.h"
#include "fuzz_support.h"

#include <QTcpSocket>

#include <sys/socket.h>

#include <set>
#include <string>

namespace {

using quenlo::auth::GooglePortal;
using quenlo::fuzz::violated;

constexpr const char* kTarget = "fuzz_sign_in_requests";
constexpr const char* kAcceptedToken = "accept";

std::shared_ptr<GooglePortal>& portal()
{
    static std::shared_ptr<GooglePortal> current;
    if (current && !current->closed() && !current->result().isDone() && current->requests() < GooglePortal::kMaxRequests
        && current->challenge().valid())
        return current;
    if (current) {
        auto closing = current->close();
        quenlo::fuzz::pumpUntil([&] { return closing.isDone(); }, 5000);
    }
    GooglePortal::Settings settings{"fuzz-client.apps.googleusercontent.com", "https://accounts.example.test", 0};
    current = GooglePortal::create(
        quenlo::systemClock(), settings,
        [](std::string idToken, std::string, std::int64_t) -> QCoro::Task<quenlo::auth::FederatedCredential> {
            if (idToken != kAcceptedToken)
                throw quenlo::auth::AuthFailure("invalid_idp_response");
            co_return quenlo::auth::FederatedCredential("google.com", "header.payload.signature");
        });
    current->start();
    return current;
}

void replaceAll(std::string& text, std::string_view from, const std::string& to)
{
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

void checkAnswer(const std::string& answer, const std::string& request)
{
    if (answer.empty())
        return;
    static const std::set<std::string> statuses = {"200", "400", "403", "404", "410", "413"};
    if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12 || !statuses.count(answer.substr(9, 3)))
        violated(kTarget, "an answer without a known status line");
    const auto headEnd = answer.find("\r\n\r\n");
    if (headEnd == std::string::npos)
        violated(kTarget, "an answer without the end of its head");
    const std::string head = answer.substr(0, headEnd + 2);
    const std::string body = answer.substr(headEnd + 4);
    if (head.find("\r\nConnection: close\r\n") == std::string::npos)
        violated(kTarget, "an answer that keeps the connection");
    if (head.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n") == std::string::npos)
        violated(kTarget, "an answer whose Content-Length is not its body's");
    if (answer.substr(9, 3) == "200" && body == quenlo::auth::answer_text::kCompleted
        && request.find(kAcceptedToken) == std::string::npos)
        violated(kTarget, "a sign-in completed without the accepted token");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    quenlo::fuzz::application();
    auto& current = portal();
    std::string request(reinterpret_cast<const char*>(data), size);
    const std::string host = "localhost:" + std::to_string(current->port());
    replaceAll(request, "{B}", current->basePath());
    replaceAll(request, "{H}", host);
    replaceAll(request, "{O}", current->origin());
    replaceAll(request, "{F}", current->challenge().flowToken());

    QTcpSocket socket;
    socket.connectToHost(QHostAddress(QHostAddress::LocalHost), current->port());
    if (!quenlo::fuzz::pumpUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }, 5000))
        violated(kTarget, "cannot connect to the portal");
    socket.write(request.data(), static_cast<qint64>(request.size()));
    std::string answer;
    QObject::connect(&socket, &QTcpSocket::readyRead, &socket, [&] { answer += socket.readAll().toStdString(); });
    if (!quenlo::fuzz::pumpUntil([&] { return socket.bytesToWrite() == 0 || socket.state() != QAbstractSocket::ConnectedState; }, 5000))
        violated(kTarget, "the request was not taken");
    if (socket.state() == QAbstractSocket::ConnectedState)
        ::shutdown(static_cast<int>(socket.socketDescriptor()), SHUT_WR);
    if (!quenlo::fuzz::pumpUntil([&] { return socket.state() == QAbstractSocket::UnconnectedState; }, 8000))
        violated(kTarget, "the server kept a finished connection open");
    answer += socket.readAll().toStdString();
    checkAnswer(answer, request);
    return 0;
}
