// The Bluetooth radio on Linux: the first HCI device's address from the kernel's device list, and
// the service record through BlueZ's profile manager on the system bus. The record is handed to
// BlueZ as an SDP record naming our RFCOMM channel, without a "Channel" option, so BlueZ publishes
// it and leaves the listening to our own RFCOMM socket.
#include "quenlo/platform/bluetooth_radio.h"

#include <bluetooth/bluetooth.h>
#include <bluetooth/hci.h>
#include <gio/gio.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <string>
#include <vector>

namespace quenlo::platform {

namespace {

constexpr int kBusCallTimeoutMillis = 5000;

std::string xmlEscaped(const std::string& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c; break;
        }
    }
    return out;
}

// Service class, L2CAP + RFCOMM on the channel, public browse group, name.
std::string serviceRecordXml(const BluetoothServiceIdentity& identity, std::uint32_t channel)
{
    char channelText[8];
    std::snprintf(channelText, sizeof channelText, "0x%02X", static_cast<unsigned>(channel));
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" ?><record>")
        + "<attribute id=\"0x0001\"><sequence><uuid value=\"" + xmlEscaped(identity.serviceClass)
        + "\"/></sequence></attribute>"
        + "<attribute id=\"0x0004\"><sequence><sequence><uuid value=\"0x0100\"/></sequence>"
        + "<sequence><uuid value=\"0x0003\"/><uint8 value=\"" + channelText + "\"/></sequence></sequence></attribute>"
        + "<attribute id=\"0x0005\"><sequence><uuid value=\"0x1002\"/></sequence></attribute>"
        + "<attribute id=\"0x0100\"><text value=\"" + xmlEscaped(identity.name) + "\"/></attribute>" + "</record>";
}

class BluezServiceRecord final : public BluetoothServiceRecord {
public:
    BluezServiceRecord(GDBusConnection* bus, std::string path) : bus_(bus), path_(std::move(path)) {}
    ~BluezServiceRecord() override
    {
        if (bus_ != nullptr)
            g_object_unref(bus_);
    }

    bool remove() override
    {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(bus_, "org.bluez", "/org/bluez", "org.bluez.ProfileManager1",
                                                      "UnregisterProfile", g_variant_new("(o)", path_.c_str()),
                                                      nullptr, G_DBUS_CALL_FLAGS_NONE, kBusCallTimeoutMillis, nullptr,
                                                      &error);
        if (reply == nullptr) {
            g_clear_error(&error);
            return false;
        }
        g_variant_unref(reply);
        return true;
    }

private:
    GDBusConnection* bus_;
    std::string path_;
};

class LinuxBluetoothRadio final : public BluetoothRadio {
public:
    RadioAddressQuery firstRadio() override
    {
        const int fd = ::socket(AF_BLUETOOTH, SOCK_RAW | SOCK_CLOEXEC, BTPROTO_HCI);
        if (fd < 0) {
            const bool absent = errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT || errno == ESOCKTNOSUPPORT;
            return {absent ? RadioAddressQuery::Result::noRadio : RadioAddressQuery::Result::unreadable, 0};
        }
        RadioAddressQuery query = readFirst(fd);
        ::close(fd);
        return query;
    }

    std::unique_ptr<BluetoothServiceRecord> registerService(const BluetoothServiceIdentity& identity, std::uint64_t,
                                                            std::uint32_t channel) override
    {
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
        if (bus == nullptr) {
            g_clear_error(&error);
            return nullptr;
        }
        static std::atomic<unsigned> counter{0};
        const std::string path = "/org/quenlo/bluetooth/rfcomm" + std::to_string(::getpid()) + "_"
            + std::to_string(counter.fetch_add(1));
        const std::string record = serviceRecordXml(identity, channel);

        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&options, "{sv}", "Name", g_variant_new_string(identity.name.c_str()));
        g_variant_builder_add(&options, "{sv}", "Role", g_variant_new_string("server"));
        g_variant_builder_add(&options, "{sv}", "ServiceRecord", g_variant_new_string(record.c_str()));
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.bluez", "/org/bluez", "org.bluez.ProfileManager1", "RegisterProfile",
            g_variant_new("(osa{sv})", path.c_str(), identity.serviceClass.c_str(), &options), nullptr,
            G_DBUS_CALL_FLAGS_NONE, kBusCallTimeoutMillis, nullptr, &error);
        if (reply == nullptr) {
            g_clear_error(&error);
            g_object_unref(bus);
            return nullptr;
        }
        g_variant_unref(reply);
        return std::make_unique<BluezServiceRecord>(bus, path);
    }

private:
    static RadioAddressQuery readFirst(int fd)
    {
        std::vector<char> storage(sizeof(hci_dev_list_req) + HCI_MAX_DEV * sizeof(hci_dev_req));
        auto* list = reinterpret_cast<hci_dev_list_req*>(storage.data());
        list->dev_num = HCI_MAX_DEV;
        if (::ioctl(fd, HCIGETDEVLIST, list) < 0)
            return {RadioAddressQuery::Result::unreadable, 0};
        if (list->dev_num == 0)
            return {RadioAddressQuery::Result::noRadio, 0};
        int first = INT_MAX;
        for (int i = 0; i < list->dev_num; ++i)
            first = std::min<int>(first, list->dev_req[i].dev_id);
        hci_dev_info info{};
        info.dev_id = static_cast<std::uint16_t>(first);
        if (::ioctl(fd, HCIGETDEVINFO, &info) < 0)
            return {RadioAddressQuery::Result::unreadable, 0};
        std::uint64_t address = 0;
        for (int i = 5; i >= 0; --i)
            address = (address << 8) | info.bdaddr.b[i];
        return {RadioAddressQuery::Result::found, address};
    }
};

} // namespace

std::unique_ptr<BluetoothRadio> openBluetoothRadio()
{
    return std::make_unique<LinuxBluetoothRadio>();
}

} // namespace quenlo::platform
