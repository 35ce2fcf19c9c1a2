#include "auth/google_portal.h"

#include "auth/google_sign_in_page.h"
#include "core/json.h"
#include "core/text.h"

#include <algorithm>

namespace quenlo::auth {

namespace {

std::string asciiLower(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string_view trimBlanks(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// "application/json", optionally with the one parameter charset=utf-8; nothing else.
bool isJsonMediaType(std::string_view contentType)
{
    auto semicolon = contentType.find(';');
    if (asciiLower(trimBlanks(contentType.substr(0, semicolon))) != "application/json")
        return false;
    if (semicolon == std::string_view::npos)
        return true;
    std::string parameter = asciiLower(trimBlanks(contentType.substr(semicolon + 1)));
    return parameter == "charset=utf-8" || parameter == "charset=\"utf-8\"";
}

// A declared length above the limit (a malformed one is left to the body reader, which refuses it).
bool declaresMoreThan(const HttpRequest& request, std::size_t limit)
{
    for (const auto& header : request.headers) {
        if (header.name != "content-length")
            continue;
        const std::string_view value = header.value;
        if (!value.empty() && std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            const std::string_view digits = value.substr(std::min(value.find_first_not_of('0'), value.size()));
            if (digits.size() > 18 || std::stoull(std::string(digits.empty() ? "0" : digits)) > limit)
                return true;
        }
    }
    return false;
}

QCoro::Task<void> answerText(HttpExchange& exchange, int status, std::string_view text)
{
    auto sending = exchange.respond(status, textAnswerHeaders(), std::string(text));
    co_await std::move(sending);
}

} // namespace

std::shared_ptr<GooglePortal> GooglePortal::create(Clock& clock, Settings settings, TokenCheck check)
{
    return std::shared_ptr<GooglePortal>(new GooglePortal(clock, std::move(settings), std::move(check)));
}

GooglePortal::GooglePortal(Clock& clock, Settings settings, TokenCheck check)
    : clock_(clock), settings_(std::move(settings)), check_(std::move(check)), challenge_(clock)
{
}

GooglePortal::~GooglePortal() = default;

void GooglePortal::start()
{
    if (closed_ || server_)
        return;
    std::weak_ptr<GooglePortal> weak = weak_from_this();
    auto server = std::make_unique<LoopbackHttpServer>(
        clock_, [weak](HttpExchange& exchange) { return GooglePortal::handle(weak, exchange); });
    server->setErrorHandler([weak]() {
        if (auto self = weak.lock())
            self->cancel();
    });
    server->listen(settings_.port);
    server_ = std::move(server);
}

std::uint16_t GooglePortal::port() const
{
    return server_ ? server_->port() : settings_.port;
}

std::string GooglePortal::origin() const
{
    return "http://localhost:" + std::to_string(port());
}

std::string GooglePortal::basePath() const
{
    return "/" + challenge_.flowToken();
}

std::string GooglePortal::pageAddress() const
{
    return origin() + basePath() + "/auth";
}

void GooglePortal::cancel()
{
    // Settling resumes the waiting attempt at once, which may close and drop this portal.
    auto self = shared_from_this();
    challenge_.cancel();
    if (!result_.isDone())
        result_.resolve(nullptr);
    close();
}

SharedResult<void> GooglePortal::close()
{
    if (closing_)
        return *closing_;
    auto self = shared_from_this();
    closed_ = true;
    challenge_.cancel();
    closing_ = server_ ? server_->close(kCloseGraceMicros) : SharedResult<void>::resolved();
    SharedResult<void> closing = *closing_;
    // Nobody waits for a closed attempt's page any more; waiters learn that it ended.
    if (!result_.isDone())
        result_.resolve(nullptr);
    return closing;
}

bool GooglePortal::hostAllowed(const HttpRequest& request) const
{
    auto host = request.singleHeader("host");
    if (!host)
        return false;
    auto colon = host->rfind(':');
    if (colon == std::string::npos)
        return false;
    return asciiLower(host->substr(0, colon)) == "localhost" && host->substr(colon + 1) == std::to_string(port());
}

bool GooglePortal::postAllowed(const HttpRequest& request) const
{
    auto origin = request.singleHeader("origin");
    auto flow = request.singleHeader("x-quenlo-flow");
    auto contentType = request.singleHeader("content-type");
    return origin && *origin == this->origin() && flow && constantTimeEquals(*flow, challenge_.flowToken()) &&
           contentType && isJsonMediaType(*contentType) && !declaresMoreThan(request, kMaxBodyBytes);
}

QCoro::Task<void> GooglePortal::handle(std::weak_ptr<GooglePortal> weak, HttpExchange& exchange)
{
    auto self = weak.lock();
    if (!self) {
        auto closedAnswer = answerText(exchange, 410, answer_text::kClosed);
        co_await std::move(closedAnswer);
        co_return;
    }
    try {
        auto serving = self->serve(exchange);
        co_await std::move(serving);
    } catch (...) {
    }
    if (!exchange.responded()) {
        // Whatever went wrong, the page learns only that this request did not go through.
        auto failed = answerText(exchange, 400, answer_text::kIncomplete);
        co_await std::move(failed);
    }
}

QCoro::Task<void> GooglePortal::serve(HttpExchange& exchange)
{
    if (!answering()) {
        auto answerTextTask = answerText(exchange, 410, answer_text::kClosed);
        co_await std::move(answerTextTask);
        co_return;
    }
    if (++requests_ > kMaxRequests) {
        auto answerTextTask = answerText(exchange, 410, answer_text::kClosed);
        co_await std::move(answerTextTask);
        co_return;
    }
    const HttpRequest& request = exchange.request();
    if (request.peer.isNull() || !request.peer.isLoopback()) {
        auto answerTextTask = answerText(exchange, 403, answer_text::kRefused);
        co_await std::move(answerTextTask);
        co_return;
    }
    if (!request.wellFormed) {
        auto answerTextTask = answerText(exchange, 400, answer_text::kInvalid);
        co_await std::move(answerTextTask);
        co_return;
    }
    if (!hostAllowed(request) || request.hasQuery()) {
        auto answerTextTask = answerText(exchange, 403, answer_text::kRefused);
        co_await std::move(answerTextTask);
        co_return;
    }
    const std::string path = request.path();
    const std::string base = basePath();
    if (request.method == "GET" && path == base + "/auth") {
        SignInPageSettings page{settings_.clientId, settings_.identityServicesBase, base, challenge_.flowToken(),
                                challenge_.nonce()};
        auto sending = exchange.respond(200, pageAnswerHeaders(challenge_.nonce(), settings_.identityServicesBase),
                                        signInPageHtml(page));
        co_await std::move(sending);
        co_return;
    }
    const bool isComplete = path == base + "/complete";
    const bool isCancel = path == base + "/cancel";
    if (request.method != "POST" || (!isComplete && !isCancel)) {
        auto answerTextTask = answerText(exchange, 404, answer_text::kNotFound);
        co_await std::move(answerTextTask);
        co_return;
    }
    if (!postAllowed(request)) {
        auto answerTextTask = answerText(exchange, 403, answer_text::kRefused);
        co_await std::move(answerTextTask);
        co_return;
    }
    const std::string flowProof = request.singleHeader("x-quenlo-flow").value_or(std::string());

    auto reading = exchange.readBody(kMaxBodyBytes, kBodyGapMicros);
    HttpBody body = co_await std::move(reading);
    if (body.status == HttpBody::Status::tooLarge) {
        auto answerTextTask = answerText(exchange, 413, answer_text::kTooLarge);
        co_await std::move(answerTextTask);
        co_return;
    }
    if (body.status != HttpBody::Status::complete) {
        auto answerTextTask = answerText(exchange, 400, answer_text::kIncomplete);
        co_await std::move(answerTextTask);
        co_return;
    }
    if (!answering()) {
        auto answerTextTask = answerText(exchange, 410, answer_text::kClosed);
        co_await std::move(answerTextTask);
        co_return;
    }

    Json object;
    bool parsed = false;
    if (isValidUtf8(body.bytes)) {
        try {
            object = parseJsonStrict(body.bytes);
            parsed = object.is_object();
        } catch (const FormatError&) {
        }
    }
    if (!parsed) {
        auto answerTextTask = answerText(exchange, 400, answer_text::kInvalid);
        co_await std::move(answerTextTask);
        co_return;
    }

    if (isCancel) {
        if (!object.empty()) {
            auto answerTextTask = answerText(exchange, 400, answer_text::kInvalid);
            co_await std::move(answerTextTask);
            co_return;
        }
        auto answerTextTask = answerText(exchange, 200, answer_text::kCancelled);
        co_await std::move(answerTextTask);
        cancel();
        co_return;
    }

    if (!hasExactKeys(object, {"idToken"}) || !object["idToken"].is_string()) {
        auto answerTextTask = answerText(exchange, 400, answer_text::kInvalid);
        co_await std::move(answerTextTask);
        co_return;
    }
    std::string idToken = object["idToken"].get<std::string>();
    object = Json();
    Outcome credential;
    try {
        auto checking = check_(std::move(idToken), challenge_.nonce(), clock_.wallMillis());
        credential = std::make_shared<const FederatedCredential>(co_await std::move(checking));
    } catch (...) {
    }
    if (!credential) {
        // The attempt stays open: the page may post again while the challenge is valid.
        auto answerTextTask = answerText(exchange, 400, answer_text::kIncomplete);
        co_await std::move(answerTextTask);
        co_return;
    }
    if (!challenge_.consume(flowProof)) {
        auto answerTextTask = answerText(exchange, 410, answer_text::kClosed);
        co_await std::move(answerTextTask);
        co_return;
    }
    auto answerTextTask = answerText(exchange, 200, answer_text::kCompleted);
    co_await std::move(answerTextTask);
    if (!result_.isDone())
        result_.resolve(std::move(credential));
}

} // namespace quenlo::auth
