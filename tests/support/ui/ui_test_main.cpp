// Main of the UI test programs: a private Xvfb, the xcb platform (the offscreen one draws
// Material differently and delivers no real window events), one QGuiApplication with the
// application's Qt Quick set-up, then GoogleTest.
#include "support/xvfb.h"
#include "ui/ui_setup.h"

#include <QGuiApplication>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    std::string error;
    if (!quenlo::test::sharedXvfbDisplay(&error)) {
        std::fprintf(stderr, "UI tests need an X server: %s\n", error.c_str());
        return 1;
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    // Texts and menus must not depend on the machine's language or fonts configuration.
    qputenv("LANGUAGE", "");
    QGuiApplication app(argc, argv);
    quenlo::ui::initializeUi();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
