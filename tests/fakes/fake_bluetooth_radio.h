#pragma once
// A Bluetooth radio that a test scripts from its own thread while the server's worker uses it on
// another: the radio's answer, whether registering or removing the service record is refused, and
// a gate that holds the radio query until the test opens it.
#include "quenlo/platform/bluetooth_radio.h"

#include <condition_variable>
#include <memory>
#include <mutex>

namespace quenlo::test {

struct FakeRadioState {
    std::mutex mutex;
    std::condition_variable opened;
    platform::RadioAddressQuery answer{platform::RadioAddressQuery::Result::found, 0x1234567890AB};
    bool refuseRegistration = false;
    int removalsToRefuse = 0;
    bool gateClosed = false; // firstRadio waits while true
    // Seen by the test.
    int queries = 0;
    int registrations = 0;
    int removalAttempts = 0;
    int registered = 0; // records currently registered
    std::uint32_t lastChannel = 0;
    std::string lastServiceClass;
    std::string lastName;

    void openGate()
    {
        std::lock_guard lock(mutex);
        gateClosed = false;
        opened.notify_all();
    }
};

class FakeBluetoothRadio final : public platform::BluetoothRadio {
public:
    explicit FakeBluetoothRadio(std::shared_ptr<FakeRadioState> state) : state_(std::move(state)) {}

    platform::RadioAddressQuery firstRadio() override;
    std::unique_ptr<platform::BluetoothServiceRecord> registerService(const platform::BluetoothServiceIdentity& identity,
                                                                      std::uint64_t radioAddress,
                                                                      std::uint32_t channel) override;

private:
    std::shared_ptr<FakeRadioState> state_;
};

} // namespace quenlo::test
