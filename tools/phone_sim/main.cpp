// quenlo-phone-sim: a phone on the command line. It pairs with a running computer (the QR text or
// host, port, fingerprint and code), proves its device, activates a mode and then takes commands
// from standard input, one per line, so a person or a script can move the mouse, press keys and
// type. Every line the computer sends is printed as "< " and the JSON; events as "* ".
//
// Secrets never go on the command line: the account token comes from a file or
// QUENLO_PHONE_SIM_TOKEN, the password of an e-mail sign-in from QUENLO_PHONE_SIM_PASSWORD, a file
// or, without either, typed at a prompt on the terminal (not echoed). Without a terminal and
// without either, the phone refuses: its first command line is not a password.
//
// Key, button and mode names are checked before anything is sent, against the lists the computer
// checks them with: a name it does not know would end the phone's line.
//
// Signed in with an e-mail address, the phone counts its use and publishes it to the account's
// usage statistics, as a phone does (phone_usage.h).
#include "phone_file_side.h"
#include "phone_media_bridge.h"
#include "phone_sim.h"
#include "phone_usage.h"

#include "auth/firebase_auth_api.h"
#include "cloud/firestore_store.h"
#include "core/app_config.h"
#include "core/protocol/frame.h"
#include "core/protocol/key_chord.h"
#include "core/random_id.h"
#include "core/shared_result.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

#include <qcoro/qcorotimer.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include <csignal>
#include <termios.h>
#include <unistd.h>

using namespace quenlo;
using namespace quenlo::phonesim;

namespace {

constexpr std::int64_t kWelcomeWaitMillis = 120'000; // approval takes up to 45 s, plus the proof
// While its counts change, the phone publishes its usage this often (and when it quits).
constexpr int kUsagePublishMillis = 30'000;
constexpr const char* kDeviceIdFile = "device-id";

void say(const std::string& text)
{
    std::cout << "* " << text << std::endl;
}

std::optional<std::string> readFirstLine(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return file.readLine().trimmed().toStdString();
}

// A password file's first line with only its line ending taken off: a password may begin or end
// with a space, and the account service compares every character.
std::optional<std::string> readPasswordFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QByteArray line = file.readLine();
    if (line.endsWith('\n'))
        line.chop(1);
    if (line.endsWith('\r'))
        line.chop(1);
    return line.toStdString();
}

// The terminal's settings while the password prompt has echo off, for the signal handler that
// puts them back when the prompt is interrupted (Ctrl+C, a hang-up, a kill).
termios promptTerminal{};
constexpr int kPromptSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void restoreTerminalAndEnd(int signal)
{
    // Async-signal-safe only: put the echo back, end the prompt's line, then die of the signal as
    // the process would have without the handler.
    ::tcsetattr(STDIN_FILENO, TCSANOW, &promptTerminal);
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, "\n", 1);
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

// The password typed after a prompt on the terminal, not echoed (so it lands neither on the
// screen nor in the shell's history); the echo comes back however the prompt ends. Taken as typed
// but for the line ending. Nothing when there is no line or it is empty.
std::optional<std::string> askPassword(const std::string& email)
{
    if (::tcgetattr(STDIN_FILENO, &promptTerminal) != 0)
        return std::nullopt;
    struct sigaction restore {};
    restore.sa_handler = restoreTerminalAndEnd;
    sigemptyset(&restore.sa_mask);
    struct sigaction previous[std::size(kPromptSignals)] {};
    for (std::size_t i = 0; i < std::size(kPromptSignals); ++i)
        ::sigaction(kPromptSignals[i], &restore, &previous[i]);
    termios quiet = promptTerminal;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    // Asked only once the echo is off: whatever is typed after the prompt stays off the screen.
    std::cerr << "Password for " << email << ": " << std::flush;
    std::string line;
    const bool read = static_cast<bool>(std::getline(std::cin, line));
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &promptTerminal);
    for (std::size_t i = 0; i < std::size(kPromptSignals); ++i)
        ::sigaction(kPromptSignals[i], &previous[i], nullptr);
    std::cerr << std::endl;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    if (!read || line.empty())
        return std::nullopt;
    return line;
}

std::optional<std::string> envText(const char* name)
{
    const QByteArray value = qgetenv(name);
    if (value.isEmpty())
        return std::nullopt;
    return value.toStdString();
}

// The phone's device id is kept next to its identity, so the computer sees the same phone.
std::string deviceIdIn(const QString& folder)
{
    const QString path = QDir(folder).filePath(QLatin1String(kDeviceIdFile));
    if (auto stored = readFirstLine(path); stored && isRandomId(*stored))
        return *stored;
    std::string id = randomId();
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(QByteArray::fromStdString(id + "\n"));
    return id;
}

