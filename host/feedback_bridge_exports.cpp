#include "feedback_bridge_exports.h"

#include "feedback_bridge.h"

using quenlo::host::FeedbackBridge;

// process() itself may fail to allocate on first use; nothing of that crosses an export.

extern "C" QUENLO_EXPORT std::int32_t QuenloFeedbackInitialize(const char16_t* path)
{
    try {
        return FeedbackBridge::process().initialize(path);
    } catch (...) {
        return 0;
    }
}

extern "C" QUENLO_EXPORT std::int32_t QuenloFeedbackSupports(std::int32_t slot)
{
    try {
        return FeedbackBridge::process().supports(slot);
    } catch (...) {
        return 0;
    }
}

extern "C" QUENLO_EXPORT std::uint32_t QuenloFeedbackAttach(std::int32_t slot)
{
    try {
        return FeedbackBridge::process().attach(slot);
    } catch (...) {
        return 0;
    }
}

extern "C" QUENLO_EXPORT std::int32_t QuenloFeedbackAllow(std::int32_t slot, std::uint32_t token, std::int32_t allow)
{
    try {
        return FeedbackBridge::process().allow(slot, token, allow);
    } catch (...) {
        return 0;
    }
}

extern "C" QUENLO_EXPORT double QuenloFeedbackPoll(std::int32_t slot, std::uint32_t token)
{
    try {
        return FeedbackBridge::process().poll(slot, token);
    } catch (...) {
        return 0.0;
    }
}

extern "C" QUENLO_EXPORT void QuenloFeedbackDetach(std::int32_t slot, std::uint32_t token)
{
    try {
        FeedbackBridge::process().detach(slot, token);
    } catch (...) {
    }
}
