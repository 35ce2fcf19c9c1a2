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
    // Objects that delete themselves later (deleteLater) wait for an event loop to return, and
    // the tests turn the loop with processEvents, which never runs a deferred deletion (QuickScene
    // runs them as a scene ends). What the last test's final moments left queued, with its event,
    // would be found by the leak check at exit, and a run whose every test passed would fail
    // (a Qt object of 120 bytes with its event and its guard, one run in seven on two busy
    // cores). The pending events are delivered and the deferred deletions run before the end.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return result;
}