struct Target {
    QString host;
    quint16 port = 0;
    std::string fingerprint;
    std::string code;
};

std::optional<Target> targetFromQr(const QString& text)
{
    const QUrl url(text);
    if (url.scheme() != QLatin1String("quenlo") || url.host() != QLatin1String("pair"))
        return std::nullopt;
    const QUrlQuery query(url);
    Target target;
    target.host = query.queryItemValue(QStringLiteral("host"));
    target.port = static_cast<quint16>(query.queryItemValue(QStringLiteral("port")).toUInt());
    target.fingerprint = query.queryItemValue(QStringLiteral("fp")).toStdString();
    target.code = query.queryItemValue(QStringLiteral("code")).toStdString();
    if (query.queryItemValue(QStringLiteral("v")) != QLatin1String("1") || target.host.isEmpty() || target.port == 0)
        return std::nullopt;
    return target;
}

struct Settings {
    Target target;
    std::string token;
    std::string uid;
    std::string scope;
    std::string email;
    std::string password;
    std::string name;
    QString identityFolder;
    bool deviceTrust = true;
    bool renewal = false;
    std::optional<std::vector<std::string>> offlineModes;
    bool announce = false;
    std::int64_t heartbeatMillis = 150;
    std::int64_t writeDelayMillis = 0;
    std::string activateMode;
    QString fileHost;
    // "headless" or "window": view screen shares in Chromium; empty: no screen-share view.
    QString shareView;
    // Print the computer's heartbeat answers too (about six lines a second).
    bool showHeartbeats = false;
    // Print the screen share's signalling lines too (5-10 a second during a share, ~300
    // characters each, which would bury the commands typed among them).
    bool showSignals = false;
    // Print the share's progress too ("share-frames N", once a second while a share runs).
    bool showProgress = false;
};

// Whether a line of the computer is printed: heartbeat answers and screen-share signalling come
// several times a second and are printed only when asked for.
bool printedLine(const std::string& kind, bool showHeartbeats, bool showSignals)
{
    if (kind == "heartbeat")
        return showHeartbeats;
    if (kind == "remote_signal_v1")
        return showSignals;
    return true;
}

// Whether an event of the file side or the share view is printed. The share's frame count comes
// every second and is progress, printed only when asked for. The computer's closing cancel after a
// transfer that already ended is how every exchange ends, not news: the transfer's own line said
// how it went.
bool printedEvent(const std::string& text, bool showProgress)
{
    if (text.rfind("share-frames ", 0) == 0)
        return showProgress;
    return text != "file-cancel-after-end";
}

// The phone's usage: counted always, published when the phone signed in itself (an account
// session and the document service's settings).
struct UsageReporter {
    PhoneUsage usage;
    std::unique_ptr<cloud::FirestoreStore> store;
    std::string cloudDeviceId;
    bool publishing = false;
    bool dirty = false;

    static std::string summary(const cloud::UsageStats& s)
    {
        return "mouse=" + std::to_string(s.mouse) + " keyboard=" + std::to_string(s.keyboard)
               + " mouseMs=" + std::to_string(s.mouseMs) + " keyboardMs=" + std::to_string(s.keyboardMs)
               + " gamepadMs=" + std::to_string(s.gamepadMs) + " gamepadStarts=" + std::to_string(s.gamepadStarts);
    }

    // One publication at a time; prints "* usage-published …" or "* usage-error CODE".
    QCoro::Task<void> publish()
    {
        if (!store) {
            say("usage-not-published (no account: sign in with --email)");
            co_return;
        }
        if (publishing)
            co_return;
        publishing = true;
        dirty = false;
        try {
            auto publishingTask = usage.publish(*store, cloudDeviceId);
            const PhoneUsage::Published done = co_await std::move(publishingTask);
            say(std::string("usage-published ") + summary(done.stats) + (done.startedEpoch ? " epoch=started" : "")
                + (done.countsCleared ? " counts=cleared-after-reset" : ""));
        } catch (const QuenloError& error) {
            dirty = true;
            say("usage-error " + error.code());
        }
        publishing = false;
    }
};

template <typename Names>
std::string joined(const Names& names)
{
    std::string out;
    for (const auto& name : names)
        out.append(out.empty() ? "" : " ").append(name);
    return out;
}

