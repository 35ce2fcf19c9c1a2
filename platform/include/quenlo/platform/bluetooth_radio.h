#pragma once
// The computer's Bluetooth radio as the RFCOMM server needs it: the address of the first local
// radio, and a service record that lets a phone paired in the system's Bluetooth settings find
// the server's RFCOMM channel. Windows serves it with the Bluetooth radio functions and
// WSASetServiceW; Linux with the HCI device list and BlueZ's profile manager on the system bus.
// Calls are synchronous; they run on the server's worker thread.
#include <cstdint>
#include <memory>
#include <string>

namespace quenlo::platform {

struct RadioAddressQuery {
    enum class Result { found, noRadio, unreadable };
    Result result = Result::noRadio;
    std::uint64_t address = 0; // 48-bit Bluetooth address as a number, when found
};

struct BluetoothServiceIdentity {
    std::string serviceClass; // lower-case UUID text, "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx"
    std::string name;         // UTF-8
};

class BluetoothServiceRecord {
public:
    virtual ~BluetoothServiceRecord() = default;
    // Removes the record. False when the system refused: the record stays registered and remove
    // may be called again.
    virtual bool remove() = 0;
};

class BluetoothRadio {
public:
    virtual ~BluetoothRadio() = default;
    virtual RadioAddressQuery firstRadio() = 0;
    // Registers the service on the radio's RFCOMM channel; nullptr when refused.
    virtual std::unique_ptr<BluetoothServiceRecord> registerService(const BluetoothServiceIdentity& identity,
                                                                    std::uint64_t radioAddress,
                                                                    std::uint32_t channel) = 0;
};

std::unique_ptr<BluetoothRadio> openBluetoothRadio();

} // namespace quenlo::platform
