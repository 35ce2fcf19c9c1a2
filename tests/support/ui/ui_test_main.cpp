// Main of the UI test programs: a private Xvfb, the xcb platform (the offscreen one draws
// Material differently and delivers no real window events), one QApplication with the
// application's Qt Quick set-up, then GoogleTest.
#include "support/ending_threads.h"
#include "support/xvfb.h"
#include "ui/ui_setup.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include <dlfcn.h>

int main(int argc, char** argv)
{
    std::string error;
    if (!quenlo::test::sharedXvfbDisplay(&error)) {
        std::fprintf(stderr, "UI tests need an X server: %s\n", error.c_str());
        return 1;
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    // Mesa's software renderer is unloaded at exit, before the leak checker looks; kept loaded,
    // what it keeps until exit is named and matched by tests/support/ui/lsan.supp.
    for (const char* library : {"libLLVM-15.so.1", "swrast_dri.so", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"})
        dlopen(library, RTLD_NOW | RTLD_NODELETE | RTLD_GLOBAL);
    // Texts and menus must not depend on the machine's language or fonts configuration.
    qputenv("LANGUAGE", "");
    // A QApplication: the host program's tray menu is a widget, and Qt Test's key events expect
    // one whenever widgets are linked in.
    QApplication app(argc, argv);
    quenlo::ui::initializeUi();
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    quenlo::test::waitForEndingThreads();
    return result;
}
