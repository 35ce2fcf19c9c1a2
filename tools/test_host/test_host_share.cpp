#include "test_host_share.h"

#include "core/clock.h"
#include "core/protocol/session_guard.h"
#include "lan/session/lan_host.h"
#include "remote/remote_peer_error.h"
#include "workspace/workspace_share_media.h"
#include "workspace/workspace_tasks.h"

#include <QTimer>

#include <sstream>
#include <vector>

namespace quenlo::testhost {

namespace {

// How often the phone's decoded-frame count is printed while it rises.
constexpr std::int64_t kDecodedReportMicros = 2 * kMicrosPerSecond;

std::vector<std::string> words(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string word; in >> word;)
        out.push_back(word);
    return out;
}

std::optional<remote::VideoQuality> qualityNamed(const std::string& name)
{
    for (remote::VideoQuality quality : workspace::kPickerQualities)
        if (remote::qualityName(quality) == name)
            return quality;
    return std::nullopt;
}

// Fills "{code}" as the workspace page does.
std::string filled(std::string text, const std::map<std::string, std::string>& values)
{
    for (const auto& [key, value] : values) {
        const std::string slot = "{" + key + "}";
        for (auto at = text.find(slot); at != std::string::npos; at = text.find(slot, at + value.size()))
            text.replace(at, slot.size(), value);
    }
    return text;
}

} // namespace

// The picker answered from the command line: the screen the "share" command named (the first one
// when it named none) at the quality it named. Only the "share" command arms it, once.
class CommandLinePicker final : public workspace::ScreenPickerPort {
public:
    explicit CommandLinePicker(TestHostShare::Out out) : out_(std::move(out)) {}

    void arm(std::optional<std::string> screen, remote::VideoQuality quality)
    {
        screen_ = std::move(screen);
        quality_ = quality;
        armed_ = true;
    }

    void show(const workspace::ScreenPickerView& view, std::function<void(std::optional<workspace::ScreenPick>)> answer) override
    {
        out_("* share-screens " + std::to_string(view.screens.size()));
        for (std::size_t i = 0; i < view.screens.size(); ++i)
            out_("* share-screen " + std::to_string(i + 1) + " " + view.screens[i].id + " " + view.screens[i].name);
        std::optional<workspace::ScreenPick> pick;
        if (armed_) {
            armed_ = false;
            for (std::size_t i = 0; i < view.screens.size() && !pick; ++i) {
                const bool named = !screen_ || *screen_ == std::to_string(i + 1) || *screen_ == view.screens[i].id
                                   || *screen_ == view.screens[i].name;
                if (named)
                    pick = workspace::ScreenPick{i, quality_};
            }
            if (!pick)
                out_(view.screens.empty() ? std::string("share: no screen to share")
                                          : "share: no listed screen is " + screen_.value_or(std::string()));
        }
        // The answer comes on a later turn, as a dialog's would.
        QTimer::singleShot(0, [answer, pick] { answer(pick); });
    }
    bool topmost() const override { return true; }
    void close() override {}

private:
    TestHostShare::Out out_;
    std::optional<std::string> screen_;
    remote::VideoQuality quality_ = remote::VideoQuality::balanced;
    bool armed_ = false;
};

TestHostShare::TestHostShare(lan::LanHost& host, std::string ownerUid, core::BinaryMessenger* appMessenger,
                             std::string unavailable, Out out)
    : host_(host), ownerUid_(std::move(ownerUid)), unavailable_(std::move(unavailable)), out_(std::move(out)),
      picker_(std::make_shared<CommandLinePicker>(out_))
{
    // Tasks of the flows may outlive this object (a share still closing when it goes): they find
    // it gone, as the workspace's flows find a disposed workspace.
    workspace::WorkspaceShareServices services;
    std::shared_ptr<bool> gone = gone_;
    services.host = [this, gone]() -> lan::LanHost* { return *gone ? nullptr : &host_; };
    services.disposed = [gone] { return *gone; };
    services.mounted = [gone] { return !*gone; };
    services.redraw = [this, gone] {
        if (!*gone)
            report();
    };
    services.exiting = [this, gone] { return *gone || stopping_; };
    services.busy = [] { return false; };
    services.pageOpen = [] { return false; };
    services.accountUid = [uid = ownerUid_] { return uid; };
    if (appMessenger)
        services.factory = workspace::screenShareFactory({appMessenger});
    services.picker = picker_;
    flows_ = std::make_shared<workspace::WorkspaceShareFlows>(std::move(services));
}

TestHostShare::~TestHostShare()
{
    flows_->dispose();
    *gone_ = true;
}

