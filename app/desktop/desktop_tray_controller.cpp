#include "desktop/desktop_tray_controller.h"

#include "core/errors.h"
#include "core/json.h"
#include "core/shared_result.h"
#include "core/text.h"

#include <QTimer>

#include <limits>

namespace quenlo::desktop {

namespace {

constexpr std::size_t kMaxRecordChars = 256;
constexpr int kMaxPhones = 4;
constexpr std::int32_t kEpochCycle = 2147483646;

constexpr const char* kNoticeLoad = "Tepsi ayarı açılamadı. Pencere açık tutuluyor; yeniden seçim yapabilirsiniz.";
constexpr const char* kNoticeSave = "Tepsi ayarı kaydedilemedi. Pencereyi açık tutup yeniden deneyin.";
// The host could not show the icon at all (no tray on this desktop): nothing failed to save.
constexpr const char* kNoticeNoTray = "Sistem tepsisi bulunamadı; tepsi simgesi gösterilemiyor. Pencere açık kalır.";
constexpr const char* kNoticeUnavailable =
    "Tepsi simgesi kullanılamıyor. Pencere yeniden açıldı; tepsi ayarını tekrar deneyin.";
constexpr const char* kNoticeAction = "Tepsi eylemi tamamlanamadı. Bilgisayar panelinden yeniden deneyin.";
constexpr const char* kNoticeExit = "Tepsi çıkışı tamamlanamadı. Pencereyi açıp yeniden deneyin.";

// The tray's own fixed pairs (not looked up in the text tables).
struct TrayTexts {
    const char* open;
    const char* exit;
    const char* pause;
    const char* resume;
    const char* pair;
    const char* middle;
    const char* paused;
    const char* active;
    const char* waiting;
};
constexpr TrayTexts kEnglish{"Open Quenlo", "Exit safely", "Pause connections", "Resume connections",
                             "Pair a new phone", " phones · ", "Paused", "Controls active", "Waiting"};
constexpr TrayTexts kTurkish{"Quenlo’yu aç", "Güvenli çıkış", "Bağlantıları duraklat", "Bağlantıları devam ettir",
                             "Yeni telefon eşleştir", " telefon · ", "Duraklatıldı", "Kontrol etkin", "Bekliyor"};

core::EncodableValue key(const char* name)
{
    return core::EncodableValue(name);
}

} // namespace

// ---- TrayPreferences ----

std::string TrayPreferences::encode() const
{
    Json record = Json::object();
    record["v"] = 1;
    record["enabled"] = enabled;
    record["closeToTray"] = closeToTray;
    return record.dump();
}

TrayPreferences TrayPreferences::decode(const std::optional<std::string>& text)
{
    if (!text)
        return disabled();
    const auto fail = [] { return FormatError("invalid_tray_preferences"); };
    if (utf16Length(*text) > kMaxRecordChars)
        throw fail();
    Json record;
    try {
        record = parseJsonStrict(*text);
    } catch (const std::exception&) {
        throw fail();
    }
    if (!record.is_object() || record.size() != 3 || !record.contains("v") || !record.contains("enabled")
        || !record.contains("closeToTray"))
        throw fail();
    const Json& v = record["v"];
    if (!v.is_number_integer() || v.get<std::int64_t>() != 1 || !record["enabled"].is_boolean()
        || !record["closeToTray"].is_boolean())
        throw fail();
    TrayPreferences preferences{record["enabled"].get<bool>(), record["closeToTray"].get<bool>()};
    if (preferences.closeToTray && !preferences.enabled)
        throw fail();
    return preferences;
}

// ---- MethodChannelTrayBackend ----

MethodChannelTrayBackend::MethodChannelTrayBackend(core::BinaryMessenger& messenger)
    : channel_(messenger, kTrayChannel)
{
}

MethodChannelTrayBackend::~MethodChannelTrayBackend()
{
    channel_.setMethodCallHandler({});
}

QCoro::Task<bool> MethodChannelTrayBackend::call(std::string method, core::EncodableValue arguments)
{
    SharedResult<core::MethodReply> reply;
    channel_.invokeMethod(method, std::move(arguments), [reply](const core::MethodReply& r) mutable { reply.resolve(r); });
    const core::MethodReply answer = co_await reply;
    switch (answer.kind) {
    case core::MethodReply::Kind::success:
        if (const bool* b = answer.value.as<bool>())
            co_return *b;
        co_return false;
    case core::MethodReply::Kind::error:
        throw StateError(answer.errorCode.empty() ? "tray_channel_error" : answer.errorCode);
    case core::MethodReply::Kind::notImplemented:
    case core::MethodReply::Kind::noHandler:
        break;
    }
    throw StateError("tray_channel_unavailable");
}

void MethodChannelTrayBackend::events(EventHandler handler)
{
    if (!handler) {
        channel_.setMethodCallHandler({});
        return;
    }
    channel_.setMethodCallHandler(
        [handler = std::move(handler)](const core::MethodCall& call, std::unique_ptr<core::MethodResult> result) {
            result->success();
            const std::string& m = call.method;
            if (m == "exitRequested" || m == "unavailable") {
                handler(m, std::nullopt);
                return;
            }
            if (m != "pauseRequested" && m != "resumeRequested" && m != "pairRequested")
                return;
            const auto* map = call.arguments.as<core::EncodableMap>();
            if (!map || map->size() != 1)
                return;
            const auto it = map->find(key("owner"));
            if (it == map->end())
                return;
            std::int64_t owner = 0;
            if (const auto* small = it->second.as<std::int32_t>())
                owner = *small;
            else if (const auto* large = it->second.as<std::int64_t>())
                owner = *large;
            else
                return;
            if (owner < 1 || owner > std::numeric_limits<std::int32_t>::max())
                return;
            handler(m, static_cast<std::int32_t>(owner));
        });
}

// ---- DesktopTrayController ----

DesktopTrayController::DesktopTrayController(MethodChannelTrayBackend& backend, SessionVault& vault,
                                             std::string storagePrefix, ExitRequest exitRequest, QObject* parent)
    : QObject(parent)
    , backend_(backend)
    , vault_(vault)
    , recordKey_(std::move(storagePrefix) + kTrayRecordSuffix)
    , exitRequest_(std::move(exitRequest))
{
    backend_.events([this](const std::string& method, std::optional<std::int32_t> owner) { backendEvent(method, owner); });
}

DesktopTrayController::~DesktopTrayController()
{
    if (!disposed_)
        backend_.events({});
    *alive_ = false;
}

void DesktopTrayController::notify()
{
    if (!disposed_)
        Q_EMIT changed();
}

template <typename Op>
auto DesktopTrayController::queue(Op op) -> decltype(op())
{
    auto step = [this, op = std::move(op)]() -> decltype(op()) {
        if (disposed_)
            throw StateError("tray_closed");
        return op();
    };
    return queue_.run("tray", std::move(step));
}

core::EncodableValue DesktopTrayController::configuration(const TrayPreferences& preferences) const
{
    const TrayTexts& t = english_ ? kEnglish : kTurkish;
    const char* state = paused_ ? t.paused : (active_ ? t.active : t.waiting);
    const std::string tooltip = std::string("Quenlo · ") + std::to_string(count_) + t.middle + state;
    core::EncodableMap map;
    map.emplace(key("enabled"), preferences.enabled);
    map.emplace(key("closeToTray"), preferences.closeToTray);
    map.emplace(key("openLabel"), t.open);
    map.emplace(key("exitLabel"), t.exit);
    map.emplace(key("pauseLabel"), paused_ ? t.resume : t.pause);
    map.emplace(key("pairLabel"), t.pair);
    map.emplace(key("canControl"), listening_ && static_cast<bool>(pauseAction_));
    map.emplace(key("canPair"), static_cast<bool>(pairingAction_));
    map.emplace(key("paused"), paused_);
    map.emplace(key("actionEpoch"), epoch_);
    map.emplace(key("tooltip"), tooltip);
    return core::EncodableValue(std::move(map));
}

QCoro::Task<bool> DesktopTrayController::configure(const TrayPreferences& preferences)
{
    auto sent = backend_.call("configure", configuration(preferences));
    co_return co_await std::move(sent);
}

void DesktopTrayController::disableOnHost()
{
    // Sent without waiting; nothing of the controller is used once the call is on its way.
    [](QCoro::Task<bool> sent) -> QCoro::Task<void> {
        try {
            co_await std::move(sent);
        } catch (...) {
        }
    }(backend_.call("configure", configuration(TrayPreferences::disabled())));
}

void DesktopTrayController::refresh()
{
    if (refreshPending_ || disposed_)
        return;
    refreshPending_ = true;
    auto step = queue([this]() -> QCoro::Task<void> {
        // One configuration for every change made before the step gets its turn: the step
        // starts on a later turn of the event loop even when the queue is idle.
        SharedResult<void> turn;
        QTimer::singleShot(0, this, [turn]() mutable { turn.resolve(); });
        co_await turn;
        refreshPending_ = false;
        if (!ready_ || !preferences_.enabled || exiting_)
            co_return;
        bool accepted = false;
        try {
            auto sent = configure(preferences_);
            accepted = co_await std::move(sent);
        } catch (...) {
        }
        if (!accepted)
            unavailable();
    });
    [](QCoro::Task<void> t) -> QCoro::Task<void> {
        try {
            co_await std::move(t);
        } catch (...) {
        }
    }(std::move(step));
}

QCoro::Task<void> DesktopTrayController::initialize(bool english)
{
    try {
        auto step = queue([this, english]() { return initializeStep(english); });
        co_await std::move(step);
    } catch (...) {
    }
}

QCoro::Task<void> DesktopTrayController::initializeStep(bool english)
{
    if (ready_)
        co_return;
    english_ = english;
    try {
        auto read = vault_.read(recordKey_);
        const std::optional<std::string> text = co_await std::move(read);
        const TrayPreferences stored = TrayPreferences::decode(text);
        if (disposed_) {
            Q_EMIT changed();
            co_return;
        }
        auto sent = configure(stored);
        if (!co_await std::move(sent))
            throw StateError("tray_unavailable");
        if (disposed_)
            disableOnHost();
        else
            preferences_ = stored;
    } catch (...) {
        preferences_ = TrayPreferences::disabled();
        disableOnHost();
        notice_ = kNoticeLoad;
    }
    ready_ = !disposed_;
    notify();
}

void DesktopTrayController::setEnglish(bool english)
{
    if (disposed_ || english_ == english)
        return;
    english_ = english;
    refresh();
}

void DesktopTrayController::updateStatus(bool active, bool paused, int count, bool listening)
{
    if (disposed_ || count < 0 || count > kMaxPhones)
        return;
    if (active == active_ && paused == paused_ && count == count_ && listening == listening_)
        return;
    active_ = active;
    paused_ = paused;
    count_ = count;
    listening_ = listening;
    refresh();
}

void DesktopTrayController::advanceEpoch()
{
    epoch_ = (epoch_ % kEpochCycle) + 1;
}

std::function<void()> DesktopTrayController::registerActions(PairingAction pairing, PauseAction pause)
{
    if (disposed_)
        return [] {};
    auto token = std::make_shared<int>(0);
    advanceEpoch();
    owner_ = token;
    pairingAction_ = std::move(pairing);
    pauseAction_ = std::move(pause);
    refresh();
    std::weak_ptr<int> mine = token;
    auto alive = alive_;
    return [this, mine, alive] {
        if (!*alive || disposed_)
            return;
        const auto current = mine.lock();
        if (!current || current != owner_)
            return;
        advanceEpoch();
        owner_.reset();
        pairingAction_ = nullptr;
        pauseAction_ = nullptr;
        refresh();
    };
}

QCoro::Task<bool> DesktopTrayController::setPreferences(TrayPreferences preferences)
{
    try {
        auto step = queue([this, preferences]() { return setPreferencesStep(preferences); });
        co_return co_await std::move(step);
    } catch (...) {
        co_return false;
    }
}

QCoro::Task<bool> DesktopTrayController::setPreferencesStep(TrayPreferences next)
{
    if (!ready_ || exiting_ || (next.closeToTray && !next.enabled))
        co_return false;
    const TrayPreferences previous = preferences_;
    saving_ = true;
    notify();
    const auto endDisposed = [this] {
        disableOnHost();
        saving_ = false;
        notify();
    };
    bool failed = false;
    bool iconRefused = false;
    try {
        auto sent = configure(next);
        if (!co_await std::move(sent)) {
            iconRefused = next.enabled;
            throw StateError("tray_unavailable");
        }
        if (disposed_) {
            endDisposed();
            co_return false;
        }
        auto write = vault_.write(recordKey_, next.encode());
        co_await std::move(write);
        if (disposed_) {
            endDisposed();
            co_return false;
        }
    } catch (...) {
        failed = true;
    }
    if (!failed) {
        preferences_ = next;
        notice_.reset();
        saving_ = false;
        notify();
        co_return true;
    }
    if (disposed_) {
        endDisposed();
        co_return false;
    }
    bool restored = false;
    try {
        auto sent = configure(previous);
        restored = co_await std::move(sent);
    } catch (...) {
    }
    preferences_ = restored ? previous : TrayPreferences::disabled();
    notice_ = iconRefused ? kNoticeNoTray : kNoticeSave;
    saving_ = false;
    notify();
    co_return false;
}

QCoro::Task<bool> DesktopTrayController::hide()
{
    try {
        auto step = queue([this]() { return hideStep(); });
        co_return co_await std::move(step);
    } catch (...) {
        co_return false;
    }
}

QCoro::Task<bool> DesktopTrayController::hideStep()
{
    if (!ready_ || saving_ || !preferences_.enabled || exiting_)
        co_return false;
    bool hidden = false;
    try {
        auto asked = backend_.call("hide");
        hidden = co_await std::move(asked);
    } catch (...) {
    }
    if (hidden)
        co_return true;
    try {
        auto shown = backend_.call("show");
        co_await std::move(shown);
    } catch (...) {
    }
    unavailable();
    co_return false;
}

void DesktopTrayController::unavailable()
{
    preferences_ = TrayPreferences::disabled();
    notice_ = kNoticeUnavailable;
    notify();
}

void DesktopTrayController::backendEvent(const std::string& method, std::optional<std::int32_t> owner)
{
    if (disposed_)
        return;
    if (method == "unavailable") {
        unavailable();
        return;
    }
    const bool counts = owner && ready_ && preferences_.enabled && *owner == epoch_;
    if ((method == "pauseRequested" || method == "resumeRequested") && counts && !exiting_ && listening_) {
        if (!pauseAction_)
            return;
        try {
            pauseAction_(method == "pauseRequested");
        } catch (...) {
            actionFailed();
        }
    } else if (method == "pairRequested" && counts && !exiting_) {
        pair();
    } else if (method == "exitRequested" && !exiting_) {
        exitSafely();
    }
}

QCoro::Task<void> DesktopTrayController::pair()
{
    if (disposed_ || pairing_ || !pairingAction_ || !owner_)
        co_return;
    pairing_ = true;
    const auto registration = owner_;
    const PairingAction action = pairingAction_;
    bool failed = false;
    try {
        auto running = action();
        co_await std::move(running);
    } catch (...) {
        failed = true;
    }
    if (failed && registration == owner_ && !disposed_) {
        auto reported = actionFailed();
        co_await std::move(reported);
    }
    pairing_ = false;
}

QCoro::Task<void> DesktopTrayController::actionFailed()
{
    if (disposed_)
        co_return;
    notice_ = kNoticeAction;
    try {
        auto shown = backend_.call("show");
        co_await std::move(shown);
    } catch (...) {
    }
    notify();
}

QCoro::Task<void> DesktopTrayController::exitSafely()
{
    if (exiting_ || disposed_)
        co_return;
    exiting_ = true;
    notify();
    bool failed = false;
    try {
        auto begin = backend_.call("beginExit");
        const bool begun = co_await std::move(begin);
        if (!begun || disposed_ || !exitRequest_)
            throw StateError("exit_unavailable");
        auto asked = exitRequest_();
        const bool exits = co_await std::move(asked);
        if (!exits) {
            auto cancelled = backend_.call("cancelExit");
            co_await std::move(cancelled);
        }
    } catch (...) {
        failed = true;
    }
    if (failed) {
        try {
            auto cancelled = backend_.call("cancelExit");
            co_await std::move(cancelled);
            auto shown = backend_.call("show");
            co_await std::move(shown);
        } catch (...) {
        }
        notice_ = kNoticeExit;
    }
    exiting_ = false;
    notify();
}

void DesktopTrayController::dispose()
{
    if (disposed_)
        return;
    disposed_ = true;
    owner_.reset();
    pairingAction_ = nullptr;
    pauseAction_ = nullptr;
    backend_.events({});
    disableOnHost();
}

} // namespace quenlo::desktop
