#include "fakes/fake_bluetooth_radio.h"

namespace quenlo::test {

namespace {

class FakeRecord final : public platform::BluetoothServiceRecord {
public:
    explicit FakeRecord(std::shared_ptr<FakeRadioState> state) : state_(std::move(state)) {}
    bool remove() override
    {
        std::lock_guard lock(state_->mutex);
        ++state_->removalAttempts;
        if (state_->removalsToRefuse > 0) {
            --state_->removalsToRefuse;
            return false;
        }
        --state_->registered;
        return true;
    }

private:
    std::shared_ptr<FakeRadioState> state_;
};

} // namespace

platform::RadioAddressQuery FakeBluetoothRadio::firstRadio()
{
    std::unique_lock lock(state_->mutex);
    state_->opened.wait(lock, [this] { return !state_->gateClosed; });
    ++state_->queries;
    return state_->answer;
}

std::unique_ptr<platform::BluetoothServiceRecord>
FakeBluetoothRadio::registerService(const platform::BluetoothServiceIdentity& identity, std::uint64_t,
                                    std::uint32_t channel)
{
    std::lock_guard lock(state_->mutex);
    ++state_->registrations;
    state_->lastChannel = channel;
    state_->lastServiceClass = identity.serviceClass;
    state_->lastName = identity.name;
    if (state_->refuseRegistration)
        return nullptr;
    ++state_->registered;
    return std::make_unique<FakeRecord>(state_);
}

} // namespace quenlo::test
