// quenlo-test-host: the session host on its own, for trying the main road by hand and from
// scripts. It signs the owner in to the configured account service, keeps the host identity and
// trust store in a folder of its own, starts the phone listener with the real input sink on the
// current X display (or a printing sink with --record), answers approvals from standard input (or
// by itself with --auto-approve), and prints the pairing QR text, the bound ports and every
// connection event, one line each. A development tool, not the product's user interface.
//
// Output lines: "qr TEXT", "connect --host … --port … --fingerprint … --code …", "listening PORT",
// "discovery PORT", "event CODE", "approve? NAME <EMAIL> PHRASE [guest] [remember]",
// "phone NAME active|idle MODE", "input COMMAND PAYLOAD" (--record), "remembered PIN",
// "trusted PIN MODES EXPIRES usable|revoked|expired", "revoked PIN", "stopped CODE", and for files
// over Wi-Fi "file-ready NAME" (the phone's file control is prepared), "file-offer NAME SIZE" (a
// phone offers a file: accepted into --receive-files DIR through the workspace's flows, else
// refused), "file-saved" / "file-not-saved", "file-sent OUTCOME", "file-stopped NAME REASON" (the
// phone's file control stopped: routeLost, pairLost, cancelled) and "file-released" (after a
// transfer or a stop, once nothing of any phone's transfer is held any more).
// Standard input: "y" (allow), "r" (allow and remember), "n" (refuse), "invite", "pause",
// "resume", "phones", "trusted" (the remembered phones), "revoke PIN" (a remembered phone: its
// grant is revoked and its lines closed; a unique start of the pin is enough), "quit".
//
// Screen sharing runs through the workspace's own share flows over the host program's capture
// service on the current X display: "share SESSION [SCREEN [QUALITY]]", "grant SESSION",
// "revoke SESSION" (control only; a session id wins over a remembered phone's pin), "stop SESSION",
// and "* share-…" lines (see test_host_share.h).
#include "auth/firebase_auth_api.h"
#include "core/app_config.h"
#include "core/settings/control_settings_vault.h"
#include "core/storage/encrypted_store.h"
#include "core/protocol/frame.h"
#include "core/storage/session_vault.h"
#include "core/method_channel.h"
#include "files/file_chooser.h"
#include "files/local_file_sender.h"
#include "core/shared_result.h"
#include "input/windows_input_sink.h"
#include "lan/identity/account_lookup.h"
#include "lan/identity/connection_diagnostics.h"
#include "lan/identity/host_identity_store.h"
#include "lan/session/lan_host.h"
#include "lan/identity/pairing_invite.h"
#include "lan/identity/trusted_device_store.h"
#include "quenlo/platform/sealed_file_store.h"
#include "remote_capture/capture_service.h"
#include "test_host_share.h"
#include "workspace/local_file_sessions.h"
#include "workspace/workspace_files.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QHostInfo>
#include <QNetworkInterface>
#include <QTimer>

#include <cctype>
#include <deque>
#include <functional>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <thread>

using namespace quenlo;

namespace {

constexpr const char* kStoreFile = "secure-store.bin";

void out(const std::string& line)
{
    std::cout << line << std::endl;
}

std::optional<std::string> readFirstLine(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return file.readLine().trimmed().toStdString();
}

// A private IPv4 address of this computer that phones on the network can reach, if any.
std::optional<std::string> lanAddress()
{
    for (const QHostAddress& address : QNetworkInterface::allAddresses()) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol && !address.isLoopback() && lan::isLanAddress(address))
            return address.toString().toStdString();
    }
    return std::nullopt;
}

// Prints the frames it is given instead of injecting them.
class PrintingSink final : public InputSink {
public:
    void apply(const Frame& frame) override
    {
        frame.validatePayload();
        out("input " + std::string(commandName(frame.command())) + " " + dumpJson(frame.payload()));
    }
    void release(const ControlSession&) override { out("input release"); }
    void releaseAll() override { out("input releaseAll"); }
};

