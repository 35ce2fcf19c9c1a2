#pragma once
// A small stand-in for the session host around one SessionGuard and one ControlHandoff: phones
// with lines that record what they were sent, the host's callbacks to both objects, and the line
// dispatch of frames and handoff messages. As in the real host, anything a line's handling throws
// (other than the two refinements the host answers) closes that line and only that one.
//
// Each phone plays a well-behaved phone: it sends frames with its own rising seq on the epoch it
// last learnt from a "welcome", "suspended" or accepted handoff result.
#include "core/protocol/control_handoff.h"
#include "core/random_id.h"
#include "core/protocol/session_guard.h"
#include "support/fake_clock.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quenlo::test {

inline const std::string kOwnerUid = "owner-uid";
inline const std::string kGuestUid = "guest-uid";

struct Phone {
    std::string name;
    std::string deviceId;
    std::string uid;
    std::shared_ptr<ControlSession> session;
    std::string sessionId;
    // What the phone believes its epoch is.
    std::string epoch;
    std::int64_t seq = 0;
    bool open = true;
    std::string closeReason;
    bool denialsReady = false;
    bool handoffReady = false;
    bool eligible = true;
    std::vector<Json> received;

    // Lines of that kind received so far.
    std::vector<Json> kind(const std::string& wanted) const
    {
        std::vector<Json> out;
        for (const auto& line : received) {
            if (line.value("kind", "") == wanted)
                out.push_back(line);
        }
        return out;
    }
    std::optional<Json> last(const std::string& wanted) const
    {
        auto all = kind(wanted);
        if (all.empty())
            return std::nullopt;
        return all.back();
    }
};

class PhoneBench {
public:
    explicit PhoneBench(std::set<ControlMode> hostModes = {ControlMode::mouse, ControlMode::keyboard,
                                                            ControlMode::gamepad})
        : guard(
            clock, [this](ControlSession& s) { inputExpired(s); },
            [this](ControlSession& s) { releaseSession(s); }, std::move(hostModes))
        , handoff(
              guard, clock, [this] { ++changes; }, kOwnerUid,
              [this](const std::string& id) { return handoffPeer(id); },
              [this](const std::string& id, const std::string& epoch, const HandoffIntent& intent) {
                  if (auto* p = openPhone(id); p && p->handoffReady)
                      deliver(*p, HandoffWire::prepared(intent.id(), intent.serial(), epoch));
              },
              [this](const std::string& id, const HandoffNotice& notice) {
                  if (auto* p = openPhone(id); p && p->handoffReady)
                      deliver(*p, notice.toJson());
              },
              [this](const std::string& id, const std::string& epoch) {
                  if (auto* p = openPhone(id))
                      deliver(*p, Json{{"kind", "suspended"}, {"reason", "control_handoff"}, {"epoch", epoch}});
              },
              [this] { return nextHandoffId(); })
    {
    }

    // Pairs a phone: approved into the guard, welcomed with its first epoch.
    Phone& connect(const std::string& name, const std::string& uid = kOwnerUid,
                   std::optional<std::set<ControlMode>> modes = std::nullopt)
    {
        auto phone = std::make_unique<Phone>();
        phone->name = name;
        phone->uid = uid;
        phone->deviceId = randomId();
        phone->sessionId = randomId();
        phone->epoch = randomId();
        phone->session = guard.approve(modes.value_or(guard.hostModes()), phone->deviceId, phone->epoch,
                                       phone->sessionId, uid, true);
        phones.push_back(std::move(phone));
        return *phones.back();
    }

    // The phone announces both capabilities ("activation_denials_ready", "control_handoff_ready").
    void negotiate(Phone& phone)
    {
        phone.denialsReady = true;
        handle(phone, [&] {
            HandoffWire::parseReady(Json{{"kind", "control_handoff_ready"}});
            if (!phone.session->hasMode(ControlMode::keyboard))
                throw ProtocolException("handoff_forbidden");
            phone.handoffReady = true;
        });
    }

