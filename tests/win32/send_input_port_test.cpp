// The input port on the system's own SendInput, seen the way a Windows application sees it: the
// cursor position, the messages a focused top-level window receives and the asynchronous key
// state. Mouse acceleration is switched off first, as the relative moves are exact only without it.
#include "support/win32_test_support.h"

#include "native_input_output.h"
#include "quenlo/platform/input_port.h"

#include <windows.h>
#include <windowsx.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

namespace quenlo::platform {
namespace {

using win32test::pumpUntil;

struct WindowEvent {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};

std::vector<WindowEvent>& events()
{
    static std::vector<WindowEvent> list;
    return list;
}

LRESULT CALLBACK recordingProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_KEYDOWN: case WM_KEYUP: case WM_SYSKEYDOWN: case WM_SYSKEYUP: case WM_CHAR:
    case WM_LBUTTONDOWN: case WM_LBUTTONUP: case WM_RBUTTONDOWN: case WM_RBUTTONUP:
    case WM_MBUTTONDOWN: case WM_MBUTTONUP: case WM_XBUTTONDOWN: case WM_XBUTTONUP:
    case WM_MOUSEWHEEL: case WM_MOUSEHWHEEL:
        events().push_back({message, wParam, lParam});
        break;
    default:
        break;
    }
    if (message == WM_XBUTTONDOWN || message == WM_XBUTTONUP)
        return TRUE;
    return DefWindowProcW(window, message, wParam, lParam);
}

// Relative moves are 1:1 only with "enhance pointer precision" off (no thresholds, no doubling)
// and the middle pointer speed. Under Wine the setting is written to the prefix's profile and
// stays; on Windows the user's own setting comes back when the tests end.
class MouseAccelerationOff : public ::testing::Environment {
public:
    void SetUp() override
    {
        ASSERT_TRUE(SystemParametersInfoW(SPI_GETMOUSE, 0, saved_, 0));
        ASSERT_TRUE(SystemParametersInfoW(SPI_GETMOUSESPEED, 0, &savedSpeed_, 0));
        int mouse[3] = {0, 0, 0};
        ASSERT_TRUE(SystemParametersInfoW(SPI_SETMOUSE, 0, mouse, SPIF_UPDATEINIFILE | SPIF_SENDCHANGE));
        ASSERT_TRUE(SystemParametersInfoW(SPI_SETMOUSESPEED, 0, reinterpret_cast<PVOID>(static_cast<INT_PTR>(10)),
                                          SPIF_UPDATEINIFILE | SPIF_SENDCHANGE));
    }
    void TearDown() override
    {
        if (win32test::runningUnderWine())
            return;
        SystemParametersInfoW(SPI_SETMOUSE, 0, saved_, SPIF_UPDATEINIFILE | SPIF_SENDCHANGE);
        SystemParametersInfoW(SPI_SETMOUSESPEED, 0, reinterpret_cast<PVOID>(static_cast<INT_PTR>(savedSpeed_)),
                              SPIF_UPDATEINIFILE | SPIF_SENDCHANGE);
    }

private:
    int saved_[3] = {};
    int savedSpeed_ = 10;
};
const auto* const accelerationOff = ::testing::AddGlobalTestEnvironment(new MouseAccelerationOff);

// One top-level window for all the tests, left for the process's end to remove: destroying a
// window waits for the X server's unmap under Wine (about 2 s each time).
HWND probeWindow()
{
    static HWND window = [] {
        WNDCLASSW type{};
        type.lpfnWndProc = recordingProc;
        type.hInstance = GetModuleHandleW(nullptr);
        type.lpszClassName = L"QuenloInputProbe";
        type.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
        RegisterClassW(&type);
        return CreateWindowExW(WS_EX_TOPMOST, L"QuenloInputProbe", L"input probe", WS_POPUP | WS_VISIBLE, 100, 100,
                               400, 300, nullptr, nullptr, type.hInstance, nullptr);
    }();
    return window;
}

class SendInputPortTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        port = openSystemInputPort();
        width = GetSystemMetrics(SM_CXSCREEN);
        height = GetSystemMetrics(SM_CYSCREEN);
        ASSERT_GT(width, 400);
        ASSERT_GT(height, 400);
        window = probeWindow();
        ASSERT_NE(window, nullptr);
        SetForegroundWindow(window);
        SetActiveWindow(window);
        SetFocus(window);
        ASSERT_TRUE(pumpUntil([&] { return GetForegroundWindow() == window && GetFocus() == window; }))
            << "the probe window did not get the focus";
        events().clear();
    }
    void TearDown() override
    {
        // No test may leave anything down for the next one.
        if (port) {
            for (int vk : {VK_SHIFT, VK_CONTROL, VK_MENU, static_cast<int>('A')})
                send(std::vector<NativeInput>{NativeInput::keyboard(static_cast<std::uint16_t>(vk), 0, kKeyUp)});
            send({NativeInput::mouse(0, 0, 0, kMouseLeftUp | kMouseRightUp | kMouseMiddleUp)});
        }
        pumpUntil([] { return true; });
        events().clear();
    }

    std::uint32_t send(std::vector<NativeInput> records)
    {
        return port->sendInput(static_cast<std::uint32_t>(records.size()), records.data(), kNativeInputSize);
    }
    static std::vector<NativeInput> unicode(std::u16string_view text)
    {
        std::vector<NativeInput> out;
        for (char16_t unit : text) {
            out.push_back(NativeInput::keyboard(0, unit, kKeyUnicode));
            out.push_back(NativeInput::keyboard(0, unit, kKeyUnicode | kKeyUp));
        }
        return out;
    }
    // The cursor once it has reached (x, y), or where it is after 2 s: the system moves it after
    // SendInput returns.
    POINT cursorAt(LONG x, LONG y)
    {
        POINT p{-1, -1};
        pumpUntil([&] { return GetCursorPos(&p) && p.x == x && p.y == y; }, std::chrono::seconds(2));
        return p;
    }
    // The absolute record the application makes for a pixel (as in the Linux port's test).
    NativeInput absoluteTo(int x, int y) const
    {
        return NativeInput::mouse(x * kAbsoluteRange / width + 1, y * kAbsoluteRange / height + 1, 0,
                                  kMouseMove | kMouseAbsolute);
    }
    // Only the top bit of the asynchronous state is documented as "down now"; the lowest one
    // (pressed since the last query) is not to be relied on.
    bool down(int vk) { return (static_cast<std::uint16_t>(port->asyncKeyState(vk)) & 0x8000) != 0; }
    // The system applies injected input after SendInput returns, so a state is waited for.
    bool becomes(int vk, bool state)
    {
        return pumpUntil([&] { return down(vk) == state; }, std::chrono::seconds(2));
    }
    std::size_t count(UINT message) const
    {
        return static_cast<std::size_t>(
            std::count_if(events().begin(), events().end(), [&](const WindowEvent& e) { return e.message == message; }));
    }
    std::u16string typed() const
    {
        std::u16string text;
        for (const auto& e : events())
            if (e.message == WM_CHAR)
                text.push_back(static_cast<char16_t>(e.wParam));
        return text;
    }

    std::unique_ptr<InputPort> port;
    HWND window = nullptr;
    int width = 0;
    int height = 0;
};

TEST_F(SendInputPortTest, TheInteractiveDesktopIsTheInputDesktop)
{
    EXPECT_TRUE(port->interactiveDesktop());
    EXPECT_TRUE(isInteractiveConsoleDesktop());
}