bool sameIgnoringCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// True when the name is one of the computer's; otherwise says so (with the name in the right
// case when only the case was wrong) and lists the names. Nothing is sent for a refused name.
template <typename Names>
bool known(const char* what, const std::string& name, const Names& names)
{
    for (const auto& candidate : names)
        if (candidate == name)
            return true;
    std::string hint;
    for (const auto& candidate : names)
        if (sameIgnoringCase(candidate, name))
            hint = " (did you mean " + std::string(candidate) + "?)";
    say(std::string("not sent: unknown ") + what + " \"" + name + "\"" + hint + "; " + what + "s (exact case): "
        + joined(names));
    return false;
}

bool knownKey(const std::string& name)
{
    return known("key", name, keyNames());
}

bool knownButton(const std::string& name)
{
    return known("button", name, mouseButtonNames());
}

std::vector<std::string> modeNames()
{
    std::vector<std::string> names;
    for (const ControlMode mode : allControlModes())
        names.emplace_back(controlModeName(mode));
    return names;
}

bool knownMode(const std::string& name)
{
    return known("mode", name, modeNames());
}

std::vector<std::string> words(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string word; in >> word;)
        out.push_back(word);
    return out;
}

// The rest of the line after its first word (a path may hold spaces).
std::string restOf(const std::string& line, const std::string& verb)
{
    const auto at = line.find(verb);
    std::string rest = at == std::string::npos ? std::string() : line.substr(at + verb.size());
    const auto first = rest.find_first_not_of(" \t");
    return first == std::string::npos ? std::string() : rest.substr(first);
}

// A "share-…" command for the screen-share view; false when it was not understood.
bool runShareCommand(PhoneMediaBridge* bridge, const std::vector<std::string>& w, const std::string& line)
{
    const std::string& verb = w[0];
    if (!bridge) {
        say("share-error no share view (start with --share-view headless|window)");
        return true;
    }
    auto number = [&](std::size_t i) { return std::stoi(w.at(i)); };
    auto flag = [&](std::size_t i) { return w.at(i) == "down"; };
    // Handed to the page; whether it left the phone comes later ("accepted", "refused", "not-sent").
    auto sent = [](std::int64_t sequence) { say("share-input " + std::to_string(sequence) + " queued"); };
    if (verb == "share-point")
        sent(bridge->point(number(1), number(2)));
    else if ((verb == "share-key" || verb == "share-tap" || verb == "share-click")
             && !(verb == "share-click" ? knownButton(w.at(1)) : knownKey(w.at(1))))
        return true;
    else if (verb == "share-key")
        sent(bridge->key(w.at(1), flag(2)));
    else if (verb == "share-tap") {
        sent(bridge->key(w.at(1), true));
        sent(bridge->key(w.at(1), false));
    } else if (verb == "share-click") {
        sent(bridge->button(w.at(1), true));
        sent(bridge->button(w.at(1), false));
    } else if (verb == "share-scroll")
        sent(bridge->scroll(std::stod(w.at(1))));
    else if (verb == "share-text")
        sent(bridge->text(restOf(line, verb)));
    else if (verb == "share-release")
        bridge->releaseControl();
    else if (verb == "share-status") {
        say("share-status " + std::string(bridge->granted() ? "granted" : "idle") + " connection="
            + bridge->connectionState() + " size=" + std::to_string(bridge->frameWidth()) + "x"
            + std::to_string(bridge->frameHeight()) + " frames=" + std::to_string(bridge->framesDecoded())
            + " control=" + std::to_string(bridge->controlGeneration()));
    } else if (verb == "share-fault") {
        BridgeFaults faults = bridge->faults();
        const bool on = w.size() < 3 || w[2] != "off";
        const std::string name = w.at(1);
        if (name == "tamper-fingerprint")
            faults.tamperFingerprint = on;
        else if (name == "no-answer")
            faults.withholdAnswer = on;
        else if (name == "second-answer")
            faults.secondAnswer = on;
        else if (name == "no-receipts")
            faults.withholdReceipts = on;
        else if (name == "no-heartbeats")
            faults.silenceHeartbeats = on;
        else if (name == "none")
            faults = BridgeFaults{};
        else {
            say("share-error unknown fault; one of: tamper-fingerprint no-answer second-answer no-receipts "
                "no-heartbeats none");
            return true;
        }
        bridge->setFaults(faults);
    } else
        return false;
    return true;
}

