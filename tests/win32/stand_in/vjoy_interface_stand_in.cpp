// A stand-in for the virtual-joystick driver's client library: the functions the program binds,
// with the driver's calling shapes, answering fixed values and remembering the last values
// written. Built as vJoyInterface.dll and put where the loader looks only by the test that needs it.
#include <windows.h>

namespace {

LONG lastAxis = 0;
UINT lastAxisDevice = 0;
UINT lastAxisUsage = 0;
BOOL lastButtonPressed = FALSE;
UCHAR lastButton = 0;

#pragma pack(push, 1)
// The driver's packet record: size, request code, then the report bytes.
struct Packet {
    DWORD size;
    DWORD command;
    const BYTE* data;
};
#pragma pack(pop)

struct ConstantReport {
    BYTE blockIndex;
    LONG magnitude;
};

} // namespace

extern "C" {

__declspec(dllexport) BOOL vJoyEnabled()
{
    return TRUE;
}

__declspec(dllexport) BOOL DriverMatch(WORD* library, WORD* driver)
{
    *library = 0x0219;
    *driver = 0x0218;
    return FALSE;
}

__declspec(dllexport) int GetVJDStatus(UINT id)
{
    return id == 1 ? 1 : 3; // free, missing
}

__declspec(dllexport) BOOL AcquireVJD(UINT id)
{
    return id == 1;
}

__declspec(dllexport) VOID RelinquishVJD(UINT)
{
}

__declspec(dllexport) BOOL GetVJDAxisMax(UINT, UINT, LONG* maximum)
{
    *maximum = 32767;
    return TRUE;
}

__declspec(dllexport) BOOL SetAxis(LONG value, UINT id, UINT usage)
{
    lastAxis = value;
    lastAxisDevice = id;
    lastAxisUsage = usage;
    return TRUE;
}

__declspec(dllexport) BOOL SetBtn(BOOL pressed, UINT, UCHAR button)
{
    lastButtonPressed = pressed;
    lastButton = button;
    return button <= 32;
}

// The callback runs at once here, on the caller's thread, with one constant-force packet.
__declspec(dllexport) VOID FfbRegisterGenCB(void (*callback)(PVOID, PVOID), PVOID data)
{
    static const BYTE report[] = {0x05, 0x03, 0x60, 0xF0};
    Packet packet{sizeof report, 0xB000F, report};
    callback(&packet, data);
}

__declspec(dllexport) DWORD Ffb_h_Eff_Constant(const Packet* packet, ConstantReport* out)
{
    if (packet == nullptr || packet->size < 4)
        return ERROR_INVALID_PARAMETER;
    out->blockIndex = packet->data[1];
    out->magnitude = static_cast<SHORT>(packet->data[2] | (packet->data[3] << 8));
    return ERROR_SUCCESS;
}

__declspec(dllexport) DWORD Ffb_h_DevGain(const Packet*, BYTE* gain)
{
    *gain = 0x80;
    return ERROR_SUCCESS;
}

// What the test reads back.
__declspec(dllexport) void standInLastAxis(LONG* value, UINT* id, UINT* usage)
{
    *value = lastAxis;
    *id = lastAxisDevice;
    *usage = lastAxisUsage;
}

__declspec(dllexport) void standInLastButton(BOOL* pressed, UCHAR* button)
{
    *pressed = lastButtonPressed;
    *button = lastButton;
}

} // extern "C"
