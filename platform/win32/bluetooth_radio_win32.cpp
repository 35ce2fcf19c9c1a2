// The Bluetooth radio on Windows: the first radio from "bluetoothapis.dll", and the service record
// registered with WSASetServiceW of "ws2_32.dll" (both opened by name from the system folder). The
// socket library must already be started by the caller (the worker's socket binding did).
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0A00
#endif
#include "quenlo/platform/bluetooth_radio.h"

#include <winsock2.h>
#include <windows.h>
#include <ws2bth.h>
#include <bluetoothapis.h>

#include <cstring>
#include <string>

namespace quenlo::platform {

namespace {

using FindFirstRadioFn = HBLUETOOTH_RADIO_FIND(WINAPI*)(const BLUETOOTH_FIND_RADIO_PARAMS*, HANDLE*);
using GetRadioInfoFn = DWORD(WINAPI*)(HANDLE, PBLUETOOTH_RADIO_INFO);
using FindRadioCloseFn = BOOL(WINAPI*)(HBLUETOOTH_RADIO_FIND);
using SetServiceFn = INT(WSAAPI*)(LPWSAQUERYSETW, WSAESETSERVICEOP, DWORD);

#if defined(_WIN64)
static_assert(sizeof(BLUETOOTH_RADIO_INFO) == 520, "BLUETOOTH_RADIO_INFO must be the 520-byte x64 record");
static_assert(sizeof(WSAQUERYSETW) == 120 && sizeof(CSADDR_INFO) == 40);
#endif
static_assert(sizeof(SOCKADDR_BTH) == 30, "SOCKADDR_BTH must be packed to 30 bytes");

template <typename Fn>
Fn bindFunction(HMODULE module, const char* name)
{
    return module != nullptr ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name))) : nullptr;
}

HMODULE systemLibrary(const wchar_t* name)
{
    return LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" into the native GUID layout.
bool parseGuid(const std::string& text, GUID* guid)
{
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
        return false;
    unsigned char bytes[16];
    std::size_t at = 0;
    for (int i = 0; i < 16; ++i) {
        if (text[at] == '-')
            ++at;
        const int high = hexDigit(text[at]);
        const int low = hexDigit(text[at + 1]);
        if (high < 0 || low < 0)
            return false;
        bytes[i] = static_cast<unsigned char>((high << 4) | low);
        at += 2;
    }
    guid->Data1 = (static_cast<unsigned long>(bytes[0]) << 24) | (static_cast<unsigned long>(bytes[1]) << 16)
        | (static_cast<unsigned long>(bytes[2]) << 8) | bytes[3];
    guid->Data2 = static_cast<unsigned short>((bytes[4] << 8) | bytes[5]);
    guid->Data3 = static_cast<unsigned short>((bytes[6] << 8) | bytes[7]);
    std::memcpy(guid->Data4, bytes + 8, 8);
    return true;
}

std::wstring wide(const std::string& utf8)
{
    if (utf8.empty())
        return {};
    const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                                           nullptr, 0);
    if (length <= 0)
        return {};
    std::wstring out(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), out.data(), length);
    return out;
}

// Owns the areas the registration points into until the record is removed.
class WindowsServiceRecord final : public BluetoothServiceRecord {
public:
    WindowsServiceRecord(SetServiceFn setService, const GUID& serviceClass, std::wstring name, std::uint64_t radio,
                         std::uint32_t channel)
        : setService_(setService), guid_(serviceClass), name_(std::move(name))
    {
        address_.addressFamily = AF_BTH;
        address_.btAddr = radio;
        address_.serviceClassId = GUID{};
        address_.port = channel;
        csAddress_.LocalAddr.lpSockaddr = reinterpret_cast<LPSOCKADDR>(&address_);
        csAddress_.LocalAddr.iSockaddrLength = sizeof(SOCKADDR_BTH);
        csAddress_.iSocketType = SOCK_STREAM;
        csAddress_.iProtocol = BTHPROTO_RFCOMM;
        query_.dwSize = sizeof(WSAQUERYSETW);
        query_.lpszServiceInstanceName = name_.data();
        query_.lpServiceClassId = &guid_;
        query_.dwNameSpace = NS_BTH;
        query_.dwNumberOfCsAddrs = 1;
        query_.lpcsaBuffer = &csAddress_;
    }

    bool registerRecord() { return setService_(&query_, RNRSERVICE_REGISTER, 0) == 0; }

    bool remove() override { return setService_(&query_, RNRSERVICE_DELETE, 0) == 0; }

private:
    SetServiceFn setService_;
    GUID guid_;
    std::wstring name_;
    SOCKADDR_BTH address_{};
    CSADDR_INFO csAddress_{};
    WSAQUERYSETW query_{};
};

class WindowsBluetoothRadio final : public BluetoothRadio {
public:
    WindowsBluetoothRadio() : radios_(systemLibrary(L"bluetoothapis.dll")), sockets_(systemLibrary(L"ws2_32.dll")) {}
    ~WindowsBluetoothRadio() override
    {
        if (radios_ != nullptr)
            FreeLibrary(radios_);
        if (sockets_ != nullptr)
            FreeLibrary(sockets_);
    }

    RadioAddressQuery firstRadio() override
    {
        auto findFirst = bindFunction<FindFirstRadioFn>(radios_, "BluetoothFindFirstRadio");
        auto getInfo = bindFunction<GetRadioInfoFn>(radios_, "BluetoothGetRadioInfo");
        auto findClose = bindFunction<FindRadioCloseFn>(radios_, "BluetoothFindRadioClose");
        if (findFirst == nullptr || getInfo == nullptr || findClose == nullptr)
            return {RadioAddressQuery::Result::noRadio, 0};
        BLUETOOTH_FIND_RADIO_PARAMS params{};
        params.dwSize = sizeof params;
        HANDLE radio = nullptr;
        HBLUETOOTH_RADIO_FIND find = findFirst(&params, &radio);
        RadioAddressQuery query{RadioAddressQuery::Result::noRadio, 0};
        if (find != nullptr && radio != nullptr) {
            BLUETOOTH_RADIO_INFO info{};
            info.dwSize = sizeof info;
            if (getInfo(radio, &info) != ERROR_SUCCESS)
                query = {RadioAddressQuery::Result::unreadable, 0};
            else
                query = {RadioAddressQuery::Result::found, info.address.ullLong};
        }
        if (radio != nullptr)
            CloseHandle(radio);
        if (find != nullptr)
            findClose(find);
        return query;
    }

    std::unique_ptr<BluetoothServiceRecord> registerService(const BluetoothServiceIdentity& identity,
                                                            std::uint64_t radioAddress, std::uint32_t channel) override
    {
        auto setService = bindFunction<SetServiceFn>(sockets_, "WSASetServiceW");
        GUID serviceClass{};
        if (setService == nullptr || !parseGuid(identity.serviceClass, &serviceClass))
            return nullptr;
        auto record = std::make_unique<WindowsServiceRecord>(setService, serviceClass, wide(identity.name),
                                                             radioAddress, channel);
        if (!record->registerRecord())
            return nullptr;
        return record;
    }

private:
    HMODULE radios_;
    HMODULE sockets_;
};

} // namespace

std::unique_ptr<BluetoothRadio> openBluetoothRadio()
{
    return std::make_unique<WindowsBluetoothRadio>();
}

} // namespace quenlo::platform
