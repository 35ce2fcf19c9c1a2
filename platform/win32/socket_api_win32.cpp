// The socket binding's library on Windows: "ws2_32.dll" opened by name from the system folder,
// its functions bound on first use, and the host program's exports found in the running process
// (the three socket wrappers kept once found, the Wi-Fi ones looked up at each use).
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0A00
#endif
#include "quenlo/platform/socket_api.h"

#include <winsock2.h>
#include <windows.h>

#include <cstring>
#include <vector>

namespace quenlo::platform {

namespace {

using WsaStartupFn = int(WSAAPI*)(WORD, LPWSADATA);
using WsaCleanupFn = int(WSAAPI*)();
using SocketFn = SOCKET(WSAAPI*)(int, int, int);
using BindFn = int(WSAAPI*)(SOCKET, const sockaddr*, int);
using ListenFn = int(WSAAPI*)(SOCKET, int);
using IoctlFn = int(WSAAPI*)(SOCKET, long, u_long*);
using CloseFn = int(WSAAPI*)(SOCKET);
using GetNameFn = int(WSAAPI*)(SOCKET, sockaddr*, int*);
using SetOptionFn = int(WSAAPI*)(SOCKET, int, int, const char*, int);

using AcceptExportFn = std::intptr_t (*)(std::intptr_t);
using RecvExportFn = std::int32_t (*)(std::intptr_t, char*, std::int32_t);
using SendExportFn = std::int32_t (*)(std::intptr_t, const char*, std::int32_t);
using PrepareExportFn = std::int32_t (*)(std::intptr_t, const char*, const char*, std::uint64_t, std::uint32_t);
using WifiAcceptExportFn = std::intptr_t (*)(std::intptr_t, const char*, const char*, std::uint64_t, std::uint32_t);
using WifiSocketExportFn = std::int32_t (*)(std::intptr_t, const char*, const char*, std::uint32_t, std::uint16_t);

template <typename Fn>
Fn lookup(HMODULE module, const char* name)
{
    auto* function = module != nullptr ? reinterpret_cast<void*>(GetProcAddress(module, name)) : nullptr;
    if (function == nullptr)
        throw SocketFunctionMissing(name);
    return reinterpret_cast<Fn>(function);
}

class WinsockSocketApi final : public SocketApi {
public:
    explicit WinsockSocketApi(HMODULE library) : library_(library), process_(GetModuleHandleW(nullptr)) {}
    ~WinsockSocketApi() override { FreeLibrary(library_); }

    int startup(std::uint16_t version) override
    {
        // A zero-filled 512-byte work area, freed right after.
        std::vector<unsigned char> area(512, 0);
        static_assert(sizeof(WSADATA) <= 512);
        return lookup<WsaStartupFn>(library_, "WSAStartup")(version, reinterpret_cast<LPWSADATA>(area.data()));
    }

    void cleanup() override { lookup<WsaCleanupFn>(library_, "WSACleanup")(); }

    SocketHandle socket(int family, int type, int protocol) override
    {
        resolve(create_, "socket");
        const SOCKET s = create_(family, type, protocol);
        return s == INVALID_SOCKET ? kInvalidSocketHandle : static_cast<SocketHandle>(s);
    }

    int bind(SocketHandle socket, const std::uint8_t* address, int length) override
    {
        resolve(bind_, "bind");
        return bind_(static_cast<SOCKET>(socket), reinterpret_cast<const sockaddr*>(address), length);
    }

    int listen(SocketHandle socket, int backlog) override
    {
        resolve(listen_, "listen");
        return listen_(static_cast<SOCKET>(socket), backlog);
    }

    int ioctl(SocketHandle socket, std::uint32_t command, std::uint32_t* value) override
    {
        resolve(ioctl_, "ioctlsocket");
        u_long v = value != nullptr ? *value : 0;
        const int result = ioctl_(static_cast<SOCKET>(socket), static_cast<long>(command), &v);
        if (value != nullptr)
            *value = static_cast<std::uint32_t>(v);
        return result;
    }

    void closeSocket(SocketHandle socket) override
    {
        resolve(close_, "closesocket");
        close_(static_cast<SOCKET>(socket));
    }

    int getName(SocketHandle socket, std::uint8_t* address, int* length) override
    {
        resolve(getName_, "getsockname");
        return getName_(static_cast<SOCKET>(socket), reinterpret_cast<sockaddr*>(address), length);
    }

    int setOption(SocketHandle socket, int level, int name, const std::uint32_t* value, int length) override
    {
        resolve(option_, "setsockopt");
        return option_(static_cast<SOCKET>(socket), level, name, reinterpret_cast<const char*>(value), length);
    }

    SocketHandle accept(SocketHandle listener) override
    {
        if (accept_ == nullptr)
            accept_ = lookup<AcceptExportFn>(process_, "qnl_socket_accept");
        return accept_(listener);
    }

    int receive(SocketHandle socket, std::uint8_t* buffer, int size) override
    {
        if (recv_ == nullptr)
            recv_ = lookup<RecvExportFn>(process_, "qnl_socket_recv");
        return recv_(socket, reinterpret_cast<char*>(buffer), size);
    }

    int send(SocketHandle socket, const std::uint8_t* data, int length) override
    {
        if (send_ == nullptr)
            send_ = lookup<SendExportFn>(process_, "qnl_socket_send");
        return send_(socket, reinterpret_cast<const char*>(data), length);
    }

    int fileWifiPrepare(SocketHandle socket, const char* local, const char* peer, std::uint64_t luid,
                        std::uint32_t index) override
    {
        return lookup<PrepareExportFn>(process_, "qnl_file_wifi_prepare_v1")(socket, local, peer, luid, index);
    }

    SocketHandle fileWifiAccept(SocketHandle listener, const char* local, const char* peer, std::uint64_t luid,
                                std::uint32_t index) override
    {
        return lookup<WifiAcceptExportFn>(process_, "qnl_file_wifi_accept_v1")(listener, local, peer, luid, index);
    }

    int fileWifiSocket(SocketHandle socket, const char* local, const char* peer, std::uint32_t index,
                       std::uint16_t port) override
    {
        return lookup<WifiSocketExportFn>(process_, "qnl_file_wifi_socket_v1")(socket, local, peer, index, port);
    }

private:
    template <typename Fn>
    void resolve(Fn& slot, const char* name)
    {
        if (slot == nullptr)
            slot = lookup<Fn>(library_, name);
    }

    HMODULE library_;
    HMODULE process_;
    SocketFn create_ = nullptr;
    BindFn bind_ = nullptr;
    ListenFn listen_ = nullptr;
    IoctlFn ioctl_ = nullptr;
    CloseFn close_ = nullptr;
    GetNameFn getName_ = nullptr;
    SetOptionFn option_ = nullptr;
    AcceptExportFn accept_ = nullptr;
    RecvExportFn recv_ = nullptr;
    SendExportFn send_ = nullptr;
};

} // namespace

std::unique_ptr<SocketApi> openSocketApi()
{
    HMODULE library = LoadLibraryExW(L"ws2_32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (library == nullptr)
        return nullptr;
    return std::make_unique<WinsockSocketApi>(library);
}

} // namespace quenlo::platform