// Windows maps normalised coordinates 0..65535 onto the screen: 0 is the left (top) edge and
// 65535 the right (bottom) one; the application's own mapping of a pixel lands on that pixel.
TEST_F(SendInputPortTest, AbsoluteMovesLandOnTheNormalisedPoint)
{
    struct Case {
        std::int32_t dx, dy;
        LONG x, y;
    };
    const std::vector<Case> cases = {
        {0, 0, 0, 0},
        {65535, 65535, width - 1, height - 1},
        {32768, 32768, width / 2, height / 2},
        {65535, 0, width - 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.dx << "," << c.dy);
        ASSERT_EQ(send({NativeInput::mouse(c.dx, c.dy, 0, kMouseMove | kMouseAbsolute)}), 1u);
        const POINT p = cursorAt(c.x, c.y);
        EXPECT_EQ(p.x, c.x);
        EXPECT_EQ(p.y, c.y);
    }
    for (auto [x, y] : {std::pair{300, 250}, std::pair{1, 1}, std::pair{width - 2, height - 2}, std::pair{150, 160}}) {
        SCOPED_TRACE(::testing::Message() << "pixel " << x << "," << y);
        ASSERT_EQ(send({absoluteTo(x, y)}), 1u);
        const POINT p = cursorAt(x, y);
        EXPECT_EQ(p.x, x);
        EXPECT_EQ(p.y, y);
    }
    // The virtual-desktop flag covers the same single screen here.
    ASSERT_EQ(send({NativeInput::mouse(65535, 65535, 0, kMouseMove | kMouseAbsolute | kMouseVirtualDesk)}), 1u);
    const LONG right = GetSystemMetrics(SM_XVIRTUALSCREEN) + GetSystemMetrics(SM_CXVIRTUALSCREEN) - 1;
    const LONG bottom = GetSystemMetrics(SM_YVIRTUALSCREEN) + GetSystemMetrics(SM_CYVIRTUALSCREEN) - 1;
    const POINT p = cursorAt(right, bottom);
    EXPECT_EQ(std::make_pair(p.x, p.y), std::make_pair(right, bottom));
}

TEST_F(SendInputPortTest, RelativeMotionMovesThePointerByExactlyThatAmount)
{
    ASSERT_EQ(send({absoluteTo(300, 250)}), 1u);
    ASSERT_EQ(cursorAt(300, 250).x, 300);
    ASSERT_EQ(send({NativeInput::mouse(7, -3, 0, kMouseMove)}), 1u);
    POINT p = cursorAt(307, 247);
    EXPECT_EQ(std::make_pair(p.x, p.y), std::make_pair(307L, 247L));
    ASSERT_EQ(send({NativeInput::mouse(-57, 40, 0, kMouseMove)}), 1u);
    p = cursorAt(250, 287);
    EXPECT_EQ(std::make_pair(p.x, p.y), std::make_pair(250L, 287L));
    // Moves past the edge stop at it.
    ASSERT_EQ(send({NativeInput::mouse(-5000, -5000, 0, kMouseMove)}), 1u);
    p = cursorAt(0, 0);
    EXPECT_EQ(std::make_pair(p.x, p.y), std::make_pair(0L, 0L));
}

TEST_F(SendInputPortTest, VirtualKeysReachTheFocusedWindowAndShiftApplies)
{
    const std::vector<NativeInput> keys = {
        NativeInput::keyboard('A', 0, 0), NativeInput::keyboard('A', 0, kKeyUp),
        NativeInput::keyboard(VK_SHIFT, 0, 0), NativeInput::keyboard('B', 0, 0), NativeInput::keyboard('B', 0, kKeyUp),
        NativeInput::keyboard(VK_SHIFT, 0, kKeyUp),
        NativeInput::keyboard('7', 0, 0), NativeInput::keyboard('7', 0, kKeyUp),
        NativeInput::keyboard(VK_F5, 0, 0), NativeInput::keyboard(VK_F5, 0, kKeyUp),
        NativeInput::keyboard(VK_LEFT, 0, kKeyExtended), NativeInput::keyboard(VK_LEFT, 0, kKeyExtended | kKeyUp),
    };
    ASSERT_EQ(send(keys), keys.size());
    pumpUntil([&] { return count(WM_KEYUP) >= 6; });
    std::vector<std::pair<WPARAM, bool>> pressed; // key, extended
    for (const auto& e : events())
        if (e.message == WM_KEYDOWN)
            pressed.emplace_back(e.wParam, (e.lParam & (1 << 24)) != 0);
    const std::vector<std::pair<WPARAM, bool>> expected = {
        {'A', false}, {VK_SHIFT, false}, {'B', false}, {'7', false}, {VK_F5, false}, {VK_LEFT, true}};
    EXPECT_EQ(pressed, expected);
    EXPECT_EQ(typed(), u"aB7");
    EXPECT_TRUE(becomes(VK_SHIFT, false));
    EXPECT_TRUE(becomes('A', false));
}

