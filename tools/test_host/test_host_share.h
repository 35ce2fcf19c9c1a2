#pragma once
// The test host's screen share: the workspace's own share flows over the host program's capture
// service, driven by standard-input commands instead of the phone card, the picker and the control
// card, and reported as "* share-…" lines.
//
// Consent comes only from these commands, exactly as it comes only from the buttons in the
// program: "share" stands for the phone card's button and the picker's choice, "grant" for the
// control card's question answered with "Kontrole izin ver". Phone messages reach only the running
// share of that phone, through the flows.
//
// Commands (SESSION is a phone's session id as printed by "* share-available", or a unique start
// of it):
//   share SESSION [SCREEN [QUALITY]]  SCREEN: the number of a listed screen (1 = the first), its
//                                     id or its name; QUALITY: economy, balanced (the default) or
//                                     detail
//   grant SESSION                     gives the watching phone mouse and keyboard control
//   revoke SESSION                    takes control back (the video goes on)
//   stop SESSION                      ends the share
// Lines:
//   * share-available SESSION NAME    a share may be offered to that phone (it announced its
//                                     screen-share signalling); * share-unavailable SESSION
//   * share-screens COUNT, * share-screen N ID NAME   the picker's list
//   * share-state SESSION preparing|starting|sending|closing|stopped
//   * share-failed SESSION CODE [peer=ERROR]          CODE as the workspace shows it (RD-HOST-…)
//   * share-message TEXT              the message the workspace shows under the share
//   * share-viewer SESSION current|stale               the phone proves it decodes the video
//   * share-decoded SESSION COUNT     the phone's decoded-frame count from its receipts (every 2 s)
//   * share-control SESSION unavailable|available|granting|active|cleanup
#include "core/json.h"
#include "core/method_channel.h"
#include "workspace/workspace_share.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

namespace quenlo::lan {
class LanHost;
}

namespace quenlo::testhost {

class CommandLinePicker;

class TestHostShare {
public:
    using Out = std::function<void(const std::string& line)>;

    // `appMessenger` is the application's end of the capture channel; null when the capture
    // service could not start (`unavailable` says why), and then every share is refused.
    TestHostShare(lan::LanHost& host, std::string ownerUid, core::BinaryMessenger* appMessenger,
                  std::string unavailable, Out out);
    ~TestHostShare();
    TestHostShare(const TestHostShare&) = delete;
    TestHostShare& operator=(const TestHostShare&) = delete;

    // Runs "share", "grant", "revoke" or "stop"; false when the line is none of them (a "revoke"
    // whose argument names no phone session is left to the caller: it may be a remembered phone).
    bool command(const std::string& line);

    // The session host's callbacks.
    void deliverSignal(const std::string& session, const Json& message);
    void signalsEnded(const std::string& session);

    // Prints what changed since the last call.
    void report();

    // Before the host stops: the preparation, the share and then the session host itself.
    QCoro::Task<void> stop();

private:
    // The phone session named by a typed id or unique start of it; prints why not (with the
    // command's name) and answers nothing.
    std::optional<std::string> session(const std::string& command, const std::string& typed, bool quiet = false);
    std::string controlState(const workspace::ScreenShareControl& share) const;
    std::string grantRefusal(const workspace::ScreenShareControl& share) const;
    void share(const std::string& session, const std::optional<std::string>& screen,
               std::optional<remote::VideoQuality> quality);

    lan::LanHost& host_;
    std::string ownerUid_;
    std::string unavailable_;
    Out out_;
    std::shared_ptr<CommandLinePicker> picker_;
    std::shared_ptr<workspace::WorkspaceShareFlows> flows_;
    bool stopping_ = false;
    std::shared_ptr<bool> gone_ = std::make_shared<bool>(false);

    // What was printed last.
    std::map<std::string, bool> available_;
    std::string requested_; // the session of the latest "share"
    std::shared_ptr<workspace::ScreenShareControl> shown_;
    std::string state_ = "stopped";
    bool failureShown_ = false;
    std::optional<bool> viewer_;
    std::string control_;
    std::optional<std::string> message_;
    std::int64_t decoded_ = 0;
    std::int64_t decodedShown_ = 0;
    std::int64_t decodedAt_ = 0;
};

} // namespace quenlo::testhost
