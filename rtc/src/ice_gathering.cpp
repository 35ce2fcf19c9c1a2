#include "quenlo/rtc/ice_gathering.h"

#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

namespace quenlo::rtc {

namespace {

void disableUpnp(GObject* ice)
{
    if (!g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent"))
        return;
    GObject* agent = nullptr;
    g_object_get(ice, "agent", &agent, nullptr);
    if (!agent)
        return;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "upnp"))
        g_object_set(agent, "upnp", FALSE, nullptr);
    g_object_unref(agent);
}

} // namespace

std::optional<std::string> limitIceGathering(GstElement* webrtcbin, const std::vector<std::string>& addresses)
{
    GstWebRTCICE* ice = nullptr;
    g_object_get(webrtcbin, "ice-agent", &ice, nullptr);
    if (!ice)
        return addresses.empty() ? std::nullopt : std::optional<std::string>(addresses.front());
    disableUpnp(G_OBJECT(ice));
    std::optional<std::string> refused;
    for (const auto& address : addresses) {
        gboolean added = FALSE;
        g_signal_emit_by_name(ice, "add-local-ip-address", address.c_str(), &added);
        if (!added) {
            refused = address;
            break;
        }
    }
    gst_object_unref(ice);
    return refused;
}

} // namespace quenlo::rtc