// The pin as stored (lower-case hexadecimal, no separators), from what a person types.
std::string normalizedPinPrefix(const std::string& typed)
{
    std::string pin;
    for (char c : typed) {
        if (c == ':' || c == ' ')
            continue;
        pin += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return pin;
}

struct Settings {
    std::string email;
    std::string password;
    QString folder;
    bool record = false;
    bool autoApprove = false;
    bool autoRemember = false;
    std::uint16_t port = lan::kLanHostPort;
    std::optional<std::uint16_t> discoveryPort = 41436;
    std::string hostName;
    // Offers from phones are accepted into this folder (else refused).
    QString receiveFiles;
};

// The file flows' question answered by the command line: yes with --receive-files, else no.
class CommandLineFileDialog final : public workspace::IncomingFileDialogPort {
public:
    explicit CommandLineFileDialog(bool accept) : accept_(accept) {}
    QuestionId show(const workspace::IncomingFileQuestion& question,
                    std::function<void(std::optional<bool>)> answer) override
    {
        std::cout << "file-offer " << question.name << " " << question.size << std::endl;
        const bool accept = accept_;
        QTimer::singleShot(0, [answer, accept] { answer(accept); });
        return ++asked_;
    }
    void close(QuestionId) override {}

private:
    bool accept_;
    QuestionId asked_ = 0;
};

// The file and folder dialogs answered by the command line: the folder of --receive-files, the
// path of the last "send-file".
class CommandLineChooser final : public files::FileChooser {
public:
    QCoro::Task<std::optional<QString>> chooseFile() override
    {
        std::optional<QString> path = std::move(nextFile);
        nextFile.reset();
        co_return path;
    }
    QCoro::Task<std::optional<QString>> chooseFolder(QString) override
    {
        std::optional<QString> folder;
        if (!receiveFolder.isEmpty())
            folder = receiveFolder;
        co_return folder;
    }
    QString receiveFolder;
    std::optional<QString> nextFile;
};

// Standard input, line by line, on a thread of its own; the handler runs on the event loop.
using LineHandler = std::function<void(std::optional<std::string>)>;
void readStandardInput(std::weak_ptr<LineHandler> handler)
{
    std::thread([handler]() {
        auto post = [&](std::optional<std::string> line) {
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [handler, line]() {
                    if (auto h = handler.lock())
                        (*h)(line);
                },
                Qt::QueuedConnection);
        };
        for (std::string line; std::getline(std::cin, line);)
            post(line);
        post(std::nullopt);
    }).detach();
}

// Prints the diagnostics entries that are new since the last call (the list keeps the last 64).
class EventPrinter {
public:
    explicit EventPrinter(const lan::ConnectionDiagnostics& diagnostics) : diagnostics_(&diagnostics) {}
    void print()
    {
        const auto& now = diagnostics_->events();
        std::size_t shift = 0;
        while (shift < seen_.size()) {
            bool same = true;
            for (std::size_t i = shift; i < seen_.size() && same; ++i) {
                const std::size_t j = i - shift;
                same = j < now.size() && now[j].atUtc == seen_[i].atUtc && now[j].code == seen_[i].code;
            }
            if (same)
                break;
            ++shift;
        }
        for (std::size_t i = seen_.size() - shift; i < now.size(); ++i)
            out("event " + now[i].code);
        seen_.assign(now.begin(), now.end());
    }

private:
    const lan::ConnectionDiagnostics* diagnostics_;
    std::vector<lan::ConnectionDiagnostics::Entry> seen_;
};

QCoro::Task<void> withdrawWhenClosed(SharedResult<void> closed, SharedResult<bool> answer)
{
    co_await closed;
    answer.resolve(false);
}

struct Pending {
    lan::PairRequest request;
    SharedResult<bool> answer;
};