// Each UTF-16 unit arrives as one WM_CHAR, a surrogate pair as its two halves in order.
TEST_F(SendInputPortTest, TextUnitsArriveAsCharactersIncludingSurrogatePairs)
{
    const std::u16string text = u"aZ \u00e9\u20ac \U0001F600!\u015f";
    ASSERT_EQ(send(unicode(text)), text.size() * 2);
    pumpUntil([&] { return typed().size() >= text.size(); });
    EXPECT_EQ(typed(), text);
    for (const auto& e : events())
        if (e.message == WM_KEYDOWN) {
            EXPECT_EQ(e.wParam, static_cast<WPARAM>(VK_PACKET));
        }
}

TEST_F(SendInputPortTest, AsyncKeyStateFollowsKeysAndButtons)
{
    ASSERT_EQ(send({absoluteTo(200, 200)}), 1u);
    EXPECT_TRUE(becomes(VK_SHIFT, false));
    ASSERT_EQ(send({NativeInput::keyboard(VK_SHIFT, 0, 0)}), 1u);
    const bool shiftDown = becomes(VK_SHIFT, true);
    if (!shiftDown && win32test::runningUnderWine()) {
        // Wine on a freshly made prefix sometimes leaves the asynchronous state of an injected
        // key up although the key reached the window; Windows always sets it.
        send({NativeInput::keyboard(VK_SHIFT, 0, kKeyUp)});
        GTEST_SKIP() << "Wine left the injected Shift's asynchronous state up";
    }
    EXPECT_TRUE(shiftDown);
    EXPECT_TRUE(becomes(VK_LSHIFT, true));
    EXPECT_TRUE(becomes(VK_RSHIFT, false));
    ASSERT_EQ(send({NativeInput::keyboard(VK_SHIFT, 0, kKeyUp)}), 1u);
    EXPECT_TRUE(becomes(VK_SHIFT, false));

    for (auto [vk, press, release] : {std::tuple{VK_LBUTTON, kMouseLeftDown, kMouseLeftUp},
                                std::tuple{VK_RBUTTON, kMouseRightDown, kMouseRightUp},
                                std::tuple{VK_MBUTTON, kMouseMiddleDown, kMouseMiddleUp}}) {
        SCOPED_TRACE(vk);
        EXPECT_TRUE(becomes(vk, false));
        ASSERT_EQ(send({NativeInput::mouse(0, 0, 0, press)}), 1u);
        EXPECT_TRUE(becomes(vk, true));
        ASSERT_EQ(send({NativeInput::mouse(0, 0, 0, release)}), 1u);
        EXPECT_TRUE(becomes(vk, false));
    }
}