std::optional<std::string> TestHostShare::session(const std::string& command, const std::string& typed, bool quiet)
{
    std::vector<std::string> matches;
    for (const auto& phone : host_.phones())
        if (!typed.empty() && phone.id.rfind(typed, 0) == 0)
            matches.push_back(phone.id);
    if (matches.size() == 1)
        return matches.front();
    if (!quiet)
        out_(command + ": " + (matches.empty() ? "no phone with session " + typed : "the session " + typed + " is not unique"));
    return std::nullopt;
}

bool TestHostShare::command(const std::string& line)
{
    const std::vector<std::string> w = words(line);
    if (w.empty())
        return false;
    const std::string& verb = w.front();
    if (verb != "share" && verb != "grant" && verb != "revoke" && verb != "stop")
        return false;
    const std::size_t most = verb == "share" ? 4 : 2;
    if (w.size() < 2 || w.size() > most) {
        if (verb == "revoke")
            return false;
        out_(verb == "share" ? "share: usage: share SESSION [SCREEN [economy|balanced|detail]]"
                             : verb + ": usage: " + verb + " SESSION");
        return true;
    }
    // A "revoke" of something that is no phone session is the remembered phones' revoke.
    const std::optional<std::string> id = session(verb, w[1], verb == "revoke");
    if (!id)
        return verb != "revoke";
    if (stopping_) {
        out_(verb + ": the host is stopping");
        return true;
    }

    if (verb == "share") {
        std::optional<remote::VideoQuality> quality = remote::VideoQuality::balanced;
        if (w.size() == 4) {
            quality = qualityNamed(w[3]);
            if (!quality) {
                out_("share: unknown quality " + w[3] + " (economy, balanced or detail)");
                return true;
            }
        }
        share(*id, w.size() >= 3 ? std::optional<std::string>(w[2]) : std::nullopt, quality);
        return true;
    }

    const std::shared_ptr<workspace::ScreenShareControl> current = flows_->hostShare();
    const bool ours = current && current->session() == *id;
    if (verb == "stop") {
        if (ours) {
            workspace::detail::ignoreFailure(flows_->stopHostVideo(current));
        } else if (flows_->screenPreparation() && requested_ == *id) {
            workspace::detail::ignoreFailure([](std::shared_ptr<workspace::WorkspaceShareFlows> flows) -> QCoro::Task<void> {
                auto stopping = flows->stopScreenPreparation();
                co_await std::move(stopping);
            }(flows_));
        } else {
            out_("stop: no share for that phone");
        }
    } else if (!ours) {
        out_(verb + ": no share for that phone");
    } else if (verb == "grant") {
        if (!flows_->canGrant(*current))
            out_("grant: control cannot be granted now (" + grantRefusal(*current) + ")");
        else
            workspace::detail::ignoreFailure(flows_->grantHostVideoControl(current));
    } else if (!current->controlActive() && !current->controlCleanupPending()) {
        out_("revoke: the phone has no control");
    } else {
        workspace::detail::ignoreFailure(flows_->revokeControl(current));
    }
    report();
    return true;
}

void TestHostShare::share(const std::string& session, const std::optional<std::string>& screen,
                          std::optional<remote::VideoQuality> quality)
{
    if (!host_.remoteSignalsReady(session)) {
        out_("share: the phone has not announced screen-share signalling (remote_signal_ready)");
        return;
    }
    if (!flows_->available()) {
        out_("share: screen capture is unavailable: " + unavailable_);
        return;
    }
    if (flows_->hostShare() || flows_->preparingShare() || flows_->screenPreparation()) {
        out_("share: a share is already open (stop it first)");
        return;
    }
    if (!flows_->canShareVideo(&host_, session)) {
        out_("share: the phone cannot be offered a share now (listener stopped, phone input paused or not the "
             "owner's phone)");
        return;
    }
    std::string name = session;
    for (const auto& phone : host_.phones())
        if (phone.id == session)
            name = phone.name;
    requested_ = session;
    picker_->arm(screen, quality.value_or(remote::VideoQuality::balanced));
    workspace::detail::ignoreFailure(flows_->shareScreen(&host_, session, name));
    report();
}

std::string TestHostShare::controlState(const workspace::ScreenShareControl& share) const
{
    if (flows_->grantingControl())
        return "granting";
    if (share.controlCleanupPending())
        return "cleanup";
    if (share.controlActive())
        return "active";
    return flows_->canGrant(share) ? "available" : "unavailable";
}

std::string TestHostShare::grantRefusal(const workspace::ScreenShareControl& share) const
{
    if (share.closing())
        return "the share is closing";
    if (!share.viewerCurrent())
        return "the phone is not watching: no frame receipt within the last second";
    if (!share.hasGeometry())
        return "the screen's geometry is not known yet";
    if (flows_->grantingControl() || share.controlActive() || share.controlCleanupPending() || !share.grantable())
        return "control is already given or being taken back";
    if (host_.inputPaused())
        return "phone input is paused";
    if (host_.guard().inputOwner())
        return "a phone owns desktop input";
    return "desktop input is lent or reserved";
}