QCoro::Task<int> run(Settings settings)
{
    const AppConfig config = AppConfig::load();
    const auto service = config.authServiceSettings();
    if (!service) {
        std::cerr << "The account service is not configured:\n" << config.problemSummary() << std::endl;
        co_return 2;
    }
    auth::FirebaseAuthApi api(*service);
    std::optional<auth::AccountSession> owner;
    try {
        auto signIn = api.signIn(settings.email, settings.password);
        owner.emplace(co_await std::move(signIn));
    } catch (const QuenloError& error) {
        std::cerr << "Sign-in failed: " << error.code() << std::endl;
        co_return 2;
    }
    const std::string scope = api.persistenceKey();
    out("owner " + owner->uid());
    out("scope " + scope);

    if (!QDir().mkpath(settings.folder)) {
        std::cerr << "Cannot use the folder " << settings.folder.toStdString() << std::endl;
        co_return 2;
    }
    platform::SealedFileStoreOptions storeOptions;
    storeOptions.mapPath = QDir(settings.folder).filePath(QLatin1String(kStoreFile)).toStdString();
    PortEncryptedStore store(std::make_unique<platform::SealedFileStore>(storeOptions));
    lan::HostIdentityStore identities(store, scope, owner->uid());
    auto loading = identities.loadOrCreate();
    const lan::HostIdentity identity = co_await std::move(loading);
    ControlSettingsVault settingsVault(store, scope, owner->uid());
    lan::HostDeviceIdStore deviceIds(settingsVault, scope, owner->uid());
    auto loadingId = deviceIds.loadOrCreate();
    const std::string hostId = co_await std::move(loadingId);
    SecureSessionVault vault(store);
    lan::FirebaseAccountLookup lookup(api);
    lan::TrustedDeviceStore trust(vault, lookup, identity, lan::DeviceTrustRole::host, owner->uid());

    std::unique_ptr<InputSink> sink;
    if (settings.record) {
        sink = std::make_unique<PrintingSink>();
    } else {
        try {
            sink = WindowsInputSink::create();
        } catch (const std::exception&) {
            std::cerr << "No input on this display (is DISPLAY set and XTest there?); try --record." << std::endl;
            co_return 2;
        }
    }

    // The screen capture service as the program runs it, behind the capture channel between the
    // application's end and the host's end; without a display the host runs on without shares.
    core::BinaryMessenger appMessenger;
    core::BinaryMessenger hostMessenger;
    core::BinaryMessenger::link(appMessenger, hostMessenger);
    std::string captureProblem;
    std::unique_ptr<host::CaptureService> capture;
#if defined(__linux__)
    // The service itself starts without a display and only fails at the first picker.
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        captureProblem = "no X display (DISPLAY is not set)";
    else
#endif
        capture = host::startCaptureService(hostMessenger, &captureProblem);
    out(capture ? std::string("* share-capture on") : "* share-capture off " + captureProblem);
    testhost::TestHostShare* sharing = nullptr;

    lan::ConnectionDiagnostics diagnostics;
    EventPrinter events(diagnostics);
    std::deque<Pending> pending;
    lan::LanHost* hostPointer = nullptr;
    std::function<void()> fileChanged;
    SharedResult<void> finished;

    auto printPhones = [&]() {
        if (!hostPointer)
            return;
        for (const auto& phone : hostPointer->phones()) {
            out("phone " + phone.name + " " + (phone.active ? "active" : "idle") + " " +
                (phone.mode ? std::string(controlModeName(*phone.mode)) : std::string("-")));
        }
    };
    std::string lastPhones;
    std::function<QCoro::Task<auth::AccountSession>()> ownerAccount = [&]() -> QCoro::Task<auth::AccountSession> {
        // A fresh ID token when the sign-in can be refreshed.
        if (owner->refreshToken()) {
            auto refreshing = api.refresh(*owner->refreshToken());
            auth::AccountSession fresh = co_await std::move(refreshing);
            if (fresh.uid() != owner->uid())
                throw auth::AuthFailure("saved_session_invalid");
            owner.emplace(fresh);
        }
        // QCoro moves from an lvalue given to co_return: hand it a copy so the owner (its uid and
        // refresh token) stays for the next fetch.
        const auth::AccountSession current = *owner;
        co_return current;
    };
    lan::LanHostCallbacks callbacks;
    callbacks.connectionAccount = ownerAccount;
    callbacks.approve = [&](lan::PairRequest request) -> QCoro::Task<bool> {
        out("approve? " + request.name + " <" + request.email + "> " + request.phrase + (request.guest ? " guest" : "") +
            (request.remember ? " remember" : ""));
        if (settings.autoApprove) {
            if (settings.autoRemember && request.remember)
                request.remember();
            co_return true;
        }
        SharedResult<bool> answer;
        pending.push_back(Pending{request, answer});
        SharedResult<void> closed = request.closed;
        // The phone went away: the question is withdrawn.
        auto watch = withdrawWhenClosed(closed, answer);
        (void)watch;
        const bool allowed = co_await answer;
        co_return allowed;
    };
    callbacks.rememberDevice = [&](lan::VerifiedDevicePeer peer, ControlModes modes,
                                   std::function<bool()> stillCurrent) -> QCoro::Task<void> {
        auto account = ownerAccount();
        const auth::AccountSession session = co_await std::move(account);
        const std::string pin = peer.context.phoneFingerprint();
        auto approving = trust.approve(session.idToken(), std::move(modes), std::move(peer), std::move(stillCurrent));
        co_await std::move(approving);
        out("remembered " + pin);
    };
    callbacks.resolveGrant = [&](lan::VerifiedDevicePeer peer) -> QCoro::Task<std::optional<lan::TrustedDeviceGrant>> {
        if (peer.context.uid() != owner->uid())
            co_return std::nullopt;
        auto resolving = trust.resolve(std::move(peer));
        auto grant = co_await std::move(resolving);
        co_return grant;
    };
    callbacks.changed = [&]() {
        if (fileChanged)
            fileChanged();
        if (sharing)
            sharing->report();
        events.print();
        std::string phones;
        if (hostPointer) {
            for (const auto& phone : hostPointer->phones())
                phones += phone.id + (phone.active ? "+" : "-") +
                          (phone.mode ? std::string(controlModeName(*phone.mode)) : std::string()) + ";";
        }
        if (phones != lastPhones) {
            lastPhones = phones;
            printPhones();
        }
    };
    callbacks.files = std::make_shared<files::LocalFileSessions>();
    // The phone's media messages reach only its running share, through the share flows.
    callbacks.deliverSignal = [&](const std::string& session, const Json& message) {
        if (sharing)
            sharing->deliverSignal(session, message);
    };
    callbacks.stopVideo = [&](const std::string& session) {
        if (sharing)
            sharing->signalsEnded(session);
    };

    lan::LanHostOptions hostOptions;
    hostOptions.listenPort = settings.port;
    const std::string hostName =
        settings.hostName.empty() ? QHostInfo::localHostName().toStdString() : settings.hostName;
    lan::LanHost host(api, *owner, identity, trust, *sink, nullptr, false, hostName, hostId, settings.discoveryPort,
                      diagnostics, std::move(callbacks), hostOptions);
    hostPointer = &host;
    testhost::TestHostShare share(host, owner->uid(), capture ? &appMessenger : nullptr, captureProblem, out);
    sharing = &share;
    // The host's callbacks may still run while it is torn down: they find no share by then.
    struct Unhook {
        testhost::TestHostShare*& share;
        ~Unhook() { share = nullptr; }
    } unhook{sharing};

    // Files over Wi-Fi through the workspace's own flows, answered by the command line.
    auto chooser = std::make_shared<CommandLineChooser>();
    chooser->receiveFolder = settings.receiveFiles;
    workspace::WorkspaceFileServices fileServices;
    fileServices.host = [&host]() -> lan::LanHost* { return &host; };
    fileServices.identities = [identities]() -> std::optional<lan::HostIdentityStore> { return identities; };
    fileServices.dialog = std::make_shared<CommandLineFileDialog>(!settings.receiveFiles.isEmpty());
    fileServices.chooser = chooser;
    // Set when a transfer ended or file control stopped: "file-released" follows once no phone's
    // transfer holds anything any more (sources, senders, folder leases, receivers, data owners).
    bool awaitingRelease = false;
    std::set<std::string> fileSessions;
    fileServices.sent = [&awaitingRelease](files::FileSendOutcome outcome) {
        out(std::string("file-sent ") + files::fileSendOutcomeName(outcome));
        awaitingRelease = true;
    };
    fileServices.received = [&awaitingRelease](bool saved) {
        out(saved ? "file-saved" : "file-not-saved");
        awaitingRelease = true;
    };
    fileServices.stopped = [&host, &awaitingRelease](const std::string& session, files::LocalFileStopReason reason) {
        std::string name = session;
        for (const auto& phone : host.phones())
            if (phone.id == session)
                name = phone.name;
        out("file-stopped " + name + " " + files::localFileStopReasonName(reason));
        awaitingRelease = true;
    };
    auto fileFlows = std::make_shared<workspace::WorkspaceFileFlows>(std::move(fileServices));
    std::set<std::string> fileReady;
    fileChanged = [&]() {
        fileFlows->prepare();
        std::set<std::string> prepared;
        for (const auto& phone : host.phones()) {
            if (!host.preparedFiles(phone.id))
                continue;
            prepared.insert(phone.id);
            fileSessions.insert(phone.id);
            if (fileReady.insert(phone.id).second)
                out("file-ready " + phone.name);
        }
        // A phone whose file control stopped prints "file-ready" again when it is prepared anew.
        for (auto it = fileReady.begin(); it != fileReady.end();)
            it = prepared.count(*it) ? std::next(it) : fileReady.erase(it);
        if (awaitingRelease) {
            bool holding = false;
            for (const auto& session : fileSessions)
                holding = holding || fileFlows->busy(session);
            if (!holding) {
                awaitingRelease = false;
                out("file-released");
            }
        }
    };

    auto printInvite = [&]() {
        const std::string code = host.invite().code();
        if (auto address = lanAddress()) {
            try {
                out("qr " + lan::PairingDetails(code, identity.fingerprint(), *address, host.port()).encode());
            } catch (const FormatError&) {
            }
        }
        out("connect --host 127.0.0.1 --port " + std::to_string(host.port()) + " --fingerprint " +
            identity.fingerprint() + " --code " + code);
    };

    try {
        auto starting = host.start();
        co_await std::move(starting);
    } catch (const std::exception& error) {
        std::cerr << "The host did not start: " << error.what() << std::endl;
        co_return 1;
    }
    out("listening " + std::to_string(host.port()));
    if (host.discoveryPort() != 0)
        out("discovery " + std::to_string(host.discoveryPort()));
    else if (host.discoveryNotice())
        out("discovery off");
    printInvite();

    auto listTrusted = [&]() -> QCoro::Task<void> {
        try {
            auto listing = trust.list();
            const std::vector<lan::TrustedDeviceGrant> grants = co_await std::move(listing);
            const std::int64_t now = QDateTime::currentMSecsSinceEpoch();
            for (const auto& grant : grants) {
                std::string modes;
                for (ControlMode mode : allControlModes())
                    if (grant.modes.count(mode))
                        modes.append(modes.empty() ? "" : ",").append(controlModeName(mode));
                out("trusted " + grant.pin + " " + (modes.empty() ? "-" : modes) + " " + std::to_string(grant.expires)
                    + (grant.revoked ? " revoked" : grant.usableAt(now) ? " usable" : " expired"));
            }
            out("trusted end");
        } catch (const QuenloError& error) {
            out("trusted failed " + error.code());
        }
    };
    auto revoke = [&](std::string prefix) -> QCoro::Task<void> {
        try {
            auto listing = trust.list();
            const std::vector<lan::TrustedDeviceGrant> grants = co_await std::move(listing);
            std::vector<std::string> matches;
            for (const auto& grant : grants)
                if (!grant.revoked && grant.pin.rfind(prefix, 0) == 0)
                    matches.push_back(grant.pin);
            if (matches.size() != 1) {
                out(matches.empty() ? "revoke: no remembered phone with that pin" : "revoke: the pin is not unique");
                co_return;
            }
            const std::string pin = matches.front();
            auto revoking = trust.revoke(pin);
            co_await std::move(revoking);
            host.disconnectTrustedDevice(pin);
            out("revoked " + pin);
        } catch (const QuenloError& error) {
            out("revoke failed " + error.code());
        }
    };
    std::vector<QCoro::Task<void>> chores;

    bool quit = false;
    auto handler = std::make_shared<LineHandler>([&](std::optional<std::string> line) {
        if (!line || *line == "quit") {
            quit = true;
            finished.resolve();
            return;
        }
        if (*line == "y" || *line == "r" || *line == "n") {
            if (pending.empty()) {
                out("nothing to approve");
                return;
            }
            Pending next = pending.front();
            pending.pop_front();
            if (*line == "r" && next.request.remember)
                next.request.remember();
            next.answer.resolve(*line != "n");
        } else if (share.command(*line)) {
            // A share command (share, grant, revoke SESSION, stop).
        } else if (*line == "invite") {
            host.renewInvite();
            printInvite();
        } else if (*line == "pause" || *line == "resume") {
            host.setInputPaused(*line == "pause");
        } else if (*line == "phones") {
            printPhones();
        } else if (*line == "trusted") {
            chores.push_back(listTrusted());
        } else if (line->rfind("send-file ", 0) == 0 && line->size() > 10) {
            std::string target;
            for (const auto& phone : host.phones())
                if (target.empty() && host.preparedFiles(phone.id))
                    target = phone.id;
            if (target.empty()) {
                out("send-file: no phone with file control");
            } else {
                chooser->nextFile = QString::fromStdString(line->substr(10));
                fileFlows->fileButton(target);
            }
        } else if (line->rfind("revoke ", 0) == 0 && line->size() > 7) {
            chores.push_back(revoke(normalizedPinPrefix(line->substr(7))));
        } else if (!line->empty()) {
            out("unknown command: " + *line);
        }
    });
    readStandardInput(handler);

    // The host may stop by itself (owner verification ran out, input failed, listener failed).
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, &watch, [&]() {
        // A phone's file control becomes ready some time after the change that started it.
        if (fileChanged)
            fileChanged();
        share.report();
        if (!host.listening())
            finished.resolve();
    });
    watch.start(250);

    co_await finished;
    handler.reset();
    watch.stop();
    int code = 0;
    if (!quit)
        code = 1;
    try {
        // The preparation and the share first, then the session host.
        auto stopping = share.stop();
        co_await std::move(stopping);
    } catch (const QuenloError& error) {
        out("stop failed " + error.code());
        code = 1;
    }
    out("stopped " + host.lastError().value_or(std::string("ok")));
    co_return code;
}

