#include "input/native_vjoy_api.h"

namespace quenlo::input {

NativeVJoyApi NativeVJoyApi::installed(platform::VJoyLoader& loader)
{
    return installed(loader, {});
}

NativeVJoyApi NativeVJoyApi::installed(platform::VJoyLoader& loader, NativeVJoyFeedback::ExportResolver exports)
{
    std::optional<std::u16string> found;
    for (const auto& candidate : loader.candidates()) {
        if (loader.present(candidate)) {
            found = candidate;
            break;
        }
    }
    if (!found)
        throw VJoyUnavailable("not_installed");
    std::shared_ptr<platform::VJoyLibrary> library;
    try {
        library = loader.open(*found);
    } catch (const std::exception&) {
        library = nullptr;
    }
    if (!library)
        throw VJoyUnavailable("library_load_failed");
    return NativeVJoyApi(std::move(library), std::move(exports));
}

NativeVJoyApi::NativeVJoyApi(std::shared_ptr<platform::VJoyLibrary> library, NativeVJoyFeedback::ExportResolver exports)
    : library_(std::move(library)), path_(library_->path()), exports_(std::move(exports))
{
}

bool NativeVJoyApi::enabled()
{
    return library_->enabled();
}

bool NativeVJoyApi::versionMatches()
{
    std::uint16_t libraryVersion = 0;
    std::uint16_t driverVersion = 0;
    return library_->driverMatch(&libraryVersion, &driverVersion);
}

std::int32_t NativeVJoyApi::status(std::uint32_t id)
{
    return library_->status(id);
}

std::int32_t NativeVJoyApi::buttons(std::uint32_t id)
{
    return library_->buttonCount(id);
}

std::int32_t NativeVJoyApi::hats(std::uint32_t id)
{
    return library_->contPovCount(id);
}

std::optional<std::pair<std::int32_t, std::int32_t>> NativeVJoyApi::range(std::uint32_t id, std::uint32_t usage)
{
    if (!library_->axisExists(id, usage))
        return std::nullopt;
    std::int32_t minimum = 0;
    std::int32_t maximum = 0;
    if (!library_->axisMin(id, usage, &minimum) || !library_->axisMax(id, usage, &maximum))
        return std::nullopt;
    return std::make_pair(minimum, maximum);
}

bool NativeVJoyApi::acquire(std::uint32_t id)
{
    return library_->acquire(id);
}

void NativeVJoyApi::relinquish(std::uint32_t id)
{
    library_->relinquish(id);
}

bool NativeVJoyApi::axis(std::int32_t value, std::uint32_t id, std::uint32_t usage)
{
    return library_->setAxis(value, id, usage);
}

bool NativeVJoyApi::button(bool pressed, std::uint32_t id, std::uint8_t number)
{
    return library_->setButton(pressed, id, number);
}

bool NativeVJoyApi::hat(std::uint32_t value, std::uint32_t id)
{
    return library_->setContPov(value, id, 1);
}

const NativeVJoyFeedback* NativeVJoyApi::bridge()
{
    if (!bridgeTried_) {
        bridgeTried_ = true;
        bridge_ = exports_ ? NativeVJoyFeedback::tryLoad(path_, exports_) : NativeVJoyFeedback::tryLoad(path_);
    }
    return bridge_ ? &*bridge_ : nullptr;
}

namespace {
bool feedbackId(std::uint32_t id) { return id >= 1 && id <= static_cast<std::uint32_t>(NativeVJoyFeedback::kSlots); }
int slotOf(std::uint32_t id) { return static_cast<int>(id) - 1; }
} // namespace

bool NativeVJoyApi::feedbackSupported(std::uint32_t id)
{
    if (!feedbackId(id))
        return false;
    const auto* b = bridge();
    return b != nullptr && b->supports(slotOf(id));
}

std::uint32_t NativeVJoyApi::feedbackAttach(std::uint32_t id)
{
    if (!feedbackId(id))
        return 0;
    const auto* b = bridge();
    return b != nullptr ? b->attach(slotOf(id)) : 0;
}

bool NativeVJoyApi::feedbackAllow(std::uint32_t id, std::uint32_t token, bool allowed)
{
    if (!feedbackId(id))
        return false;
    const auto* b = bridge();
    return b != nullptr && b->allow(slotOf(id), token, allowed);
}

double NativeVJoyApi::feedbackPoll(std::uint32_t id, std::uint32_t token)
{
    if (!feedbackId(id))
        return 0.0;
    const auto* b = bridge();
    return b != nullptr ? b->poll(slotOf(id), token) : 0.0;
}

void NativeVJoyApi::feedbackDetach(std::uint32_t id, std::uint32_t token)
{
    if (!feedbackId(id))
        return;
    if (const auto* b = bridge())
        b->detach(slotOf(id), token);
}

} // namespace quenlo::input