    // What the host does with one frame line of a welcomed phone.
    void frame(Phone& phone, Command command, Json payload = Json::object(), std::optional<std::string> epoch = {},
               std::optional<std::int64_t> seq = {})
    {
        if (!phone.open)
            return;
        const std::int64_t n = seq ? *seq : ++phone.seq;
        Frame f(phone.sessionId, epoch.value_or(phone.epoch), n, command, std::move(payload));
        if (phone.session->retiredEpoch(f.epoch())) {
            ++dropped;
            return;
        }
        handle(phone, [&] {
            if (command == Command::activate && f.payload().contains("handoff") && !phone.handoffReady)
                throw ProtocolException("handoff_not_negotiated");
            std::shared_ptr<ControlSession> session;
            try {
                session = guard.accept(f, phone.denialsReady);
            } catch (const InputEpochExpired&) {
                ++dropped;
                return;
            } catch (const ActivationDenied& denied) {
                handoff.stopped(phone.sessionId);
                deliver(phone, Json{{"kind", "activation_denied"}, {"seq", n}, {"reason", denied.reason()}});
                ++changes;
                return;
            }
            if (guard.inputPaused()) {
                if (command == Command::heartbeat)
                    deliver(phone, Json{{"kind", "heartbeat"}, {"active", false}, {"seq", n}});
                else if (command == Command::activate)
                    deliver(phone, Json{{"kind", "suspended"}, {"reason", "host_paused"}});
                return;
            }
            if (command == Command::heartbeat)
                deliver(phone, Json{{"kind", "heartbeat"}, {"active", session->active()}, {"seq", n}});
            if (command == Command::activate) {
                handoff.activated(phone.sessionId);
                deliver(phone, Json{{"kind", "activated"}, {"mode", controlModeName(*session->mode())}, {"seq", n}});
            }
            if (command == Command::suspend || command == Command::releaseAll)
                handoff.stopped(phone.sessionId);
            if (command == Command::mouseShortcut || command == Command::gamepadShortcut) {
                for (const auto& t : session->takeChordTransitions())
                    injectedKeys.push_back((t.down ? "+" : "-") + t.key);
            }
        });
    }

    void heartbeat(Phone& phone) { frame(phone, Command::heartbeat); }
    void activate(Phone& phone, const std::string& mode, Json extra = Json::object())
    {
        Json payload{{"mode", mode}};
        for (auto it = extra.begin(); it != extra.end(); ++it)
            payload[it.key()] = it.value();
        frame(phone, Command::activate, payload);
    }

    // Handoff lines of a phone, parsed and routed as the host does.
    void request(Phone& phone, const Json& message)
    {
        handle(phone, [&] {
            if (!phone.handoffReady)
                throw ProtocolException("handoff_not_negotiated");
            lastCode = handoff.request(phone.sessionId, HandoffWire::parseRequest(message));
        });
    }
    void answer(Phone& phone, const Json& message)
    {
        handle(phone, [&] {
            if (!phone.handoffReady)
                throw ProtocolException("handoff_not_negotiated");
            auto a = HandoffWire::parseAnswer(message);
            lastAnswerTaken = handoff.answer(phone.sessionId, a.id, a.serial, a.accept);
        });
    }
    void cancel(Phone& phone, const Json& message)
    {
        handle(phone, [&] {
            if (!phone.handoffReady)
                throw ProtocolException("handoff_not_negotiated");
            auto c = HandoffWire::parseCancel(message);
            lastAnswerTaken = handoff.cancel(phone.sessionId, c.id, c.serial);
        });
    }

    // The line ends (the phone left, or its handling failed).
    void closeLine(Phone& phone, const std::string& reason)
    {
        if (!phone.open)
            return;
        phone.open = false;
        phone.closeReason = reason;
        guard.disconnect(phone.sessionId);
        handoff.peerGone(phone.sessionId);
    }

    // The host's 50 ms tick.
    void tick()
    {
        guard.expire();
        handoff.tick();
    }