// One command line from standard input; false when it was not understood.
bool runCommand(PhoneSim& phone, PhoneFileSide& files, PhoneMediaBridge* bridge, PhoneUsage& usage,
                const std::string& line)
{
    const auto w = words(line);
    if (w.empty())
        return true;
    const std::string& verb = w[0];
    if (verb.rfind("share-", 0) == 0)
        return runShareCommand(bridge, w, line);
    auto number = [&](std::size_t i) { return std::stod(w.at(i)); };
    auto flag = [&](std::size_t i) {
        if (w.at(i) != "down" && w.at(i) != "up")
            throw std::invalid_argument("down or up, not \"" + w.at(i) + "\"");
        return w.at(i) == "down";
    };
    auto press = [&](const std::string& button, bool down) {
        phone.button(button, down);
        if (down)
            usage.buttonDown(button);
    };
    auto keyPress = [&](const std::string& key, bool down) {
        phone.key(key, down);
        if (down)
            usage.keyDown(key);
        else
            usage.keyUp(key);
    };
    if ((verb == "click" || verb == "button") && !knownButton(w.at(1)))
        return true;
    if ((verb == "key" || verb == "tap") && !knownKey(w.at(1)))
        return true;
    if ((verb == "activate" || verb == "handoff") && !knownMode(w.at(1)))
        return true;
    if (verb == "move")
        phone.mouseDelta(number(1), number(2));
    else if (verb == "scroll")
        phone.scroll(number(1));
    else if (verb == "click") {
        press(w.at(1), true);
        press(w.at(1), false);
    } else if (verb == "button")
        press(w.at(1), flag(2));
    else if (verb == "key")
        keyPress(w.at(1), flag(2));
    else if (verb == "tap") {
        keyPress(w.at(1), true);
        keyPress(w.at(1), false);
    } else if (verb == "text")
        phone.text(line.substr(line.find("text") + 5));
    else if (verb == "activate")
        phone.activate(w.at(1));
    else if (verb == "suspend")
        phone.suspend();
    else if (verb == "release") {
        phone.releaseAll();
        usage.allReleased();
    } else if (verb == "heartbeat")
        phone.heartbeat();
    else if (verb == "handoff")
        phone.requestHandoff(w.at(1), w.size() > 2 && w[2] == "shortcuts");
    else if (verb == "accept-offers")
        phone.setOfferPolicy(OfferPolicy::accept);
    else if (verb == "decline-offers")
        phone.setOfferPolicy(OfferPolicy::decline);
    else if (verb == "recheck")
        phone.sendDeviceRecheck();
    else if (verb == "trust-query")
        phone.sendTrustQuery();
    else if (verb == "silence")
        phone.stopHeartbeats();
    else if (verb == "raw")
        phone.sendLine(line.substr(line.find("raw") + 4));
    else if (verb == "send-file")
        files.offerFile(QString::fromStdString(restOf(line, verb)));
    else if (verb == "receive-files") {
        files.setIncomingPolicy(IncomingFilePolicy::accept, QString::fromStdString(restOf(line, verb)));
        say("file-receive-into " + restOf(line, verb));
    } else if (verb == "decline-files") {
        files.setIncomingPolicy(IncomingFilePolicy::decline);
        say("file-decline-all");
    }
    else if (verb == "cancel-file") {
        if (!files.cancel())
            say("file-error no_transfer");
    } else if (verb == "file-fault") {
        const auto fault = fileFaultFromName(w.at(1));
        if (!fault) {
            std::string names;
            for (const auto& name : fileFaultNames())
                names += " " + name;
            say("file-error unknown_fault; one of:" + names);
        } else {
            files.setFault(*fault);
            say("file-fault " + w.at(1));
        }
    } else
        return false;
    return true;
}