TEST_F(SendInputPortTest, ButtonsAndWheelReachTheWindowUnderThePointer)
{
    ASSERT_EQ(send({absoluteTo(150, 160)}), 1u);
    const std::vector<NativeInput> clicks = {
        NativeInput::mouse(0, 0, 0, kMouseLeftDown), NativeInput::mouse(0, 0, 0, kMouseLeftUp),
        NativeInput::mouse(0, 0, 0, kMouseRightDown | kMouseRightUp),
        NativeInput::mouse(0, 0, 0, kMouseMiddleDown), NativeInput::mouse(0, 0, 0, kMouseMiddleUp),
        NativeInput::mouse(0, 0, kXButton1, kMouseXDown), NativeInput::mouse(0, 0, kXButton1, kMouseXUp),
        NativeInput::mouse(0, 0, kXButton2, kMouseXDown), NativeInput::mouse(0, 0, kXButton2, kMouseXUp),
        NativeInput::mouse(0, 0, static_cast<std::uint32_t>(-240), kMouseWheel),
        NativeInput::mouse(0, 0, 60, kMouseHWheel),
    };
    ASSERT_EQ(send(clicks), clicks.size());
    pumpUntil([&] { return count(WM_MOUSEHWHEEL) >= 1; });
    std::vector<std::pair<UINT, int>> seen; // message, button or wheel units
    for (const auto& e : events()) {
        int detail = 0;
        if (e.message == WM_XBUTTONDOWN || e.message == WM_XBUTTONUP)
            detail = GET_XBUTTON_WPARAM(e.wParam);
        else if (e.message == WM_MOUSEWHEEL || e.message == WM_MOUSEHWHEEL)
            detail = GET_WHEEL_DELTA_WPARAM(e.wParam);
        else if (e.message >= WM_LBUTTONDOWN && e.message <= WM_MBUTTONUP)
            EXPECT_EQ(std::make_pair(GET_X_LPARAM(e.lParam), GET_Y_LPARAM(e.lParam)), std::make_pair(50, 60))
                << "client coordinates of the click";
        else
            continue;
        seen.emplace_back(e.message, detail);
    }
    // A wheel record carries its units unchanged: Windows does not split them into notches.
    const std::vector<std::pair<UINT, int>> expected = {
        {WM_LBUTTONDOWN, 0}, {WM_LBUTTONUP, 0}, {WM_RBUTTONDOWN, 0}, {WM_RBUTTONUP, 0},
        {WM_MBUTTONDOWN, 0}, {WM_MBUTTONUP, 0}, {WM_XBUTTONDOWN, XBUTTON1}, {WM_XBUTTONUP, XBUTTON1},
        {WM_XBUTTONDOWN, XBUTTON2}, {WM_XBUTTONUP, XBUTTON2}, {WM_MOUSEWHEEL, -240}, {WM_MOUSEHWHEEL, 60}};
    EXPECT_EQ(seen, expected);
}

// SendInput refuses a record size other than the x64 INPUT's, as does the port itself.
TEST_F(SendInputPortTest, RefusesRecordsOfAnotherSize)
{
    NativeInput record = NativeInput::keyboard('A', 0, 0);
    EXPECT_EQ(port->sendInput(1, &record, 28), 0u);
    EXPECT_EQ(port->sendInput(1, nullptr, kNativeInputSize), 0u);
    EXPECT_EQ(port->sendInput(0, nullptr, kNativeInputSize), 0u);
    pumpUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(count(WM_KEYDOWN), 0u);
    EXPECT_TRUE(becomes('A', false));
}

// The host program's injector on the real port: what it pressed is held until the release lets
// everything go, keys and buttons alike.
TEST_F(SendInputPortTest, HeldKeysAndButtonsAreReleased)
{
    auto io = host::NativeInputOutput::CreateForWindows([] { return true; });
    ASSERT_TRUE(io->Key("Shift", true));
    ASSERT_TRUE(io->Key("Q", true));
    ASSERT_TRUE(io->Key("Q", false));
    ASSERT_TRUE(io->Text(u"\u015f\u20ac"));
    ASSERT_TRUE(io->Key("Control", true));
    ASSERT_TRUE(io->Button("left", true));
    EXPECT_TRUE(becomes(VK_SHIFT, true));
    EXPECT_TRUE(becomes(VK_CONTROL, true));
    EXPECT_TRUE(becomes(VK_LBUTTON, true));

    EXPECT_TRUE(io->ReleaseAllInput());
    EXPECT_TRUE(becomes(VK_SHIFT, false));
    EXPECT_TRUE(becomes(VK_CONTROL, false));
    EXPECT_TRUE(becomes(VK_LBUTTON, false));
    EXPECT_TRUE(io->pressedKeys().empty());
    EXPECT_TRUE(io->pressedButtons().empty());
    pumpUntil([&] { return typed().size() >= 3; });
    EXPECT_EQ(typed().substr(0, 3), u"Q\u015f\u20ac");
}

} // namespace
} // namespace quenlo::platform