    // Lets time pass in 50 ms ticks; the listed phones send a heartbeat before every tick.
    void run(std::int64_t millis, std::vector<Phone*> talking = {})
    {
        for (std::int64_t done = 0; done < millis; done += 50) {
            clock.advanceMillis(std::min<std::int64_t>(50, millis - done));
            for (auto* p : talking)
                heartbeat(*p);
            tick();
        }
    }

    void setPaused(bool paused)
    {
        if (paused == guard.inputPaused())
            return;
        handoff.cancelAll();
        guard.setInputPaused(paused);
        if (paused) {
            for (const auto& s : guard.sessions())
                s->rotateEpoch(randomId());
        }
        for (auto& p : phones) {
            if (p->open)
                deliver(*p, Json{{"kind", "suspended"},
                                 {"reason", paused ? "host_paused" : "host_resumed"},
                                 {"epoch", p->session->epoch()}});
        }
    }

    static Json requestLine(const std::string& id, std::int64_t serial, const std::string& mode,
                            bool shortcuts = false, bool feedback = false)
    {
        return Json{{"kind", "control_handoff_request"}, {"id", id},           {"serial", serial},
                    {"mode", mode},                      {"shortcuts", shortcuts}, {"feedback", feedback}};
    }
    static Json answerLine(const std::string& id, std::int64_t serial, bool accept)
    {
        return Json{{"kind", "control_handoff_answer"}, {"id", id}, {"serial", serial}, {"accept", accept}};
    }
    static Json cancelLine(const std::string& id, std::int64_t serial)
    {
        return Json{{"kind", "control_handoff_cancel"}, {"id", id}, {"serial", serial}};
    }

    // Identifiers drawn by the handoff: queued ones first (to force collisions), then random.
    std::string nextHandoffId()
    {
        if (!queuedIds.empty()) {
            auto id = queuedIds.front();
            queuedIds.pop_front();
            return id;
        }
        return randomId();
    }

    FakeClock clock;
    std::vector<std::string> releases;     // session ids, in release order
    std::vector<std::string> expiredCalls; // session ids told their input expired
    std::vector<std::string> injectedKeys; // "+Key" / "-Key" from shortcut chords
    std::deque<std::string> queuedIds;
    std::vector<std::unique_ptr<Phone>> phones;
    std::optional<HandoffCode> lastCode;
    std::optional<bool> lastAnswerTaken;
    int changes = 0;
    int dropped = 0;
    SessionGuard guard;
    ControlHandoff handoff;

private:
    Phone* openPhone(const std::string& sessionId)
    {
        for (auto& p : phones) {
            if (p->open && p->sessionId == sessionId)
                return p.get();
        }
        return nullptr;
    }

    std::optional<HandoffPeer> handoffPeer(const std::string& sessionId)
    {
        auto* p = openPhone(sessionId);
        if (!p)
            return std::nullopt;
        return HandoffPeer{p->session, p->name, p->handoffReady, p->eligible};
    }

    void deliver(Phone& phone, Json line)
    {
        const std::string kind = line.value("kind", "");
        if ((kind == "suspended" || kind == "control_handoff_result") && line.contains("epoch"))
            phone.epoch = line["epoch"].get<std::string>();
        phone.received.push_back(std::move(line));
    }

    void inputExpired(ControlSession& session)
    {
        expiredCalls.push_back(session.id());
        handoff.stopped(session.id());
        if (auto* p = openPhone(session.id()))
            deliver(*p, Json{{"kind", "suspended"}, {"reason", "timeout"}, {"epoch", session.epoch()}});
    }

    void releaseSession(ControlSession& session) { releases.push_back(session.id()); }

    template <typename Fn>
    void handle(Phone& phone, Fn&& fn)
    {
        if (!phone.open)
            return;
        try {
            fn();
        } catch (const QuenloError& failure) {
            closeLine(phone, failure.code());
        }
    }
};

} // namespace quenlo::test
