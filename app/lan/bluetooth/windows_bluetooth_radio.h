#pragma once
// The first local Bluetooth radio and the service record of the RFCOMM server: the app's own
// service class, so a phone already paired in the system's Bluetooth settings finds the channel.
#include "quenlo/platform/bluetooth_radio.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quenlo::lan {

// {51F05B94-F5E2-43DC-9A1A-EF9B86352291}
inline constexpr const char* kBluetoothServiceClass = "51f05b94-f5e2-43dc-9a1a-ef9b86352291";
inline constexpr const char* kBluetoothServiceName = "Quenlo RFCOMM";
inline constexpr std::uint32_t kMaxRfcommChannel = 30;

// The radio's address, or nothing when the computer has no radio. StateError
// "bluetooth_radio_unavailable" when the radio cannot be read, "invalid_radio_address" when it
// reports an address outside 1 to 2^48 - 1.
std::optional<std::uint64_t> windowsBluetoothRadioAddress(platform::BluetoothRadio& radio);

// "12:34:56:78:90:AB": twelve upper-case hexadecimal digits, zero-padded, in pairs from the most
// significant end.
std::string bluetoothAddressText(std::uint64_t address);

// The registered service record; removed by close().
class WindowsBluetoothAdvertisement {
public:
    // FormatError "invalid_bluetooth_advertisement" for an address outside 1 to 2^48 - 1 or a
    // channel outside 1 to 30; StateError "bluetooth_advertisement_failed" when refused.
    WindowsBluetoothAdvertisement(platform::BluetoothRadio& radio, std::uint64_t radioAddress, std::uint32_t channel);
    // Nothing when already closed; StateError "bluetooth_unregister_failed" when the system refuses,
    // leaving the record registered so close can be called again.
    void close();
    bool closed() const { return !record_; }

private:
    std::unique_ptr<platform::BluetoothServiceRecord> record_;
};

} // namespace quenlo::lan
