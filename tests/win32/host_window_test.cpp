// The host process's Win32 start-up pieces on a real window and real processes: the title bar
// theme read from the user's app mode and set on the window, the message that asks for it again,
// COM per thread, and the console made for a debugging session.
#include "quenlo/platform/host_window.h"
#include "support/win32_test_support.h"

#include <windows.h>

#include <dwmapi.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

namespace quenlo::platform {
namespace {

constexpr const wchar_t* kPersonalize = L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";

// The user's AppsUseLightTheme as the test found it, put back afterwards.
class ThemeValue {
public:
    ThemeValue()
    {
        RegCreateKeyExW(HKEY_CURRENT_USER, kPersonalize, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key_, nullptr);
        DWORD size = sizeof saved_;
        had_ = RegQueryValueExW(key_, L"AppsUseLightTheme", nullptr, &type_, saved_, &size) == ERROR_SUCCESS;
        savedSize_ = size;
    }
    ~ThemeValue()
    {
        if (had_)
            RegSetValueExW(key_, L"AppsUseLightTheme", 0, type_, saved_, savedSize_);
        else
            RegDeleteValueW(key_, L"AppsUseLightTheme");
        RegCloseKey(key_);
    }
    void setNumber(DWORD value)
    {
        ASSERT_EQ(RegSetValueExW(key_, L"AppsUseLightTheme", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                                 sizeof value),
                  ERROR_SUCCESS);
    }
    void setText(const wchar_t* text)
    {
        ASSERT_EQ(RegSetValueExW(key_, L"AppsUseLightTheme", 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                                 static_cast<DWORD>((wcslen(text) + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
    }
    void remove() { RegDeleteValueW(key_, L"AppsUseLightTheme"); }

private:
    HKEY key_ = nullptr;
    bool had_ = false;
    DWORD type_ = 0;
    BYTE saved_[64] = {};
    DWORD savedSize_ = 0;
};

HWND makeWindow()
{
    static const wchar_t* kClass = L"QuenloTitleBarTest";
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kClass;
    RegisterClassW(&wc);
    return CreateWindowExW(0, kClass, L"Quenlo", WS_OVERLAPPEDWINDOW, 10, 10, 320, 200, nullptr, nullptr,
                           wc.hInstance, nullptr);
}

TEST(HostWindowWin32, TitleBarFollowsTheUsersAppMode)
{
    ThemeValue theme;
    const HWND window = makeWindow();
    ASSERT_NE(window, nullptr);
    struct Case {
        const char* what;
        std::optional<DWORD> number;
        const wchar_t* text;
        std::optional<bool> dark;
    };
    const Case cases[] = {
        {"absent: the system default stays", std::nullopt, nullptr, std::nullopt},
        {"0: dark", 0u, nullptr, true},
        {"1: light", 1u, nullptr, false},
        {"any other number: light", 2u, nullptr, false},
        {"a text, not a DWORD: unreadable", std::nullopt, L"0", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.number)
            theme.setNumber(*c.number);
        else if (c.text)
            theme.setText(c.text);
        else
            theme.remove();
        EXPECT_EQ(userAppsUseDarkMode(), c.dark);
        // Nothing is set when the mode cannot be read; otherwise the system takes the attribute.
        EXPECT_EQ(applyTitleBarTheme(reinterpret_cast<std::uintptr_t>(window)), c.dark.has_value());
        BOOL set = -1;
        // Windows 11 reads the attribute back; Wine answers S_OK to the set and draws nothing (the
        // title bar is the X window manager's), and neither it nor older Windows reads it back.
        if (c.dark && SUCCEEDED(DwmGetWindowAttribute(window, 20, &set, sizeof set))) {
            EXPECT_EQ(set != FALSE, *c.dark);
        }
    }
    EXPECT_FALSE(applyTitleBarTheme(0)) << "no window";
    DestroyWindow(window);
}

TEST(HostWindowWin32, ColourisationChangeAsksForTheThemeAgain)
{
    const HWND window = makeWindow();
    ASSERT_NE(window, nullptr);
    struct Case {
        UINT message;
        bool again;
    };
    for (const Case c : {Case{0x0320 /* WM_DWMCOLORIZATIONCOLORCHANGED */, true}, Case{WM_THEMECHANGED, false},
                         Case{WM_USER + 1, false}}) {
        SCOPED_TRACE(c.message);
        ASSERT_TRUE(PostMessageW(window, c.message, 0, 0));
        MSG message{};
        ASSERT_TRUE(PeekMessageW(&message, window, c.message, c.message, PM_REMOVE));
        std::uintptr_t target = 0;
        EXPECT_EQ(isTitleBarThemeMessage(&message, &target), c.again);
        EXPECT_EQ(target, c.again ? reinterpret_cast<std::uintptr_t>(window) : 0u);
    }
    EXPECT_FALSE(isTitleBarThemeMessage(nullptr, nullptr));
    DestroyWindow(window);
}

// The calling thread's apartment: APTTYPE_STA/MAINSTA/MTA, or -1 without COM.
int apartment()
{
    APTTYPE type{};
    APTTYPEQUALIFIER qualifier{};
    if (CoGetApartmentType(&type, &qualifier) != S_OK)
        return -1;
    return type == APTTYPE_MAINSTA ? APTTYPE_STA : type;
}

TEST(HostWindowWin32, ComIsStartedAndEndedPerThread)
{
    std::thread([] {
        ASSERT_EQ(apartment(), -1) << "a new thread has no COM";
        {
            ThreadComApartment com(ThreadComApartment::Kind::singleThreaded);
            EXPECT_TRUE(com.started());
            EXPECT_EQ(apartment(), APTTYPE_STA);
            {
                ThreadComApartment again(ThreadComApartment::Kind::singleThreaded);
                EXPECT_TRUE(again.started()) << "counted, and balanced when it ends";
            }
            EXPECT_EQ(apartment(), APTTYPE_STA) << "the outer start still holds";
        }
        EXPECT_EQ(apartment(), -1) << "uninitialised with the last start";
    }).join();

    std::thread([] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        {
            ThreadComApartment com(ThreadComApartment::Kind::singleThreaded);
            EXPECT_FALSE(com.started()) << "the thread is already multi-threaded";
        }
        EXPECT_EQ(apartment(), APTTYPE_MTA) << "the thread's own start is left alone";
        CoUninitialize();
    }).join();
}

// The child: made without a console (DETACHED_PROCESS), reports on the pipe it was given.
int childConsole(const std::vector<std::string>& args)
{
    // A handle of its own on the pipe: reopening stdout closes the descriptor that wraps the original.
    HANDLE report = nullptr;
    DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_OUTPUT_HANDLE), GetCurrentProcess(), &report, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    auto say = [report](const std::string& line) {
        DWORD written = 0;
        WriteFile(report, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    };
    if (!args.empty() && args[0] == "wanted") {
        // No parent console and no debugger: nothing is made, so a console can still be made after.
        say(std::string("wanted=") + (attachConsoleWhenWanted() ? "1" : "0"));
        say(std::string(" free=") + (AllocConsole() ? "1" : "0"));
        return 0;
    }
    say(std::string("attached=") + (attachHostConsole() ? "1" : "0"));
    std::printf("quenlo-c-out\n");
    std::fflush(stdout);
    std::fprintf(stderr, "quenlo-c-err\n");
    std::fflush(stderr);
    std::cout << "quenlo-cxx-out" << std::endl;
    std::cerr << "quenlo-cxx-err" << std::endl;
    // Read the console's screen back.
    const HANDLE screen = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
    CONSOLE_SCREEN_BUFFER_INFO info{};
    std::wstring text;
    if (screen != INVALID_HANDLE_VALUE && GetConsoleScreenBufferInfo(screen, &info)) {
        const DWORD cells = static_cast<DWORD>(info.dwSize.X) * 8;
        text.resize(cells);
        DWORD read = 0;
        ReadConsoleOutputCharacterW(screen, text.data(), cells, COORD{0, 0}, &read);
        text.resize(read);
    }
    for (const wchar_t* token : {L"quenlo-c-out", L"quenlo-c-err", L"quenlo-cxx-out", L"quenlo-cxx-err"})
        say(std::string(" ") + win32test::narrow(token) + "=" + (text.find(token) != std::wstring::npos ? "1" : "0"));
    say(std::string(" again=") + (attachHostConsole() ? "1" : "0"));
    return 0;
}
const win32test::ChildMode consoleMode("host-console", childConsole);

TEST(HostWindowWin32, ConsoleCarriesBothStandardStreams)
{
    const auto result = win32test::runChild("host-console", {}, DETACHED_PROCESS);
    EXPECT_EQ(result.exitCode, 0u);
    EXPECT_EQ(result.output, "attached=1 quenlo-c-out=1 quenlo-c-err=1 quenlo-cxx-out=1 quenlo-cxx-err=1 again=0");
}

TEST(HostWindowWin32, NoConsoleWithoutParentConsoleOrDebugger)
{
    const auto result = win32test::runChild("host-console", {"wanted"}, DETACHED_PROCESS);
    EXPECT_EQ(result.exitCode, 0u);
    EXPECT_EQ(result.output, "wanted=0 free=1");
}

} // namespace
} // namespace quenlo::platform
