// The WebRTC layer's start-up loads what the first peer needs on its own worker thread, so that
// the first share does not spend that time on the UI thread (where the capture's status answers
// and the view's one-second rule wait). Run in a fresh process: plugins, once loaded, stay loaded.
#include "quenlo/rtc/webrtc_runtime.h"
#include "support/run_task.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

namespace quenlo::test {
namespace {

using namespace std::chrono_literals;

// The plugins of webrtcbin, the DTLS and SRTP elements, the ICE transport and the VP8 encoder.
int pluginsNotLoaded()
{
    int missing = 0;
    for (const char* name : {"webrtc", "dtls", "srtp", "nice", "vpx"}) {
        GstPlugin* plugin = gst_registry_find_plugin(gst_registry_get(), name);
        if (!plugin || !gst_plugin_is_loaded(plugin))
            ++missing;
        if (plugin)
            gst_object_unref(plugin);
    }
    return missing;
}

TEST(WebRtcRuntimeStart, LoadsTheFirstPeersPluginsBeforeAnyPeerIsMade)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            runTask(rtc::initializeVideoOnlyWebRtc(), 60s);
            std::_Exit(pluginsNotLoaded());
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace quenlo::test
