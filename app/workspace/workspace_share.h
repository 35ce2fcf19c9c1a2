#pragma once
// The workspace's side of screen sharing: who may be offered a share, the screen picker, the start
// of a share, its stop and the message it leaves behind, the grant of mouse and keyboard control,
// and the callbacks each share is handed. There is at most one share and at most one screen
// preparation at a time.
//
// The flows reach the media side through two small interfaces (a screen preparation and a running
// share) made by a factory the workspace is given, so they run against fakes in tests and against
// the real capture client and share in the program. Consent to capture and to control comes only
// from the desktop user's own actions in these flows: a ShareConsent cannot be made anywhere else,
// and nothing a phone sends reaches the calls that take one.
//
// Everything runs on the UI thread; every check that matters (still mounted, not disposed, the same
// session host, the same share) is repeated after each await.
#include "core/clock.h"
#include "core/json.h"
#include "core/shared_result.h"
#include "remote/remote_peer_error.h"
#include "remote/screen_capture_controller.h"
#include "remote/video_policy.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

namespace quenlo {
class SessionGuard;
}
namespace quenlo::lan {
class LanHost;
}

namespace quenlo::workspace {

// Texts of the screen-share flows, the picker and the control card (Turkish keys of the text
// table). "Durdur" is shown as written in both languages.
namespace sharetext {
inline constexpr const char* kStartRefused =
    "Görüntü paylaşımı başlatılamadı. Aynı yerel ağda olduğunuzu ve telefonda uzak masaüstü ekranının açık "
    "olduğunu kontrol edin.";
inline constexpr const char* kOpenFailed = "Görüntü paylaşımı açılamadı. Yeniden deneyin.";
inline constexpr const char* kShareFailed =
    "Ekran paylaşımı başlatılamadı ({code}). Ekranı yeniden seçin; devam ederse bu hata kodunu bildirin.";
inline constexpr const char* kReleaseFailed = "Görüntü kaynakları kapatılamadı. Durdur düğmesiyle yeniden deneyin.";
inline constexpr const char* kGrantFailed =
    "Kontrol izni verilemedi. Güncel görüntüyü ve etkin kontrol oturumlarını kontrol edin.";
inline constexpr const char* kPreparationLeft = "Ekran hazırlığı kapatılamadı.";
inline constexpr const char* kRetry = "Tekrar dene";
// The picker.
inline constexpr const char* kPickerTitle = "Paylaşılacak ekranı seçin";
inline constexpr const char* kPickerExplain =
    "Seçtiğiniz ekran telefonda görünecek. Bu adım fare veya klavye kontrol izni vermez.";
inline constexpr const char* kNoScreens = "Paylaşılabilecek ekran bulunamadı.";
inline constexpr const char* kQualityLabel = "Görüntü kalitesi";
inline constexpr const char* kShare = "Paylaş";
inline constexpr const char* kCancel = "Vazgeç";
// The share card and the phone card's button.
inline constexpr const char* kShareClosing = "Ekran paylaşımı kapatılıyor…";
inline constexpr const char* kShareOn = "Ekran paylaşımı açık";
inline constexpr const char* kSharePreparing = "Görüntü hazırlanıyor…";
inline constexpr const char* kShareSubtitle = "Seçtiğiniz ekran telefona gönderiliyor.";
inline constexpr const char* kStop = "Durdur";
inline constexpr const char* kShareButton = "Ekranı bu telefonla paylaş";
// The control card.
inline constexpr const char* kControlTitle = "Fare ve klavye kontrolü";
inline constexpr const char* kControlClosing = "Kontrol kapatılıyor…";
inline constexpr const char* kControlOn = "Telefon kontrolü açık";
inline constexpr const char* kControlAvailable = "Görüntüleme izninden ayrı olarak kontrol izni verebilirsiniz.";
inline constexpr const char* kControlUnavailable =
    "Kontrol için güncel görüntü ve boş bir masaüstü kontrolü gerekiyor.";
inline constexpr const char* kStopControl = "Kontrolü durdur";
inline constexpr const char* kAllowControl = "Kontrol izni ver";
inline constexpr const char* kConfirmTitle = "Telefon kontrolüne izin verilsin mi?";
inline constexpr const char* kConfirmText = "Görüntüyü izleyen telefon, seçili ekranda fare ve klavyeyi "
                                            "kullanabilecek. Kontrolü buradan durdurabilirsiniz.";
inline constexpr const char* kConfirmAllow = "Kontrole izin ver";
// Why control that the phone had ended (shown under the status line until control is granted
// again). The desktop user's own stop and the end of the share need no word here.
inline constexpr const char* kControlEndedView = "Kontrol durdu: telefondaki görüntü artık güncel değil.";
inline constexpr const char* kControlEndedInput = "Kontrol durdu: telefonun kontrol bağlantısı kesildi.";
inline constexpr const char* kControlEndedScreen = "Kontrol durdu: paylaşılan ekran değişti.";
inline constexpr const char* kControlEndedTime = "Kontrol durdu: izin süresi doldu.";
inline constexpr const char* kControlEndedRefused = "Kontrol durdu: telefondan gelen giriş uygulanamadı.";
inline constexpr const char* kControlEndedPhone = "Kontrol durdu: telefon kontrolü bıraktı.";
} // namespace sharetext

// The text key for why control ended (a share's reason name), or none for the desktop user's
// own stop, the end of the share and names it does not know.
const char* controlEndedText(const std::string& reason);

// How long the picker waits for the host program to prepare the screens.
inline constexpr std::int64_t kScreenListLimitMicros = 8 * kMicrosPerSecond;

// The picker's label and hint of a quality preset (Turkish keys), in the presets' order.
const char* videoQualityLabel(remote::VideoQuality quality);
const char* videoQualityHint(remote::VideoQuality quality);
inline constexpr remote::VideoQuality kPickerQualities[] = {remote::VideoQuality::economy,
                                                            remote::VideoQuality::balanced,
                                                            remote::VideoQuality::detail};

// A prepared scope could not be dropped.
using remote::ScreenPreparationCleanupException;

struct ShareConsentIssuer;

// The desktop user's own act behind a capture or a grant. Only the share flows make one, each at
// the user action it stands for; media callers take it as proof and never make their own.
class ShareConsent {
public:
    enum class Act {
        openedPicker,   // the share button of a phone card
        choseScreen,    // a screen chosen in the picker
        allowedControl, // "Kontrole izin ver" in the control card's question
    };
    Act act() const { return act_; }

private:
    explicit ShareConsent(Act act) : act_(act) {}
    // Defined only next to the flows and the picker.
    friend struct ShareConsentIssuer;
    Act act_;
};

// One capturable screen as the host program lists it.
struct ScreenSource {
    std::string id;   // 32 hexadecimal characters
    std::string name; // display name (the host program's text, shown as plain text)
};

// What the flows need of the owner of a prepared capture scope.
class ScreenPreparation {
public:
    virtual ~ScreenPreparation() = default;
    // Prepares the scope on the host program (first call) and lists its screens.
    virtual QCoro::Task<std::vector<ScreenSource>> screens(const ShareConsent& openedPicker) = 0;
    // True once the prepared scope is gone (at once when already discarded or transferred); a
    // failed discard may be retried.
    virtual QCoro::Task<bool> discard() = 0;
    // Hands the scope to a share: false when a discard was asked for or done, or already handed.
    virtual bool transfer() = 0;
    virtual bool discardRequested() const = 0;
    virtual bool discarded() const = 0;
    virtual bool transferred() const = 0;
    // Asked to discard, discarded or transferred: the scope is no longer the picker's to use.
    bool spent() const { return discardRequested() || discarded() || transferred(); }
};

// Why a share failed, as its stop message needs it.
struct ShareFailure {
    std::string kind;                              // "capture", "media", "cleanup"
    std::optional<remote::RemotePeerError> peer;   // the peer's failure, when a peer exists and has one
    std::optional<std::string> captureCode;        // the host program's capture code (capture_…)
    std::optional<std::string> captureError;       // the capture controller's error name
};

// The {code} value of a failed share: "RD-HOST-" + kind in upper case, then ":" + the capture code,
// else ":" + the capture error's name, else nothing.
std::string shareFailureCode(const ShareFailure& failure);

// What the flows, the share card and the control card need of one running share.
class ScreenShareControl {
public:
    virtual ~ScreenShareControl() = default;
    // Starts once; true while the stream is being offered, false when it failed (the share then
    // closes itself) or was started or closing already.
    virtual QCoro::Task<bool> start(const ShareConsent& choseScreen) = 0;
    // Idempotent; true when every resource of the share was released. Calls the stop callback.
    virtual QCoro::Task<bool> close() = 0;
    // One media message of the share's phone.
    virtual void receive(const Json& message) = 0;
    // The phone's signalling for the share ended (the line closed, the phone stopped it or input was
    // paused). Told synchronously, before the session host takes back what that phone held, so
    // the share writes nothing more to the phone and takes what that ending does to it as a stop.
    virtual void signalsEnded() {}
    virtual const std::string& session() const = 0;
    virtual bool closing() const = 0;
    // The stream reaches the phone (state sending).
    virtual bool sending() const = 0;
    virtual std::optional<ShareFailure> failure() const = 0;
    // The phone confirmed a decoded frame within the last second (false while closing).
    virtual bool viewerCurrent() const = 0;
    // The captured screen's geometry is known.
    virtual bool hasGeometry() const = 0;
    // The share itself could grant now (no release, grant or clean-up of its own in flight).
    virtual bool grantable() const { return true; }
    // Remote input is active (a remaining input lifetime exists).
    virtual bool controlActive() const = 0;
    virtual bool controlCleanupPending() const = 0;
    // Why the last control the phone had ended ("viewLapsed", "inputLost", ...); none while it
    // holds, before any, and after a new grant reached the phone.
    virtual std::optional<std::string> controlEndReason() const { return std::nullopt; }
    // The control token, or nothing when refused.
    virtual QCoro::Task<std::optional<std::string>> grantOwnedControl(SessionGuard& guard,
                                                                      const ShareConsent& allowedControl) = 0;
    // True when the gateway and the lease are released or absent.
    virtual QCoro::Task<bool> revokeControl() = 0;
};

// The callbacks handed to each share.
struct ScreenShareCallbacks {
    std::function<void()> changed;
    std::function<void(const std::string& epoch)> stop;
    std::function<bool(const Json& message)> send;
};

// Makes the media objects. Without a factory no share is ever offered.
struct ScreenShareFactory {
    // A preparation over a fresh capture client with its own scope.
    std::function<std::shared_ptr<ScreenPreparation>()> preparation;
    // A share over the selection's preparation. May throw (a refused scope).
    std::function<std::shared_ptr<ScreenShareControl>(std::shared_ptr<ScreenPreparation> preparation,
                                                      std::string epoch, ScreenShareCallbacks callbacks,
                                                      remote::VideoQuality quality, std::string session,
                                                      std::string sourceId)>
        share;
    explicit operator bool() const { return preparation && share; }
};

// The picker's result.
struct ScreenShareSelection {
    ScreenSource source;
    remote::VideoQuality quality = remote::VideoQuality::balanced;
    std::shared_ptr<ScreenPreparation> preparation;
    ShareConsent consent; // choseScreen
};

// What the picker dialog shows.
struct ScreenPickerView {
    std::string phoneName;
    std::vector<ScreenSource> screens;
    remote::VideoQuality quality = remote::VideoQuality::balanced;
};

// The picker's answer: the index of the chosen screen and the quality shown at that moment.
struct ScreenPick {
    std::size_t index = 0;
    remote::VideoQuality quality = remote::VideoQuality::balanced;
};

// The picker dialog. The real one is a Material dialog of the workspace page; tests answer through
// fakes.
class ScreenPickerPort {
public:
    virtual ~ScreenPickerPort() = default;
    // Shows the picker. `answer` is called at most once: a screen, or nothing ("Vazgeç", Escape, a
    // click outside). May throw when the dialog cannot be shown.
    virtual void show(const ScreenPickerView& view, std::function<void(std::optional<ScreenPick>)> answer) = 0;
    // The picker is the top-most thing on screen (nothing was opened over it).
    virtual bool topmost() const = 0;
    // Takes the picker away; no answer follows.
    virtual void close() = 0;
};

// Lists the screens (8 s at most; a failure or time-out lists none), shows the picker and gives the
// selection, or nothing. A prepared scope that has to be dropped and cannot be raises
// ScreenPreparationCleanupException. Resolving `withdrawn` takes the picker away as a cancel (the
// workspace is going away).
QCoro::Task<std::optional<ScreenShareSelection>> pickSharedScreen(std::function<bool()> mounted,
                                                                  std::string phoneName,
                                                                  std::shared_ptr<ScreenPreparation> preparation,
                                                                  std::shared_ptr<ScreenPickerPort> picker,
                                                                  Clock& clock, SharedResult<void> withdrawn = {});

struct WorkspaceShareServices {
    std::function<lan::LanHost*()> host;
    std::function<bool()> disposed;
    std::function<bool()> mounted;
    std::function<void()> redraw;
    std::function<bool()> exiting;
    std::function<bool()> busy;
    std::function<bool()> pageOpen;
    // The computer's own account (a guest of another account never gets a share).
    std::function<std::string()> accountUid;
    ScreenShareFactory factory;
    std::shared_ptr<ScreenPickerPort> picker;
    Clock* clock = nullptr;
    // A fresh 48-hex share epoch (randomId when empty; tests give fixed ones).
    std::function<std::string()> epochs;
};

class WorkspaceShareFlows : public std::enable_shared_from_this<WorkspaceShareFlows> {
public:
    explicit WorkspaceShareFlows(WorkspaceShareServices services);

