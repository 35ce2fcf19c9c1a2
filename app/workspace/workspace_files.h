#pragma once
// The workspace's side of file transfer with its phones: preparing file control for each phone
// that negotiated it, the outgoing flow of the host panel's file button, the incoming flow started
// by a phone's offer (the question, the folder, the receive owner, the data path), the phone's
// answer to an outgoing offer, and the release of everything a phone's transfer holds. At most one
// flow runs per phone; a failed release keeps the phone busy until a later release succeeds.
//
// Everything runs on the UI thread. After every await a step checks that the workspace is still
// there, that the session host and the phone's prepared file control are the same objects as
// before, and that the stored owner is still the one it created; a stale step only cleans up.
#include "core/clock.h"
#include "files/bounded_file_source.h"
#include "files/file_chooser.h"
#include "files/file_data_owner.h"
#include "files/file_owners.h"
#include "files/file_transfer_target.h"
#include "files/file_worker.h"
#include "files/local_file_session.h"
#include "files/windows_file_target.h"
#include "lan/identity/host_identity_store.h"
#include "lan/session/lan_host.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <qcoro/qcorotask.h>

namespace quenlo::workspace {

// Texts of the file flows (Turkish keys of the text table).
namespace filetext {
inline constexpr const char* kSentToPhone = "Dosya telefona kaydedildi.";
inline constexpr const char* kTransferIncomplete = "Dosya aktarımı tamamlanamadı.";
inline constexpr const char* kSaved = "Dosya kaydedildi.";
inline constexpr const char* kReceiveFailed = "Dosya alınamadı. Bağlantıyı ve kayıt yerini kontrol edin.";
// The chosen folder already holds a file of the offered name: nothing is ever replaced, so the file
// was not saved.
inline constexpr const char* kNameTaken = "Bu klasörde aynı adlı bir dosya var. Dosya kaydedilmedi.";
inline constexpr const char* kIncomingTitle = "Dosya almak istiyor musunuz?";
inline constexpr const char* kBytes = "{value1} bayt";
inline constexpr const char* kReject = "Reddet";
inline constexpr const char* kChooseLocation = "Kayıt yeri seç";
inline constexpr const char* kSendToPhone = "Telefona dosya gönder";
// The folder dialog's confirm text: the same in both languages, never looked up.
inline constexpr const char* kSaveHere = "Bu klasöre kaydet";
} // namespace filetext

// How often an open incoming-file question looks whether its exchange is still the active one.
inline constexpr std::int64_t kIncomingQuestionWatchMicros = 250'000;
// A phone whose file control stopped while its line stays is prepared again after this long, and
// after twice as long each time it stops again without having become ready, at most the limit.
inline constexpr std::int64_t kFileControlRetryMicros = 1'000'000;
inline constexpr std::int64_t kFileControlRetryLimitMicros = 60'000'000;
// A file chosen while the phone's file control was being prepared again (it stopped while the
// dialog was open) waits this long for it to be ready, looking every poll, before the flow ends
// with the failure notice.
inline constexpr std::int64_t kFileControlRegainMicros = 10'000'000;
inline constexpr std::int64_t kFileControlRegainPollMicros = 100'000;

// The incoming-file question as the dialog shows it.
struct IncomingFileQuestion {
    std::string name;    // the offered name, shown as plain text
    std::uint64_t size = 0;
};

// The incoming-file dialog. The real one is a Material dialog of the workspace page; tests and the
// test host answer through fakes. Each offer is a question of its own: phones' flows are
// independent, so several questions may be open at once (the page shows them one after another),
// and taking one away never touches another.
class IncomingFileDialogPort {
public:
    using QuestionId = std::uint64_t;
    virtual ~IncomingFileDialogPort() = default;
    // Asks the question and answers the id `close` takes. `answer` is called at most once: true
    // ("Kayıt yeri seç"), false ("Reddet") or nothing (dismissed by a click outside or Escape).
    virtual QuestionId show(const IncomingFileQuestion& question, std::function<void(std::optional<bool>)> answer) = 0;
    // Takes that question away (shown or still waiting); no answer follows. Other questions stay.
    virtual void close(QuestionId question) = 0;
};

// True only when the user chose to receive within the offer's decision window and the exchange is
// still the channel's active one. The question closes as a refusal when the window ends (the
// phone then gets "file_cancel") or the exchange stops being the active one.
// Resolving `withdrawn` closes it as a refusal at once (the phone cancelled); the function resolves
// it itself before it returns.
QCoro::Task<bool> showIncomingFileDialog(std::function<bool()> mounted,
                                         std::shared_ptr<files::FileControlChannel> channel,
                                         std::shared_ptr<files::FileOfferExchange> exchange,
                                         std::shared_ptr<IncomingFileDialogPort> dialog, Clock& clock,
                                         SharedResult<void> withdrawn = {});

// One file the user picked to send.
struct PickedFile {
    std::string name;
    std::uint64_t size = 0;
    std::shared_ptr<files::FileTransferSource> source;
};

struct WorkspaceFileServices {
    std::function<lan::LanHost*()> host;
    std::function<bool()> disposed;
    std::function<bool()> mounted;
    std::function<void()> redraw;
    // A 4-second notice (Turkish key).
    std::function<void(const std::string&)> notice;
    std::function<std::optional<lan::HostIdentityStore>()> identities;
    std::shared_ptr<IncomingFileDialogPort> dialog;
    // The native file and folder dialogs (the program's dialog port).
    std::shared_ptr<files::FileChooser> chooser;
    // The file to send; nothing when the user cancels. May raise files::FileSourceCleanupPending.
    // WindowsSelectedFile::pick over the chooser when empty.
    std::function<QCoro::Task<std::optional<PickedFile>>()> pickFile;
    // The safe receive target for the offered name in a folder the user picks ("Bu klasöre
    // kaydet"); nothing when the user cancels. May raise files::FileTargetCleanupPending or
    // files::DirectoryLeaseCleanupPending. WindowsFileTarget::choose over the chooser when empty.
    std::function<QCoro::Task<std::shared_ptr<files::FileTransferTarget>>(std::string name)> chooseTarget;
    // The per-transfer worker (the Wi-Fi worker when empty).
    std::function<std::shared_ptr<files::WindowsFileWorker>(std::shared_ptr<files::LocalFileBinding>)> makeWorker;
    // The route probe of one preparation (the host program's route export when empty).
    std::function<std::shared_ptr<files::LocalWifiRouteProbe>()> makeProbe;
    Clock* clock = nullptr;
    // Observers of how each transfer ended (the test host prints them); users see the notices.
    std::function<void(files::FileSendOutcome)> sent;
    std::function<void(bool saved)> received;
    // Observer of a phone's file control stopping (the route went, the pair ended, it was closed).
    std::function<void(const std::string& session, files::LocalFileStopReason reason)> stopped;
};

class WorkspaceFileFlows : public std::enable_shared_from_this<WorkspaceFileFlows> {
public:
    explicit WorkspaceFileFlows(WorkspaceFileServices services);

