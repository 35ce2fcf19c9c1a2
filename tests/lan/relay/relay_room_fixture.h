#pragma once
// A test relay with its certificate authority, a fake clock for the relay's time limits, and an
// account provider whose answers the test scripts.
#include "core/random_id.h"
#include "fakes/fake_relay.h"
#include "fakes/relay_test_certs.h"
#include "lan/relay/relay_connector.h"
#include "core/errors.h"
#include "relay_test_util.h"
#include "support/fake_clock.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <memory>

namespace quenlo::lan::testing {

inline AccountSession account(std::string uid, std::string token, bool verified = true)
{
    return AccountSession(std::move(uid), "owner@example.com", std::move(token), verified, std::nullopt, {});
}

struct ProviderScript {
    enum class Mode { give, networkError, otherError, slow };
    Mode mode = Mode::give;
    AccountSession account = testing::account("owner-uid", "owner-id-token-2");
    int calls = 0;
    Clock* clock = nullptr;

    static QCoro::Task<AccountSession> answer(std::shared_ptr<ProviderScript> s)
    {
        s->calls += 1;
        switch (s->mode) {
        case Mode::networkError:
            throw QuenloError("network_error");
        case Mode::otherError:
            throw QuenloError("saved_session_invalid");
        case Mode::slow:
            co_await s->clock->sleep(7 * kMicrosPerSecond);
            break;
        case Mode::give:
            break;
        }
        // A copy: QCoro 0.8 moves from a non-const lvalue given to co_return.
        AccountSession copy = s->account;
        co_return copy;
    }
};

class RelayRoomTest : public ::testing::Test {
public:
    RelayRoomTest() { script_->clock = &clock_; }

    ~RelayRoomTest() override
    {
        // Let slow providers and closing sockets finish so nothing is left suspended.
        clock_.advance(60 * kMicrosPerSecond);
        test::pumpFor(std::chrono::milliseconds(20));
    }

    RelayAccountProvider provider()
    {
        auto s = script_;
        return [s]() { return ProviderScript::answer(s); };
    }

    std::unique_ptr<RelayConnector> connector(const QString& endpoint, bool trustTestCa = true)
    {
        RelayConnectorOptions options;
        if (trustTestCa)
            options.tls = ca_.clientConfiguration();
        return std::make_unique<RelayConnector>(endpoint.toStdString(), provider(), clock_, options);
    }

    Started<std::shared_ptr<RelayHostConnection>> publish(RelayConnector& c, const std::string& room,
                                                          bool guests = false, std::function<bool()> cancelled = {})
    {
        return Started<std::shared_ptr<RelayHostConnection>>(c.publish(room, owner_, guests, std::move(cancelled)));
    }

    // Publishes and waits for the acknowledgement.
    std::shared_ptr<RelayHostConnection> published(RelayConnector& c, const std::string& room)
    {
        auto p = publish(c, room);
        EXPECT_TRUE(p.finish());
        EXPECT_FALSE(p.failed()) << p.code();
        return p.failed() ? nullptr : p.value();
    }

    bool relaySawClose(const std::string& room)
    {
        auto r = relay_.room(room);
        return r && test::pumpUntil([&] { return r->closed; });
    }

    test::RelayTestCa ca_;
    test::FakeRelay relay_{ca_};
    test::FakeClock clock_;
    std::shared_ptr<ProviderScript> script_ = std::make_shared<ProviderScript>();
    AccountSession owner_ = account("owner-uid", "owner-id-token-1");
};

} // namespace quenlo::lan::testing