    // A share may be offered to that phone now.
    bool canShareVideo(lan::LanHost* host, const std::string& session) const;
    // The phone card's share button: the whole start flow; never throws.
    QCoro::Task<void> shareScreen(lan::LanHost* host, std::string session, std::string phoneName);
    // True when no preparation is left.
    QCoro::Task<bool> stopScreenPreparation();
    // `reportFailure` false: the share was ended on purpose (the user paused phone input, which ends
    // the phone's signalling), so what that ending did to it is not shown as a failure.
    QCoro::Task<void> stopHostVideo(std::shared_ptr<ScreenShareControl> share, bool reportFailure = true);
    // Control may be granted to the share now: the card's button and the grant read this one test.
    bool canGrant(const ScreenShareControl& share) const;
    QCoro::Task<void> grantHostVideoControl(std::shared_ptr<ScreenShareControl> share);
    // The card's "Kontrolü durdur": revokes control, then redraws.
    QCoro::Task<void> revokeControl(std::shared_ptr<ScreenShareControl> share);
    // Before the workspace leaves its account or mode: preparation, share and the session host.
    // Fails with lan::HostInputCleanupPending when a preparation or a share is left (or with the
    // session host's own stop failure).
    QCoro::Task<void> stopControlForTransition(lan::LanHost* host);
    // The workspace is disposed: discards the preparation and stops the share, neither awaited.
    void dispose();

