#include "lan/bluetooth/windows_bluetooth_radio.h"

#include "core/errors.h"
#include "lan/sockets/windows_socket_api.h"

#include <cstdio>

namespace quenlo::lan {

std::optional<std::uint64_t> windowsBluetoothRadioAddress(platform::BluetoothRadio& radio)
{
    const auto query = radio.firstRadio();
    switch (query.result) {
    case platform::RadioAddressQuery::Result::noRadio:
        return std::nullopt;
    case platform::RadioAddressQuery::Result::unreadable:
        throw StateError("bluetooth_radio_unavailable");
    case platform::RadioAddressQuery::Result::found:
        break;
    }
    if (query.address < 1 || query.address > kMaxRadioAddress)
        throw StateError("invalid_radio_address");
    return query.address;
}

std::string bluetoothAddressText(std::uint64_t address)
{
    std::string text;
    for (int pair = 5; pair >= 0; --pair) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02X", static_cast<unsigned>((address >> (8 * pair)) & 0xFF));
        if (!text.empty())
            text += ':';
        text += digits;
    }
    return text;
}

WindowsBluetoothAdvertisement::WindowsBluetoothAdvertisement(platform::BluetoothRadio& radio,
                                                             std::uint64_t radioAddress, std::uint32_t channel)
{
    if (radioAddress < 1 || radioAddress > kMaxRadioAddress || channel < 1 || channel > kMaxRfcommChannel)
        throw FormatError("invalid_bluetooth_advertisement");
    record_ = radio.registerService({kBluetoothServiceClass, kBluetoothServiceName}, radioAddress, channel);
    if (!record_)
        throw StateError("bluetooth_advertisement_failed");
}

void WindowsBluetoothAdvertisement::close()
{
    if (!record_)
        return;
    if (!record_->remove())
        throw StateError("bluetooth_unregister_failed");
    record_.reset();
}

} // namespace quenlo::lan
