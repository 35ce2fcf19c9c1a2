#include "lan/identity/connection_diagnostics.h"

#include "core/json.h"

#include <QDateTime>

namespace quenlo::lan {

std::string_view connectionEventName(ConnectionEvent event)
{
    switch (event) {
    case ConnectionEvent::connecting:
        return "connecting";
    case ConnectionEvent::listening:
        return "listening";
    case ConnectionEvent::transportReached:
        return "transportReached";
    case ConnectionEvent::helloReceived:
        return "helloReceived";
    case ConnectionEvent::awaitingApproval:
        return "awaitingApproval";
    case ConnectionEvent::paired:
        return "paired";
    case ConnectionEvent::protocolMismatch:
        return "protocolMismatch";
    case ConnectionEvent::invalidInvite:
        return "invalidInvite";
    case ConnectionEvent::accountMismatch:
        return "accountMismatch";
    case ConnectionEvent::emailUnverified:
        return "emailUnverified";
    case ConnectionEvent::accountLookupFailed:
        return "accountLookupFailed";
    case ConnectionEvent::hostRejected:
        return "hostRejected";
    case ConnectionEvent::handshakeFailed:
        return "handshakeFailed";
    case ConnectionEvent::connectFailed:
        return "connectFailed";
    case ConnectionEvent::gamepadUnavailable:
        return "gamepadUnavailable";
    case ConnectionEvent::networkUnavailable:
        return "networkUnavailable";
    case ConnectionEvent::tlsFailed:
        return "tlsFailed";
    case ConnectionEvent::approvalTimedOut:
        return "approvalTimedOut";
    }
    return "";
}

std::string isoUtc(std::int64_t millis)
{
    return QDateTime::fromMSecsSinceEpoch(millis, Qt::UTC).toString(Qt::ISODateWithMs).toStdString();
}

ConnectionDiagnostics::ConnectionDiagnostics(const Clock& clock) : clock_(&clock) {}

void ConnectionDiagnostics::record(ConnectionEvent event)
{
    lastEvent_ = event;
    switch (event) {
    case ConnectionEvent::connecting:
    case ConnectionEvent::listening:
    case ConnectionEvent::helloReceived:
    case ConnectionEvent::paired:
        lastFailure_.reset();
        break;
    case ConnectionEvent::transportReached:
    case ConnectionEvent::awaitingApproval:
        break;
    case ConnectionEvent::protocolMismatch:
    case ConnectionEvent::invalidInvite:
    case ConnectionEvent::accountMismatch:
    case ConnectionEvent::emailUnverified:
    case ConnectionEvent::accountLookupFailed:
    case ConnectionEvent::hostRejected:
    case ConnectionEvent::handshakeFailed:
    case ConnectionEvent::connectFailed:
    case ConnectionEvent::gamepadUnavailable:
    case ConnectionEvent::networkUnavailable:
    case ConnectionEvent::tlsFailed:
    case ConnectionEvent::approvalTimedOut:
        lastFailure_ = event;
        break;
    }
    events_.push_back(Entry{isoUtc(clock_->wallMillis()), std::string(connectionEventName(event))});
    while (events_.size() > kMaxDiagnosticEvents)
        events_.pop_front();
}

std::optional<std::string> ConnectionDiagnostics::hint() const
{
    if (!lastEvent_)
        return std::nullopt;
    switch (*lastEvent_) {
    case ConnectionEvent::protocolMismatch:
        return "Telefon ve bilgisayarın bağlantı protokolleri uyumsuz. İki uygulamayı birlikte güncelleyin.";
    case ConnectionEvent::listening:
        return "Dinleyici açık; henüz bağlantı isteği alınmadı. Telefonda bağlanmayı denediğinizde durum burada "
               "değişir.";
    case ConnectionEvent::accountMismatch:
        return "Telefon hesabı bilgisayar hesabıyla eşleşmiyor. İkisinde de aynı hesapla giriş yapın. Farklı hesap "
               "yalnız açık gamepad misafiri modunda kabul edilir.";
    case ConnectionEvent::emailUnverified:
        return "Telefondaki hesabın e-posta doğrulaması tamamlanmamış.";
    case ConnectionEvent::invalidInvite:
        return "QR/eşleştirme kodu geçersiz, kullanılmış veya süresi dolmuş. Yeni QR oluşturup tekrar okutun.";
    case ConnectionEvent::accountLookupFailed:
        return "Telefonun hesabı doğrulanamadı. Bilgisayarın internetini ve telefondaki oturumu kontrol edin.";
    case ConnectionEvent::hostRejected:
        return "Bilgisayar bağlantıyı onaylamadı. Açık başka bir onay ekranı varsa kapatıp yeni QR ile deneyin.";
    case ConnectionEvent::handshakeFailed:
        return "Bağlantı isteği ulaştı ancak eşleştirme tamamlanamadı. Güncel QR ve iki uygulamanın sürümünü "
               "kontrol edin.";
    default:
        return std::nullopt;
    }
}

std::string ConnectionDiagnostics::exportText() const
{
    Json root = Json::object();
    root["v"] = 1;
    root["build"] = std::string(kApplicationBuild);
    Json list = Json::array();
    for (const auto& entry : events_) {
        Json item = Json::object();
        item["atUtc"] = entry.atUtc;
        item["code"] = entry.code;
        list.push_back(std::move(item));
    }
    root["events"] = std::move(list);
    return dumpJson(root);
}

} // namespace quenlo::lan