    // The session host's callbacks.
    void deliverSignal(const std::string& session, const Json& message);
    void signalsEnded(const std::string& session);

    const std::shared_ptr<ScreenShareControl>& hostShare() const { return hostShare_; }
    const std::shared_ptr<ScreenPreparation>& screenPreparation() const { return preparation_; }
    bool preparingShare() const { return preparingShare_; }
    bool grantingControl() const { return grantingControl_; }
    const std::optional<std::string>& videoMessage() const { return videoMessage_; }
    const std::map<std::string, std::string>& videoMessageValues() const { return videoMessageValues_; }
    bool available() const { return static_cast<bool>(services_.factory); }
    // Picker runs still open (each holds a wait that ends with it).
    std::size_t openPickers() const { return pickerRuns_.size(); }

    // The change callback of a share: a redraw while mounted and not disposed.
    void videoChanged();

private:
    bool live() const;
    bool mounted() const;
    bool exiting() const;
    lan::LanHost* currentHost() const;
    ScreenShareCallbacks callbacks(lan::LanHost* host, std::string session, std::string epoch,
                                   std::shared_ptr<std::weak_ptr<ScreenShareControl>> slot);
    QCoro::Task<void> runShare(lan::LanHost* host, std::string session, std::string phoneName,
                               std::shared_ptr<ScreenPreparation> owner);

    WorkspaceShareServices services_;
    Clock& clock_;
    std::shared_ptr<ScreenShareControl> hostShare_;
    std::shared_ptr<ScreenPreparation> preparation_;
    bool preparingShare_ = false;
    bool grantingControl_ = false;
    std::optional<std::string> videoMessage_;
    std::map<std::string, std::string> videoMessageValues_;
    // One per open picker, resolved when the workspace goes away (the picker then closes as a
    // cancel) or when that picker's run ended, so nothing waiting on it outlives the run.
    std::vector<SharedResult<void>> pickerRuns_;
    bool pickersWithdrawn_ = false;
};

} // namespace quenlo::workspace