QCoro::Task<int> run(Settings settings)
{
    std::unique_ptr<auth::FirebaseAuthApi> accounts;
    std::optional<auth::AccountSession> account;
    std::optional<cloud::CloudSettings> cloudSettings;
    if (!settings.email.empty()) {
        const AppConfig config = AppConfig::load();
        const auto service = config.authServiceSettings();
        if (!service) {
            std::cerr << "The account service is not configured:\n" << config.problemSummary() << std::endl;
            co_return 2;
        }
        accounts = std::make_unique<auth::FirebaseAuthApi>(*service);
        try {
            auto signIn = accounts->signIn(settings.email, settings.password);
            const auth::AccountSession session = co_await std::move(signIn);
            settings.token = session.idToken();
            settings.uid = session.uid();
            settings.scope = accounts->persistenceKey();
            account = session;
            const auto documentUrl = config.value(Setting::documentServiceUrl);
            const auto projectId = config.value(Setting::cloudProjectId);
            if (documentUrl && projectId)
                cloudSettings = cloud::CloudSettings{*documentUrl, *projectId};
            say("signed in");
        } catch (const QuenloError& error) {
            std::cerr << "Sign-in failed: " << error.code() << std::endl;
            co_return 2;
        }
    }

    PhoneSimOptions options;
    options.host = settings.target.host;
    options.port = settings.target.port;
    options.hostFingerprint = settings.target.fingerprint;
    options.identity = PhoneIdentity::loadOrCreate(settings.identityFolder.toStdString(),
                                                   QDateTime::currentMSecsSinceEpoch());
    options.deviceId = deviceIdIn(settings.identityFolder);
    options.name = settings.name;
    options.token = settings.token;
    options.uid = settings.uid;
    options.scope = settings.scope;
    options.writeDelayMicros = settings.writeDelayMillis * kMicrosPerMilli;
    if (settings.announce)
        options.announceOnWelcome = {"activation_denials_ready", "control_handoff_ready", "remote_signal_ready",
                                     "file_control_ready"};
    else if (!settings.shareView.isEmpty())
        options.announceOnWelcome = {"remote_signal_ready"};

    PhoneSim phone(options);
    PhoneFileSide files(phone);
    if (!settings.fileHost.isEmpty())
        files.setHostOverride(settings.fileHost);
    // Events of the file side are already "file-..." lines.
    const bool showProgress = settings.showProgress;
    QObject::connect(&files, &PhoneFileSide::eventLine, &files, [showProgress](const std::string& text) {
        if (printedEvent(text, showProgress))
            say(text);
    });
    UsageReporter reporter;
    reporter.cloudDeviceId = PhoneUsage::cloudDeviceId(options.deviceId);
    if (account && cloudSettings) {
        try {
            // The token of the sign-in serves the whole run (an hour with the account service).
            const auth::AccountSession held = *account;
            reporter.store = std::make_unique<cloud::FirestoreStore>(
                *cloudSettings,
                [held]() -> QCoro::Task<auth::AccountSession> {
                    auth::AccountSession copy = held;
                    co_return copy;
                },
                held.uid());
        } catch (const QuenloError& error) {
            say("usage-error " + error.code());
        }
    }
    const bool showHeartbeats = settings.showHeartbeats;
    const bool showSignals = settings.showSignals;
    QObject::connect(&phone, &PhoneSim::lineReceived, &phone,
                     [&phone, &reporter, showHeartbeats, showSignals](std::size_t index) {
        const ReceivedLine& received = phone.received()[index];
        // Control time runs while the computer has a mode of this phone active.
        if (received.kind == "activated" && received.json.value("mode", Json()).is_string()) {
            reporter.usage.controlStarted(received.json["mode"].get<std::string>());
            reporter.dirty = true;
        } else if (received.kind == "suspended"
                   || (received.kind == "heartbeat" && received.json.value("active", true) == false
                       && reporter.usage.inControl())) {
            reporter.usage.controlEnded();
        }
        if (!printedLine(received.kind, showHeartbeats, showSignals))
            return;
        std::cout << "< " << received.text << std::endl;
    });
    // The screen-share view: its events are already "share-..." lines.
    std::unique_ptr<PhoneMediaBridge> bridge;
    if (!settings.shareView.isEmpty()) {
        PhoneMediaBridgeOptions view;
        view.headless = settings.shareView != QLatin1String("window");
        bridge = std::make_unique<PhoneMediaBridge>(phone, view);
        QObject::connect(bridge.get(), &PhoneMediaBridge::eventLine, bridge.get(), [showProgress](const std::string& text) {
            if (printedEvent(text, showProgress))
                say(text);
        });
        if (!bridge->start()) {
            std::cerr << "The screen-share view did not start: " << bridge->error().toStdString() << std::endl;
            co_return 1;
        }
    }
    say("phone certificate " + phone.identity().fingerprint());
    try {
        auto connecting = phone.connect();
        co_await std::move(connecting);
    } catch (const PhoneSimError& error) {
        std::cerr << "Could not connect: " << error.code() << std::endl;
        co_return 1;
    }
    say("connected");

    if (settings.offlineModes) {
        OfflineHelloOptions hello;
        hello.offlineModes = *settings.offlineModes;
        phone.sendOfflineHello(hello);
    } else {
        HelloOptions hello;
        hello.code = settings.target.code;
        hello.deviceTrust = settings.deviceTrust;
        if (settings.renewal)
            hello.accountRenewal = true;
        phone.sendHello(hello);
    }
    say("waiting for the computer's approval");
    auto welcoming = phone.next("welcome", kWelcomeWaitMillis);
    const auto welcome = co_await std::move(welcoming);
    if (!welcome) {
        say("not welcomed (" + phone.lastError() + ")");
        co_return 1;
    }
    std::string commands = "welcomed; commands: move DX DY, scroll T, click B, key K down|up, tap K, text ..., "
                           "activate M, release, send-file PATH, receive-files DIR, decline-files, cancel-file";
    if (bridge)
        commands += ", share-point X Y, share-click B, share-key K down|up, share-tap K, share-text ..., "
                    "share-scroll T, share-release, share-status";
    commands += ", usage, usage-sync, quit (--help lists them all and the key names)";
    say(commands);
    phone.startHeartbeats(settings.heartbeatMillis * kMicrosPerMilli);
    if (!settings.activateMode.empty() && knownMode(settings.activateMode))
        phone.activate(settings.activateMode);

    // Standard input is read on a thread of its own and handed over line by line; nothing is
    // handed over once this phone is done.
    SharedResult<void> finished;
    bool quit = false;
    QObject::connect(&phone, &PhoneSim::lineClosed, &phone, [&]() {
        say("line closed (" + phone.lastError() + ")");
        finished.resolve();
    });
    auto handler = std::make_shared<std::function<void(std::optional<std::string>)>>(
        [&](std::optional<std::string> line) {
            if (!line || *line == "quit") {
                quit = true;
                finished.resolve();
                return;
            }
            try {
                const auto w = words(*line);
                if (!w.empty() && w[0] == "usage")
                    say("usage " + UsageReporter::summary(reporter.usage.stats()));
                else if (!w.empty() && w[0] == "usage-sync") {
                    [[maybe_unused]] auto started = reporter.publish();
                }
                else if (!runCommand(phone, files, bridge.get(), reporter.usage, *line))
                    say("unknown command: " + *line);
                else if (!w.empty() && w[0] != "heartbeat")
                    reporter.dirty = true;
            } catch (const std::exception& error) {
                say(std::string("command failed: ") + error.what());
            }
        });
    std::weak_ptr<std::function<void(std::optional<std::string>)>> weak = handler;
    std::thread([weak]() {
        auto post = [&](std::optional<std::string> line) {
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [weak, line]() {
                    if (auto h = weak.lock())
                        (*h)(line);
                },
                Qt::QueuedConnection);
        };
        for (std::string line; std::getline(std::cin, line);)
            post(line);
        post(std::nullopt);
    }).detach();

    // While counts change, they are published now and then, as a phone syncs them.
    QTimer publishTimer;
    QObject::connect(&publishTimer, &QTimer::timeout, &publishTimer, [&reporter]() {
        if (reporter.store && (reporter.dirty || reporter.usage.inControl())) {
            [[maybe_unused]] auto started = reporter.publish();
        }
    });
    publishTimer.start(kUsagePublishMillis);

    co_await finished;
    // No command runs after this.
    handler.reset();
    publishTimer.stop();
    reporter.usage.controlEnded();
    if (reporter.store) {
        // A publication under way finishes first: the reporter must outlive it.
        while (reporter.publishing) {
            auto waiting = QCoro::sleepFor(std::chrono::milliseconds(50));
            co_await std::move(waiting);
        }
        auto publishing = reporter.publish();
        co_await std::move(publishing);
    }
    if (quit && phone.connected()) {
        phone.releaseAll();
        phone.closeGracefully();
        auto closing = phone.waitClosed(1000);
        co_await std::move(closing);
    }
    co_return quit ? 0 : 1;
}

