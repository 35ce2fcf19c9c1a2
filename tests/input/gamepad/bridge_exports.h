#pragma once
// Export tables for NativeVJoyFeedback in the tests: one whose answers a test scripts, and one that
// forwards to a force-feedback bridge of the test's own (the program's bridge belongs to the
// system driver).
#include "feedback_bridge.h"
#include "input/native_vjoy_feedback.h"

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace quenlo::test {

struct ScriptedBridge {
    std::int32_t initializeAnswer = 1;
    std::int32_t supportsAnswer = 1;
    std::uint32_t attachAnswer = 7;
    std::int32_t allowAnswer = 1;
    double pollAnswer = 0.0;
    std::set<std::string> missing;
    std::vector<std::string> calls;
    std::u16string initializedWith;

    ScriptedBridge() { active() = this; }
    ~ScriptedBridge() { active() = nullptr; }
    ScriptedBridge(const ScriptedBridge&) = delete;
    ScriptedBridge& operator=(const ScriptedBridge&) = delete;

    static ScriptedBridge*& active()
    {
        static ScriptedBridge* bridge = nullptr;
        return bridge;
    }

    static std::int32_t initialize(const char16_t* path)
    {
        active()->calls.push_back("initialize");
        active()->initializedWith = path;
        return active()->initializeAnswer;
    }
    static std::int32_t supports(std::int32_t slot)
    {
        active()->calls.push_back("supports " + std::to_string(slot));
        return active()->supportsAnswer;
    }
    static std::uint32_t attach(std::int32_t slot)
    {
        active()->calls.push_back("attach " + std::to_string(slot));
        return active()->attachAnswer;
    }
    static std::int32_t allow(std::int32_t slot, std::uint32_t token, std::int32_t on)
    {
        active()->calls.push_back("allow " + std::to_string(slot) + " " + std::to_string(token) + " "
                                  + std::to_string(on));
        return active()->allowAnswer;
    }
    static double poll(std::int32_t slot, std::uint32_t token)
    {
        active()->calls.push_back("poll " + std::to_string(slot) + " " + std::to_string(token));
        return active()->pollAnswer;
    }
    static void detach(std::int32_t slot, std::uint32_t token)
    {
        active()->calls.push_back("detach " + std::to_string(slot) + " " + std::to_string(token));
    }

    input::NativeVJoyFeedback::ExportResolver resolver()
    {
        return [this](const char* name) -> void* {
            if (missing.count(name) != 0)
                return nullptr;
            const std::string n = name;
            if (n == "QuenloFeedbackInitialize")
                return reinterpret_cast<void*>(&ScriptedBridge::initialize);
            if (n == "QuenloFeedbackSupports")
                return reinterpret_cast<void*>(&ScriptedBridge::supports);
            if (n == "QuenloFeedbackAttach")
                return reinterpret_cast<void*>(&ScriptedBridge::attach);
            if (n == "QuenloFeedbackAllow")
                return reinterpret_cast<void*>(&ScriptedBridge::allow);
            if (n == "QuenloFeedbackPoll")
                return reinterpret_cast<void*>(&ScriptedBridge::poll);
            if (n == "QuenloFeedbackDetach")
                return reinterpret_cast<void*>(&ScriptedBridge::detach);
            return nullptr;
        };
    }
};

// The exports of a bridge made by the test.
struct LiveBridgeExports {
    explicit LiveBridgeExports(host::FeedbackBridge& bridge) { active() = &bridge; }
    ~LiveBridgeExports() { active() = nullptr; }
    LiveBridgeExports(const LiveBridgeExports&) = delete;
    LiveBridgeExports& operator=(const LiveBridgeExports&) = delete;

    static host::FeedbackBridge*& active()
    {
        static host::FeedbackBridge* bridge = nullptr;
        return bridge;
    }

    static std::int32_t initialize(const char16_t* path) { return active()->initialize(path); }
    static std::int32_t supports(std::int32_t slot) { return active()->supports(slot); }
    static std::uint32_t attach(std::int32_t slot) { return active()->attach(slot); }
    static std::int32_t allow(std::int32_t slot, std::uint32_t token, std::int32_t on)
    {
        return active()->allow(slot, token, on);
    }
    static double poll(std::int32_t slot, std::uint32_t token) { return active()->poll(slot, token); }
    static void detach(std::int32_t slot, std::uint32_t token) { active()->detach(slot, token); }

    input::NativeVJoyFeedback::ExportResolver resolver()
    {
        return [](const char* name) -> void* {
            const std::string n = name;
            if (n == "QuenloFeedbackInitialize")
                return reinterpret_cast<void*>(&LiveBridgeExports::initialize);
            if (n == "QuenloFeedbackSupports")
                return reinterpret_cast<void*>(&LiveBridgeExports::supports);
            if (n == "QuenloFeedbackAttach")
                return reinterpret_cast<void*>(&LiveBridgeExports::attach);
            if (n == "QuenloFeedbackAllow")
                return reinterpret_cast<void*>(&LiveBridgeExports::allow);
            if (n == "QuenloFeedbackPoll")
                return reinterpret_cast<void*>(&LiveBridgeExports::poll);
            if (n == "QuenloFeedbackDetach")
                return reinterpret_cast<void*>(&LiveBridgeExports::detach);
            return nullptr;
        };
    }
};

template <typename Error>
std::string codeOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (const Error& e) {
        return e.code();
    }
    return "no error";
}

} // namespace quenlo::test
