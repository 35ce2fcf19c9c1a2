#pragma once
// Simulated phones for session-host tests: made for the harness's host and account, paired with
// the pairing code. Header-only because only test programs link the phone simulator.
#include "phone_sim.h"
#include "support/lan_host_harness.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace quenlo::test {

// A phone of that account for the harness's host, on the system clock.
inline phonesim::PhoneSimOptions phoneOptions(LanHostHarness& h, const LanHostHarness::PhoneAccount& account,
                                              int identity = 0, std::string name = "Test Phone")
{
    phonesim::PhoneSimOptions options;
    options.port = h.host->port();
    options.hostFingerprint = h.identity.fingerprint();
    options.identity = phonesim::PhoneIdentity::shared(identity);
    options.name = std::move(name);
    options.token = account.token;
    options.uid = account.uid;
    options.scope = h.api.persistenceKey();
    return options;
}

// The same on the harness's clock.
inline std::unique_ptr<phonesim::PhoneSim> makePhone(LanHostHarness& h, const LanHostHarness::PhoneAccount& account,
                                                     int identity = 0, std::string name = "Test Phone")
{
    auto options = phoneOptions(h, account, identity, std::move(name));
    options.clock = &h.clock;
    return std::make_unique<phonesim::PhoneSim>(options);
}

inline void connectPhone(phonesim::PhoneSim& phone)
{
    runTask(phone.connect());
}

// The next line of that kind, or nothing after the wait.
inline std::optional<Json> nextLine(phonesim::PhoneSim& phone, const std::string& kind, std::int64_t millis = 5000)
{
    return runTask(phone.next(kind, millis));
}

// Connects, says hello with the current code and waits for the welcome (nothing when none came).
inline std::optional<Json> pairPhone(LanHostHarness& h, phonesim::PhoneSim& phone, phonesim::HelloOptions hello = {})
{
    if (!phone.connected())
        connectPhone(phone);
    if (hello.code.empty())
        hello.code = h.host->invite().code();
    phone.sendHello(hello);
    return nextLine(phone, "welcome", 10000);
}

// The owner's phone, paired without device trust, its mouse activated; null when a step failed.
inline std::unique_ptr<phonesim::PhoneSim> mousePhone(LanHostHarness& h)
{
    auto phone = makePhone(h, h.ownerPhone());
    phonesim::HelloOptions hello;
    hello.deviceTrust = false;
    if (!pairPhone(h, *phone, hello))
        return nullptr;
    phone->activate("mouse");
    if (!nextLine(*phone, "activated"))
        return nullptr;
    return phone;
}

// Whether the host closed the phone's line within the wait.
inline bool lineClosed(phonesim::PhoneSim& phone, std::int64_t millis = 5000)
{
    return runTask(phone.waitClosed(millis));
}

inline std::vector<std::string> keysOf(const Json& object)
{
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items())
        keys.push_back(key);
    return keys;
}

} // namespace quenlo::test
