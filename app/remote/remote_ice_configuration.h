#pragma once
// The peer-connection configuration of every screen share: unified plan and no ICE servers at all
// (no STUN, no TURN), so only host candidates of the local network are used. One constant, made
// by the account page and handed on unchanged by the workspace.
#include "core/json.h"

namespace quenlo::remote {

struct RemoteIceConfiguration {
    // {"sdpSemantics":"unified-plan","iceServers":[]}
    Json nativeConfiguration() const
    {
        Json config = Json::object();
        config["sdpSemantics"] = "unified-plan";
        config["iceServers"] = Json::array();
        return config;
    }
    friend bool operator==(const RemoteIceConfiguration&, const RemoteIceConfiguration&) = default;
};

} // namespace quenlo::remote
