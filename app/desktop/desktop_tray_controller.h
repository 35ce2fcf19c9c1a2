#pragma once
// The application's side of the tray: keeps the user's tray preferences, sends the host one
// complete configuration whenever something it shows depends on changes (language, phone status,
// registered actions), runs the channel calls one after another, answers the host's menu events
// (pause or resume phone input, pair a phone, exit safely) and keeps one notice for the settings
// screen. The host side draws the icon and menu (host/tray_controller.h).
#include "core/method_channel.h"
#include "core/serial_queue.h"
#include "core/storage/session_vault.h"

#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

namespace quenlo::desktop {

inline constexpr const char* kTrayChannel = "quenlo/desktop_tray";
inline constexpr const char* kTrayRecordSuffix = ".desktopTray";

struct TrayPreferences {
    bool enabled = false;
    bool closeToTray = false;

    static TrayPreferences disabled() { return {}; }
    // {"v":1,"enabled":…,"closeToTray":…}
    std::string encode() const;
    // Nothing gives the disabled preferences; anything but the exact record fails with
    // FormatError "invalid_tray_preferences".
    static TrayPreferences decode(const std::optional<std::string>& text);

    friend bool operator==(const TrayPreferences&, const TrayPreferences&) = default;
};

// The application's end of the channel "quenlo/desktop_tray".
class MethodChannelTrayBackend {
public:
    // Method name and the owner epoch (events with an owner only).
    using EventHandler = std::function<void(const std::string& method, std::optional<std::int32_t> owner)>;

    explicit MethodChannelTrayBackend(core::BinaryMessenger& messenger);
    virtual ~MethodChannelTrayBackend();

    // A reply that is no boolean counts as false; a channel error fails the call.
    virtual QCoro::Task<bool> call(std::string method, core::EncodableValue arguments = {});
    // Installs the handler of the host's events, or removes it when given nothing. Only the five
    // events in their exact shapes reach the handler; every call is answered with nothing.
    virtual void events(EventHandler handler);

private:
    core::MethodChannel channel_;
};

class DesktopTrayController : public QObject {
    Q_OBJECT
public:
    // Asks the application to exit (cancelable): true when it exits, false when cancelled.
    using ExitRequest = std::function<QCoro::Task<bool>()>;
    using PairingAction = std::function<QCoro::Task<void>()>;
    // true pauses, false resumes; throws on failure.
    using PauseAction = std::function<void(bool pause)>;

    DesktopTrayController(MethodChannelTrayBackend& backend, SessionVault& vault, std::string storagePrefix,
                          ExitRequest exitRequest, QObject* parent = nullptr);
    ~DesktopTrayController() override;

    QCoro::Task<void> initialize(bool english);
    void setEnglish(bool english);
    void updateStatus(bool active, bool paused, int count, bool listening = false);
    // The returned remover ends this registration (and only this one).
    std::function<void()> registerActions(PairingAction pairing, PauseAction pause);
    QCoro::Task<bool> setPreferences(TrayPreferences preferences);
    QCoro::Task<bool> hide();
    void dispose();

    const TrayPreferences& preferences() const { return preferences_; }
    bool ready() const { return ready_; }
    bool saving() const { return saving_; }
    bool exiting() const { return exiting_; }
    bool english() const { return english_; }
    std::int32_t actionEpoch() const { return epoch_; }
    const std::optional<std::string>& notice() const { return notice_; }
    const std::string& recordKey() const { return recordKey_; }

    // The configuration map sent with "configure" for the given preferences.
    core::EncodableValue configuration(const TrayPreferences& preferences) const;

Q_SIGNALS:
    void changed();

private:
    template <typename Op>
    auto queue(Op op) -> decltype(op());

    void notify();
    void refresh();
    QCoro::Task<void> initializeStep(bool english);
    QCoro::Task<bool> setPreferencesStep(TrayPreferences preferences);
    QCoro::Task<bool> hideStep();
    QCoro::Task<bool> configure(const TrayPreferences& preferences);
    void disableOnHost();
    void unavailable();
    void backendEvent(const std::string& method, std::optional<std::int32_t> owner);
    QCoro::Task<void> pair();
    QCoro::Task<void> actionFailed();
    QCoro::Task<void> exitSafely();
    void advanceEpoch();

    MethodChannelTrayBackend& backend_;
    SessionVault& vault_;
    std::string recordKey_;
    ExitRequest exitRequest_;

    TrayPreferences preferences_;
    bool ready_ = false;
    bool saving_ = false;
    bool disposed_ = false;
    bool english_ = false;
    bool refreshPending_ = false;
    bool exiting_ = false;
    int count_ = 0;
    bool active_ = false;
    bool paused_ = false;
    bool listening_ = false;
    bool pairing_ = false;
    std::shared_ptr<int> owner_; // the registration's identity
    PairingAction pairingAction_;
    PauseAction pauseAction_;
    std::int32_t epoch_ = 0;
    std::optional<std::string> notice_;
    SerialQueue queue_;
    // Lets steps that outlive a disposed controller see that it is gone.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace quenlo::desktop
