#include "input/native_vjoy_feedback.h"

#include "quenlo/platform/vjoy_driver.h"

#include <algorithm>
#include <cmath>

namespace quenlo::input {

namespace {

template <typename F>
F bindExport(const NativeVJoyFeedback::ExportResolver& resolve, const char* name)
{
    void* function = resolve(name);
    return reinterpret_cast<F>(function);
}

} // namespace

std::optional<NativeVJoyFeedback> NativeVJoyFeedback::tryLoad(const std::u16string& libraryPath)
{
    return tryLoad(libraryPath, [](const char* name) { return platform::ownExport(name); });
}

std::optional<NativeVJoyFeedback> NativeVJoyFeedback::tryLoad(const std::u16string& libraryPath,
                                                              const ExportResolver& resolve)
{
    try {
        if (!resolve)
            return std::nullopt;
        const auto initialize = bindExport<InitializeFn>(resolve, "QuenloFeedbackInitialize");
        NativeVJoyFeedback bridge;
        bridge.supports_ = bindExport<SupportsFn>(resolve, "QuenloFeedbackSupports");
        bridge.attach_ = bindExport<AttachFn>(resolve, "QuenloFeedbackAttach");
        bridge.allow_ = bindExport<AllowFn>(resolve, "QuenloFeedbackAllow");
        bridge.poll_ = bindExport<PollFn>(resolve, "QuenloFeedbackPoll");
        bridge.detach_ = bindExport<DetachFn>(resolve, "QuenloFeedbackDetach");
        if (initialize == nullptr || bridge.supports_ == nullptr || bridge.attach_ == nullptr
            || bridge.allow_ == nullptr || bridge.poll_ == nullptr || bridge.detach_ == nullptr)
            return std::nullopt;
        // A zero-terminated copy that lives for the call.
        const std::u16string path = libraryPath;
        if (initialize(path.c_str()) != 1)
            return std::nullopt;
        return bridge;
    } catch (...) {
        return std::nullopt;
    }
}

bool NativeVJoyFeedback::supports(int slot) const
{
    return validSlot(slot) && supports_(slot) == 1;
}

std::uint32_t NativeVJoyFeedback::attach(int slot) const
{
    return validSlot(slot) ? attach_(slot) : 0;
}

bool NativeVJoyFeedback::allow(int slot, std::uint32_t token, bool allowed) const
{
    return validSlot(slot) && token != 0 && allow_(slot, token, allowed ? 1 : 0) == 1;
}

double NativeVJoyFeedback::poll(int slot, std::uint32_t token) const
{
    if (!validSlot(slot) || token == 0)
        return 0.0;
    const double level = poll_(slot, token);
    if (!std::isfinite(level))
        return 0.0;
    return std::clamp(level, 0.0, 1.0);
}

void NativeVJoyFeedback::detach(int slot, std::uint32_t token) const
{
    if (validSlot(slot) && token != 0)
        detach_(slot, token);
}

} // namespace quenlo::input