void TestHostShare::deliverSignal(const std::string& session, const Json& message)
{
    const std::string type = message.value("type", std::string("?"));
    if (type == "frame_receipt") {
        const auto shown = flows_->hostShare();
        const auto count = message.find("decodedCount");
        if (shown && shown->session() == session && count != message.end() && count->is_number_integer())
            decoded_ = std::max(decoded_, count->get<std::int64_t>());
    } else {
        out_("signal " + type);
    }
    flows_->deliverSignal(session, message);
}

void TestHostShare::signalsEnded(const std::string& session)
{
    flows_->signalsEnded(session);
}

void TestHostShare::report()
{
    // Which phones may be offered a share.
    std::map<std::string, bool> available;
    for (const auto& phone : host_.phones()) {
        const bool can = flows_->canShareVideo(&host_, phone.id);
        available[phone.id] = can;
        const auto before = available_.find(phone.id);
        const bool was = before != available_.end() && before->second;
        if (can && !was)
            out_("* share-available " + phone.id + " " + phone.name);
        else if (!can && was)
            out_("* share-unavailable " + phone.id);
    }
    for (const auto& [id, was] : available_)
        if (was && !available.count(id))
            out_("* share-unavailable " + id);
    available_ = std::move(available);

    // The share itself. A share that went is looked at once more for its failure.
    const std::shared_ptr<workspace::ScreenShareControl> current = flows_->hostShare();
    if (shown_ && shown_ != current) {
        if (!failureShown_) {
            if (const auto failure = shown_->failure()) {
                std::string line = "* share-failed " + shown_->session() + " " + workspace::shareFailureCode(*failure);
                if (failure->peer)
                    line += " peer=" + std::string(remote::remotePeerErrorName(*failure->peer));
                out_(line);
            }
        }
        if (control_ != "" && control_ != "unavailable")
            out_("* share-control " + shown_->session() + " unavailable");
        if (state_ != "stopped")
            out_("* share-state " + shown_->session() + " stopped");
        state_ = "stopped";
        shown_.reset();
        failureShown_ = false;
        viewer_.reset();
        control_.clear();
    }
    std::string state = "stopped";
    if (current)
        state = current->closing() ? "closing" : current->sending() ? "sending" : "starting";
    else if (flows_->preparingShare() || flows_->screenPreparation())
        state = "preparing";
    if (current && !shown_) {
        shown_ = current;
        decoded_ = decodedShown_ = 0;
        decodedAt_ = systemClock().nowMicros();
    }
    const std::string session = current ? current->session() : requested_;
    if (state != state_) {
        out_("* share-state " + session + " " + state);
        state_ = state;
    }
    if (current) {
        if (!failureShown_) {
            if (const auto failure = current->failure()) {
                std::string line = "* share-failed " + session + " " + workspace::shareFailureCode(*failure);
                if (failure->peer)
                    line += " peer=" + std::string(remote::remotePeerErrorName(*failure->peer));
                out_(line);
                failureShown_ = true;
            }
        }
        const bool viewer = current->viewerCurrent();
        if (viewer_ != viewer) {
            // The first line only once the phone watches: a share always starts without a viewer.
            if (viewer || viewer_.value_or(false))
                out_("* share-viewer " + session + (viewer ? " current" : " stale"));
            viewer_ = viewer;
        }
        const std::string control = controlState(*current);
        if (control != control_) {
            out_("* share-control " + session + " " + control);
            control_ = control;
        }
        const std::int64_t now = systemClock().nowMicros();
        if (decoded_ > decodedShown_ && now - decodedAt_ >= kDecodedReportMicros) {
            out_("* share-decoded " + session + " " + std::to_string(decoded_));
            decodedShown_ = decoded_;
            decodedAt_ = now;
        }
    }

    // The workspace's message under the share.
    std::optional<std::string> message;
    if (flows_->videoMessage())
        message = filled(*flows_->videoMessage(), flows_->videoMessageValues());
    if (message != message_) {
        if (message)
            out_("* share-message " + *message);
        message_ = message;
    }
}

QCoro::Task<void> TestHostShare::stop()
{
    auto flows = flows_;
    stopping_ = true;
    auto stopping = flows->stopControlForTransition(&host_);
    std::exception_ptr failure;
    try {
        co_await std::move(stopping);
    } catch (...) {
        failure = std::current_exception();
    }
    report();
    shown_.reset();
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace quenlo::testhost
