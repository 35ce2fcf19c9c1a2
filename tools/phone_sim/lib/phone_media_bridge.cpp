#include "phone_media_bridge.h"

#include "core/clock.h"
#include "core/errors.h"
#include "core/random_id.h"
#include "remote/remote_signaling.h"

#include <QFile>
#include <QUrlQuery>
#include <QWebSocket>
#include <QWebSocketServer>

#include <cctype>

namespace quenlo::phonesim {

namespace {
constexpr const char* kPageResource = ":/phone_sim/share_page.html";
// The frame count is printed at most this often (the page reports it five times a second).
constexpr std::int64_t kFramesEventMicros = 1'000'000;
// Bytes of one page message at most: a media message and its envelope.
constexpr qint64 kMaxPageMessageBytes = 2 * remote::kMaxMediaMessageBytes;

std::string textOf(const Json& object, const char* key)
{
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::int64_t integerOf(const Json& object, const char* key)
{
    const auto it = object.find(key);
    return it != object.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}
} // namespace

std::string tamperedFingerprint(const std::string& sdp)
{
    const std::string marker = "a=fingerprint:";
    const auto at = sdp.find(marker);
    if (at == std::string::npos)
        return sdp;
    const auto space = sdp.find(' ', at);
    const auto lineEnd = sdp.find_first_of("\r\n", at);
    if (space == std::string::npos || (lineEnd != std::string::npos && space > lineEnd))
        return sdp;
    std::string out = sdp;
    for (auto i = space + 1; i < out.size() && i != lineEnd; ++i) {
        if (std::isxdigit(static_cast<unsigned char>(out[i]))) {
            const bool upper = std::isupper(static_cast<unsigned char>(out[i]));
            const char other = out[i] == '0' ? '1' : '0';
            out[i] = upper ? static_cast<char>(std::toupper(other)) : other;
            return out;
        }
    }
    return sdp;
}

PhoneMediaBridge::PhoneMediaBridge(PhoneSim& phone, PhoneMediaBridgeOptions options, QObject* parent)
    : QObject(parent), phone_(phone), options_(options), key_(randomId())
{
    QObject::connect(&phone_, &PhoneSim::lineReceived, this, [this](std::size_t index) { onPhoneLine(index); });
    QObject::connect(&phone_, &PhoneSim::lineClosed, this, [this] { endShare("line-closed"); });
}

PhoneMediaBridge::~PhoneMediaBridge()
{
    if (page_)
        QObject::disconnect(page_, nullptr, this, nullptr);
    chromium_.stop();
    if (signaling_)
        signaling_->close();
}

quint16 PhoneMediaBridge::port() const
{
    return server_ ? server_->serverPort() : 0;
}

bool PhoneMediaBridge::start()
{
    if (server_) {
        error_ = QStringLiteral("already_started");
        return false;
    }
    if (!ChromiumRunner::available()) {
        error_ = QStringLiteral("chromium_not_installed");
        return false;
    }
    QFile resource(QString::fromLatin1(kPageResource));
    if (!resource.open(QIODevice::ReadOnly)) {
        error_ = QStringLiteral("page_missing");
        return false;
    }
    const QByteArray html = resource.readAll();
    server_ = std::make_unique<QWebSocketServer>(QStringLiteral("quenlo-phone-share"),
                                                 QWebSocketServer::NonSecureMode);
    if (!server_->listen(QHostAddress::LocalHost, 0)) {
        error_ = QStringLiteral("listen_failed");
        server_.reset();
        return false;
    }
    QObject::connect(server_.get(), &QWebSocketServer::newConnection, this, [this] { onNewConnection(); });
    pageDir_ = std::make_unique<QTemporaryDir>();
    QFile page(pageDir_->isValid() ? pageDir_->filePath(QStringLiteral("share.html")) : QString());
    if (!pageDir_->isValid() || !page.open(QIODevice::WriteOnly) || page.write(html) != html.size()) {
        error_ = QStringLiteral("page_write_failed");
        return false;
    }
    page.close();
    QUrl url = QUrl::fromLocalFile(page.fileName());
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("port"), QString::number(server_->serverPort()));
    query.addQueryItem(QStringLiteral("key"), QString::fromStdString(key_));
    url.setQuery(query);
    ChromiumOptions chromium;
    chromium.headless = options_.headless;
    chromium.forwardOutput = options_.forwardBrowserOutput;
    if (!options_.headless)
        chromium.extraArguments << ChromiumRunner::windowArgumentsForDisplay();
    if (!chromium_.start(url, chromium)) {
        error_ = chromium_.error();
        return false;
    }
    say(std::string("share-page started ") + (options_.headless ? "headless" : "window"));
    return true;
}

void PhoneMediaBridge::onNewConnection()
{
    while (QWebSocket* socket = server_->nextPendingConnection()) {
        // Only the page's first socket is heard, and only once it proved the key.
        if (page_) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        socket->setParent(this);
        socket->setMaxAllowedIncomingMessageSize(static_cast<quint64>(kMaxPageMessageBytes));
        QObject::connect(socket, &QWebSocket::textMessageReceived, this,
                         [this, socket](const QString& message) { onPageMessage(socket, message); });
        QObject::connect(socket, &QWebSocket::disconnected, this, [this, socket] {
            if (page_ == socket) {
                page_ = nullptr;
                say("share-page disconnected");
            }
            socket->deleteLater();
        });
    }
}

void PhoneMediaBridge::onPageMessage(QWebSocket* socket, const QString& message)
{
    Json json;
    try {
        json = parseJsonStrict(message.toStdString());
    } catch (const std::exception&) {
        say("share-page-error unreadable");
        return;
    }
    if (!json.is_object())
        return;
    if (socket != page_) {
        if (page_ || textOf(json, "kind") != "hello" || textOf(json, "key") != key_) {
            socket->abort();
            return;
        }
        page_ = socket;
        say("share-page connected");
        for (const QString& pending : std::exchange(pendingToPage_, {}))
            page_->sendTextMessage(pending);
        return;
    }
    fromPage(json);
}

void PhoneMediaBridge::setFaults(const BridgeFaults& faults)
{
    const bool silence = faults.silenceHeartbeats != faults_.silenceHeartbeats;
    faults_ = faults;
    if (silence) {
        if (faults_.silenceHeartbeats)
            phone_.stopHeartbeats();
        else if (phone_.welcomed())
            phone_.startHeartbeats();
    }
    std::string list;
    if (faults_.tamperFingerprint)
        list += " tamper-fingerprint";
    if (faults_.withholdAnswer)
        list += " no-answer";
    if (faults_.secondAnswer)
        list += " second-answer";
    if (faults_.withholdReceipts)
        list += " no-receipts";
    if (faults_.silenceHeartbeats)
        list += " no-heartbeats";
    say("share-faults" + (list.empty() ? std::string(" none") : list));
}

void PhoneMediaBridge::onPhoneLine(std::size_t index)
{
    const ReceivedLine& line = phone_.received().at(index);
    if (line.kind == "remote_signal_grant") {
        if (textOf(line.json, "session") != phone_.sessionId())
            return;
        if (signaling_)
            endShare("replaced");
        try {
            signaling_ = std::make_unique<remote::RemoteSignaling>(
                textOf(line.json, "epoch"), [] { return systemClock().nowMicros(); }, phone_.sessionId());
        } catch (const QuenloError& error) {
            signalErrors_.push_back(error.code());
            say("share-error " + error.code());
            return;
        }
        epoch_ = signaling_->epoch();
        connectionState_ = "new";
        decoded_ = 0;
        width_ = height_ = 0;
        lastFramesEventMicros_ = 0;
        screenInfo_.reset();
        token_.clear();
        generation_ = 0;
        inputResults_.clear();
        revoked_.clear();
        releaseResults_.clear();
        received_.clear();
        sent_.clear();
        toPage(Json{{"kind", "begin"}, {"epoch", epoch_}});
        say("share-state granted");
    } else if (line.kind == "remote_signal_revoked") {
        if (signaling_ && textOf(line.json, "epoch") == signaling_->epoch())
            endShare("revoked");
    } else if (line.kind == remote::kRemoteSignalKind) {
        if (!signaling_)
            return;
        std::optional<Json> whole;
        try {
            whole = signaling_->accept(line.json);
        } catch (const QuenloError& error) {
            signalErrors_.push_back(error.code());
            say("share-error " + error.code());
            return;
        } catch (const std::exception&) {
            signalErrors_.push_back("invalid_media_fragment");
            say("share-error invalid_media_fragment");
            return;
        }
        if (whole)
            fromDesktop(*whole);
    }
}

void PhoneMediaBridge::fromDesktop(const Json& message)
{
    const std::string type = textOf(message, "type");
    ++received_[type];
    if (type == "offer") {
        say("share-state offered");
    } else if (type == "screen_info") {
        screenInfo_ = message;
        const Json& screen = message.at("geometry").at("screen");
        say("share-screen " + std::to_string(integerOf(screen, "left")) + "," + std::to_string(integerOf(screen, "top"))
            + " " + std::to_string(integerOf(screen, "width")) + "x" + std::to_string(integerOf(screen, "height")));
    } else if (type == "control_grant") {
        token_ = textOf(message, "token");
        generation_ = integerOf(message, "generation");
        say("share-control granted " + std::to_string(generation_));
    } else if (type == "control_revoke") {
        revoked_.push_back(integerOf(message, "generation"));
        say("share-control revoked " + std::to_string(revoked_.back()));
    } else if (type == "input_result") {
        const bool accepted = message.at("accepted").get<bool>();
        inputResults_[integerOf(message, "sequence")] = accepted;
        say("share-input " + std::to_string(integerOf(message, "sequence")) + (accepted ? " accepted" : " refused"));
    } else if (type == "control_release_result") {
        const bool cleaned = message.at("cleaned").get<bool>();
        releaseResults_.emplace_back(integerOf(message, "generation"), cleaned);
        say("share-release " + std::to_string(integerOf(message, "generation")) + " cleaned="
            + (cleaned ? "true" : "false"));
    }
    toPage(Json{{"kind", "media"}, {"message", message}});
    Q_EMIT changed();
}

void PhoneMediaBridge::fromPage(const Json& message)
{
    const std::string kind = textOf(message, "kind");
    if (kind == "media") {
        const auto it = message.find("message");
        if (it == message.end() || !it->is_object())
            return;
        Json media = *it;
        const std::string type = textOf(media, "type");
        if ((type == "answer" || type == "ice") && faults_.withholdAnswer)
            return;
        if (type == "frame_receipt" && faults_.withholdReceipts)
            return;
        if (type == "answer" && faults_.tamperFingerprint)
            media["sdp"] = tamperedFingerprint(textOf(media, "sdp"));
        toDesktop(media);
        if (type == "answer") {
            say("share-state answered");
            if (faults_.secondAnswer)
                toDesktop(media);
        }
    } else if (kind == "state") {
        connectionState_ = textOf(message, "state");
        say("share-state " + connectionState_);
        Q_EMIT changed();
    } else if (kind == "frames") {
        const std::int64_t decoded = integerOf(message, "decoded");
        const int width = static_cast<int>(integerOf(message, "width"));
        const int height = static_cast<int>(integerOf(message, "height"));
        if ((width != width_ || height != height_) && width > 0 && height > 0)
            say("share-frame-size " + std::to_string(width) + "x" + std::to_string(height));
        width_ = width;
        height_ = height;
        if (decoded != decoded_) {
            decoded_ = decoded;
            const std::int64_t now = systemClock().nowMicros();
            if (lastFramesEventMicros_ == 0 || now - lastFramesEventMicros_ >= kFramesEventMicros) {
                lastFramesEventMicros_ = now;
                say("share-frames " + std::to_string(decoded_));
            }
        }
        Q_EMIT changed();
    } else if (kind == "refused") {
        say("share-input " + std::to_string(integerOf(message, "sequence")) + " not-sent "
            + textOf(message, "reason"));
    } else if (kind == "error") {
        say("share-page-error " + textOf(message, "text"));
    }
}

void PhoneMediaBridge::toDesktop(const Json& message)
{
    if (!signaling_ || !phone_.connected())
        return;
    std::vector<Json> lines;
    try {
        lines = signaling_->encode(message);
    } catch (const QuenloError& error) {
        say("share-error " + error.code());
        return;
    }
    for (const Json& line : lines)
        phone_.sendJson(line);
    ++sent_[textOf(message, "type")];
}

void PhoneMediaBridge::toPage(const Json& message)
{
    const QString text = QString::fromStdString(message.dump());
    if (page_)
        page_->sendTextMessage(text);
    else
        pendingToPage_.push_back(text);
}

void PhoneMediaBridge::endShare(const std::string& why)
{
    if (!signaling_)
        return;
    signaling_->close();
    signaling_.reset();
    toPage(Json{{"kind", "end"}});
    say("share-state " + why);
    Q_EMIT changed();
}

std::int64_t PhoneMediaBridge::input(const std::string& command, Json payload)
{
    const std::int64_t sequence = ++sequence_;
    toPage(Json{{"kind", "input"}, {"sequence", sequence}, {"command", command}, {"payload", std::move(payload)}});
    return sequence;
}

std::int64_t PhoneMediaBridge::point(int x, int y)
{
    return input("point", Json{{"x", x}, {"y", y}});
}

std::int64_t PhoneMediaBridge::key(const std::string& name, bool down)
{
    return input("key", Json{{"key", name}, {"down", down}});
}

std::int64_t PhoneMediaBridge::button(const std::string& name, bool down)
{
    return input("button", Json{{"button", name}, {"down", down}});
}

std::int64_t PhoneMediaBridge::text(const std::string& value)
{
    return input("text", Json{{"text", value}});
}

std::int64_t PhoneMediaBridge::scroll(double ticks)
{
    return input("scroll", Json{{"ticks", ticks}});
}

void PhoneMediaBridge::releaseControl()
{
    toPage(Json{{"kind", "release"}});
}

int PhoneMediaBridge::receivedCount(const std::string& type) const
{
    const auto it = received_.find(type);
    return it == received_.end() ? 0 : it->second;
}

int PhoneMediaBridge::sentCount(const std::string& type) const
{
    const auto it = sent_.find(type);
    return it == sent_.end() ? 0 : it->second;
}

void PhoneMediaBridge::say(const std::string& line)
{
    events_.push_back(line);
    Q_EMIT eventLine(line);
}

} // namespace quenlo::phonesim