QCoro::Task<void> runAndExit(Settings settings, int* exitCode)
{
    try {
        auto body = run(std::move(settings));
        *exitCode = co_await std::move(body);
    } catch (const std::exception& error) {
        std::cerr << "Failed: " << error.what() << std::endl;
        *exitCode = 1;
    }
    QCoreApplication::exit(*exitCode);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quenlo-test-host"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "The Quenlo session host for trying pairing and control by hand. The owner's password comes from\n"
        "QUENLO_TEST_HOST_PASSWORD or --password-file. Standard input: y | r (allow and remember) | n |\n"
        "invite | pause | resume | phones | trusted | revoke PIN | send-file PATH | share SESSION [SCREEN\n"
        "[economy|balanced|detail]] | grant SESSION | revoke SESSION | stop SESSION | quit."));
    parser.addHelpOption();
    const QCommandLineOption email(QStringLiteral("email"), QStringLiteral("The owner's e-mail address."),
                                   QStringLiteral("address"));
    const QCommandLineOption passwordFile(QStringLiteral("password-file"),
                                          QStringLiteral("File whose first line is the owner's password."),
                                          QStringLiteral("file"));
    const QCommandLineOption folder(QStringLiteral("folder"),
                                    QStringLiteral("Folder of the host identity and the trust store."),
                                    QStringLiteral("folder"));
    const QCommandLineOption record(QStringLiteral("record"),
                                    QStringLiteral("Print the input instead of injecting it on the X display."));
    const QCommandLineOption autoApprove(QStringLiteral("auto-approve"), QStringLiteral("Allow every phone."));
    const QCommandLineOption autoRemember(QStringLiteral("remember"),
                                          QStringLiteral("With --auto-approve: remember phones that offer it."));
    const QCommandLineOption port(QStringLiteral("port"), QStringLiteral("Phone listener port (0: any free one)."),
                                  QStringLiteral("port"), QStringLiteral("41435"));
    const QCommandLineOption discovery(QStringLiteral("discovery-port"),
                                       QStringLiteral("Discovery responder port (0: any free one; 'off': none)."),
                                       QStringLiteral("port"), QStringLiteral("41436"));
    const QCommandLineOption name(QStringLiteral("name"), QStringLiteral("The computer's display name."),
                                  QStringLiteral("name"));
    const QCommandLineOption receiveFiles(QStringLiteral("receive-files"),
                                          QStringLiteral("Accept files from phones into this folder."),
                                          QStringLiteral("folder"));
    parser.addOptions({email, passwordFile, folder, record, autoApprove, autoRemember, port, discovery, name,
                       receiveFiles});
    parser.process(app);

    Settings settings;
    settings.email = parser.value(email).toStdString();
    if (settings.email.empty() || !parser.isSet(folder)) {
        std::cerr << "--email and --folder are required." << std::endl;
        return 2;
    }
    std::optional<std::string> password = parser.isSet(passwordFile) ? readFirstLine(parser.value(passwordFile))
                                                                     : std::nullopt;
    if (!password && !qEnvironmentVariableIsEmpty("QUENLO_TEST_HOST_PASSWORD"))
        password = qgetenv("QUENLO_TEST_HOST_PASSWORD").toStdString();
    if (!password) {
        std::cerr << "No password: set QUENLO_TEST_HOST_PASSWORD or --password-file." << std::endl;
        return 2;
    }
    settings.password = *password;
    settings.folder = parser.value(folder);
    settings.record = parser.isSet(record);
    settings.autoApprove = parser.isSet(autoApprove);
    settings.autoRemember = parser.isSet(autoRemember);
    settings.port = static_cast<std::uint16_t>(parser.value(port).toUInt());
    if (parser.value(discovery) == QLatin1String("off"))
        settings.discoveryPort.reset();
    else
        settings.discoveryPort = static_cast<std::uint16_t>(parser.value(discovery).toUInt());
    settings.hostName = parser.value(name).toStdString();
    if (parser.isSet(receiveFiles))
        settings.receiveFiles = QDir(parser.value(receiveFiles)).absolutePath();

    int exitCode = 1;
    std::optional<QCoro::Task<void>> task;
    QTimer::singleShot(0, &app, [&]() { task.emplace(runAndExit(settings, &exitCode)); });
    app.exec();
    return exitCode;
}