    // Prepares file control for every phone with a new file scope (run at every change, unawaited).
    void prepare();
    // The host panel's file button: the outgoing flow when the phone is idle, else a release.
    void fileButton(const std::string& session);

    QCoro::Task<void> selectHostFile(lan::LanHost* host, std::string session);
    QCoro::Task<void> receiveHostFile(lan::LanHost* host, std::string session,
                                      std::shared_ptr<files::FileOfferExchange> exchange);
    QCoro::Task<void> hostFileDecision(lan::LanHost* host, std::string session,
                                       std::shared_ptr<files::FileOfferExchange> exchange, bool accepted);
    // True when everything of that phone's transfer was released.
    QCoro::Task<bool> closeHostFile(std::string session,
                                    std::shared_ptr<files::FileReceiveOwner> expectedReceiver = nullptr,
                                    std::shared_ptr<files::FileSendOwner> expectedSender = nullptr);

    bool busy(const std::string& session) const { return sessions_.count(session) != 0; }
    // The phone's prepared file control is ready: its file button may start a send.
    bool ready(const std::string& session) const;
    bool flowing(const std::string& session) const { return flows_.count(session) != 0; }
    bool holds(const std::string& session) const;

private:
    QCoro::Task<void> runPrepare();
    files::FileChannelCallbacks callbacks(const std::string& session);
    std::shared_ptr<files::PreparedFileControl> prepared(lan::LanHost* host, const std::string& session) const;
    bool stale(lan::LanHost* host, const std::shared_ptr<files::PreparedFileControl>& control,
               const std::string& session) const;
    bool live() const;
    void redraw();
    void notice(const std::string& key);
    std::shared_ptr<files::WindowsFileWorker> makeWorker(std::shared_ptr<files::LocalFileBinding> binding);
    QCoro::Task<void> finalStep(std::string session);
    void withdrawQuestion(const std::string& session);
    // The phone's ready file control on the same session host: the current one, or, while it is
    // being prepared again, that one once ready (waited for, see kFileControlRegainMicros); nothing
    // when the phone or the session host went, or it did not come back in time.
    QCoro::Task<std::shared_ptr<files::PreparedFileControl>> regainControl(lan::LanHost* host, std::string session);
    // A notice the user's own action asked for (a chosen file, a chosen folder): shown whenever the
    // workspace is there, whatever became of the phone's file control meanwhile.
    void actionNotice(const std::string& key);
    // The phone's file control stopped: prepare it again later (see kFileControlRetryMicros).
    void retryLater(const std::string& session, const std::shared_ptr<files::FileControlScope>& scope);

    WorkspaceFileServices services_;
    Clock& clock_;
    std::map<std::string, std::shared_ptr<files::FileControlScope>> scopes_;
    // Per phone whose file control stopped: the wait before the next preparation and its timer.
    std::map<std::string, std::int64_t> retryDelays_;
    std::map<std::string, TimerHandle> retries_;
    std::set<std::string> sessions_;
    std::set<std::string> flows_;
    std::map<std::string, std::shared_ptr<files::FileReceiveOwner>> receivers_;
    std::map<std::string, std::shared_ptr<files::WindowsFileDataOwner>> dataOwners_;
    std::map<std::string, std::shared_ptr<files::WindowsDirectoryLease>> leases_;
    // The incoming-file question open for a phone: resolved when the phone withdraws.
    std::map<std::string, SharedResult<void>> questions_;
    std::map<std::string, std::shared_ptr<files::FileSendOwner>> senders_;
    std::map<std::string, std::shared_ptr<files::FileTransferSource>> sources_;
    // Phones whose busy file button was pressed (the user's cancel) since their send flow started.
    std::set<std::string> cancels_;
    bool preparing_ = false;
};

} // namespace quenlo::workspace