// Parameters, not lambda captures: the coroutine outlives the expression that starts it.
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
    QCoreApplication::setApplicationName(QStringLiteral("quenlo-phone-sim"));

    QCommandLineParser parser;
    // The names come from the lists the computer checks them against.
    parser.setApplicationDescription(
        QStringLiteral(
            "A simulated phone: pairs with a running Quenlo computer and sends commands read from standard input.\n"
            "Commands: move DX DY | scroll TICKS | click BUTTON | button BUTTON down|up | key NAME down|up | tap NAME |\n"
            "text WORDS | activate MODE | suspend | release | heartbeat | silence | handoff MODE [shortcuts] |\n"
            "accept-offers | decline-offers | recheck | trust-query | raw JSON | send-file PATH | receive-files DIR |\n"
            "decline-files | cancel-file | file-fault NAME | usage | usage-sync | quit\n"
            "With --share-view: share-point X Y | share-key NAME down|up | share-tap NAME | share-click BUTTON |\n"
            "share-scroll TICKS | share-text WORDS | share-release | share-status | share-fault NAME [on|off]\n"
            "With --announce the phone also confirms file control; file events are printed as \"* file-...\",\n"
            "screen-share events as \"* share-...\".\n"
            "Key names (exact case; a name the computer does not know is not sent): %1\n"
            "Buttons: %2\n"
            "Modes: %3")
            .arg(QString::fromStdString(joined(keyNames())), QString::fromStdString(joined(mouseButtonNames())),
                 QString::fromStdString(joined(modeNames()))));
    parser.addHelpOption();
    const QCommandLineOption qr(QStringLiteral("qr"), QStringLiteral("Pairing QR text (quenlo://pair?...)."),
                                QStringLiteral("text"));
    const QCommandLineOption host(QStringLiteral("host"), QStringLiteral("Computer address."), QStringLiteral("address"),
                                  QStringLiteral("127.0.0.1"));
    const QCommandLineOption port(QStringLiteral("port"), QStringLiteral("Phone listener port."), QStringLiteral("port"),
                                  QStringLiteral("41435"));
    const QCommandLineOption fingerprint(QStringLiteral("fingerprint"),
                                         QStringLiteral("The computer's certificate fingerprint (SHA-256, hex)."),
                                         QStringLiteral("hex"));
    const QCommandLineOption code(QStringLiteral("code"), QStringLiteral("The 9-digit pairing code."),
                                  QStringLiteral("digits"));
    const QCommandLineOption tokenFile(
        QStringLiteral("token-file"),
        QStringLiteral("File whose first line is the phone account's ID token (or set QUENLO_PHONE_SIM_TOKEN)."),
        QStringLiteral("file"));
    const QCommandLineOption uid(QStringLiteral("uid"), QStringLiteral("The phone account's uid."), QStringLiteral("uid"));
    const QCommandLineOption scope(QStringLiteral("scope"), QStringLiteral("The computer's account scope string."),
                                   QStringLiteral("scope"));
    const QCommandLineOption email(
        QStringLiteral("email"),
        QStringLiteral("Sign in with the configured account service (password from QUENLO_PHONE_SIM_PASSWORD, "
                       "--password-file, or asked for on the terminal without echo)."),
        QStringLiteral("address"));
    const QCommandLineOption passwordFile(QStringLiteral("password-file"),
                                          QStringLiteral("File whose first line, without its line ending, is the password."), QStringLiteral("file"));
    const QCommandLineOption name(QStringLiteral("name"), QStringLiteral("The phone's display name."),
                                  QStringLiteral("name"), QStringLiteral("Sim Phone"));
    const QCommandLineOption identity(QStringLiteral("identity"),
                                      QStringLiteral("Folder of the phone's key, certificate and device id."),
                                      QStringLiteral("folder"));
    const QCommandLineOption noTrust(QStringLiteral("no-device-trust"),
                                     QStringLiteral("Hello without the device-trust offer."));
    const QCommandLineOption renewal(QStringLiteral("renewal"), QStringLiteral("Ask for in-session account renewal."));
    const QCommandLineOption offline(QStringLiteral("offline"),
                                     QStringLiteral("Offline hello of a remembered phone asking for these modes."),
                                     QStringLiteral("mouse,keyboard"));
    const QCommandLineOption announce(QStringLiteral("announce"),
                                      QStringLiteral("Announce activation denials, handoff and screen-share signalling."));
    const QCommandLineOption heartbeat(QStringLiteral("heartbeat-ms"), QStringLiteral("Heartbeat interval."),
                                       QStringLiteral("ms"), QStringLiteral("150"));
    const QCommandLineOption writeDelay(QStringLiteral("write-delay-ms"),
                                        QStringLiteral("Hold every line back this long (a slow link)."),
                                        QStringLiteral("ms"), QStringLiteral("0"));
    const QCommandLineOption activate(QStringLiteral("activate"),
                                      QStringLiteral("Mode to activate after the welcome (empty: none)."),
                                      QStringLiteral("mode"), QStringLiteral("mouse"));
    const QCommandLineOption fileHost(QStringLiteral("file-host"),
                                      QStringLiteral("Address the file socket connects to (default: the computer's)."),
                                      QStringLiteral("address"));
    const QCommandLineOption shareView(
        QStringLiteral("share-view"),
        QStringLiteral("View screen shares in Chromium, headless or in a window on $DISPLAY (announces screen-share "
                       "signalling)."),
        QStringLiteral("headless|window"));
    const QCommandLineOption showHeartbeats(
        QStringLiteral("show-heartbeats"),
        QStringLiteral("Print the computer's heartbeat answers as well (about six lines a second)."));
    const QCommandLineOption showSignals(
        QStringLiteral("show-signals"),
        QStringLiteral("Print the screen share's signalling lines (remote_signal_v1) as well (several a second)."));
    const QCommandLineOption showProgress(
        QStringLiteral("show-progress"),
        QStringLiteral("Print the screen share's progress as well (\"* share-frames N\", once a second)."));
    parser.addOptions({qr, host, port, fingerprint, code, tokenFile, uid, scope, email, passwordFile, name, identity,
                       noTrust, renewal, offline, announce, heartbeat, writeDelay, activate, fileHost, shareView,
                       showHeartbeats, showSignals, showProgress});
    parser.process(app);

    Settings settings;
    if (parser.isSet(qr)) {
        auto target = targetFromQr(parser.value(qr));
        if (!target) {
            std::cerr << "The QR text is not a local pairing text." << std::endl;
            return 2;
        }
        settings.target = *target;
    } else {
        settings.target.host = parser.value(host);
        settings.target.port = static_cast<quint16>(parser.value(port).toUInt());
        settings.target.fingerprint = parser.value(fingerprint).toStdString();
        settings.target.code = parser.value(code).toStdString();
    }
    if (settings.target.fingerprint.empty()) {
        std::cerr << "The computer's fingerprint is required (--fingerprint or --qr)." << std::endl;
        return 2;
    }
    settings.email = parser.value(email).toStdString();
    if (!settings.email.empty()) {
        auto password = parser.isSet(passwordFile) ? readPasswordFile(parser.value(passwordFile))
                                                   : envText("QUENLO_PHONE_SIM_PASSWORD");
        if (!password && !parser.isSet(passwordFile)) {
            // Without a terminal there is nobody to ask: the first line of standard input is the
            // first command, and taking it as the password would send a command to the account
            // service and leave the phone without it.
            if (::isatty(STDIN_FILENO) != 1) {
                std::cerr << "No password: standard input is not a terminal; set QUENLO_PHONE_SIM_PASSWORD or use "
                             "--password-file."
                          << std::endl;
                return 2;
            }
            password = askPassword(settings.email);
        }
        if (!password) {
            std::cerr << "No password: type it when asked, set QUENLO_PHONE_SIM_PASSWORD or use --password-file."
                      << std::endl;
            return 2;
        }
        settings.password = *password;
    } else {
        auto token = parser.isSet(tokenFile) ? readFirstLine(parser.value(tokenFile)) : envText("QUENLO_PHONE_SIM_TOKEN");
        if (!token && !parser.isSet(offline)) {
            std::cerr << "No account: give --email, --token-file or QUENLO_PHONE_SIM_TOKEN." << std::endl;
            return 2;
        }
        settings.token = token.value_or(std::string());
        settings.uid = parser.value(uid).toStdString();
        settings.scope = parser.value(scope).toStdString();
    }
    settings.name = parser.value(name).toStdString();
    settings.identityFolder = parser.isSet(identity)
                                  ? parser.value(identity)
                                  : QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    settings.deviceTrust = !parser.isSet(noTrust);
    settings.renewal = parser.isSet(renewal);
    if (parser.isSet(offline)) {
        std::vector<std::string> modes;
        for (const QString& mode : parser.value(offline).split(QLatin1Char(','), Qt::SkipEmptyParts))
            modes.push_back(mode.trimmed().toStdString());
        settings.offlineModes = modes;
    }
    settings.announce = parser.isSet(announce);
    settings.heartbeatMillis = std::max(10, parser.value(heartbeat).toInt());
    settings.writeDelayMillis = std::max(0, parser.value(writeDelay).toInt());
    settings.activateMode = parser.value(activate).toStdString();
    settings.fileHost = parser.value(fileHost);
    settings.shareView = parser.value(shareView);
    settings.showHeartbeats = parser.isSet(showHeartbeats);
    settings.showSignals = parser.isSet(showSignals);
    settings.showProgress = parser.isSet(showProgress);
    if (!settings.shareView.isEmpty() && settings.shareView != QLatin1String("headless")
        && settings.shareView != QLatin1String("window")) {
        std::cerr << "--share-view is headless or window." << std::endl;
        return 2;
    }
    if (settings.deviceTrust && (settings.uid.empty() || settings.scope.empty()) && settings.email.empty()) {
        std::cerr << "Device trust needs --uid and --scope (or --email); or use --no-device-trust." << std::endl;
        return 2;
    }

    int exitCode = 1;
    std::optional<QCoro::Task<void>> task;
    // Started from the running event loop, so an early end still reaches exit().
    QTimer::singleShot(0, &app, [&]() { task.emplace(runAndExit(settings, &exitCode)); });
    app.exec();
    return exitCode;
}
