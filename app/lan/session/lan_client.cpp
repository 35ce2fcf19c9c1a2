#include "lan/session/lan_client.h"

#include "core/errors.h"
#include "core/text.h"

namespace quenlo::lan {

void ConnectionTiming::reset()
{
    durations_.clear();
    order_.clear();
}

namespace {
bool validScope(std::string_view scope)
{
    if (scope.empty() || !isValidUtf8(scope))
        return false;
    const std::size_t units = utf16Length(scope);
    if (units > 256)
        return false;
    for (char c : scope)
        if (static_cast<unsigned char>(c) < 0x20)
            return false;
    return true;
}
} // namespace

LanClient::LanClient(IdentityLoader identityLoader, std::string scope)
    : identityLoader_(std::move(identityLoader)), scope_(std::move(scope))
{
    if (!validScope(scope_))
        throw FormatError("device_identity_scope_required");
}

int LanClient::addListener(std::function<void()> listener)
{
    if (disposed_)
        return 0;
    listeners_[++nextListenerId_] = std::move(listener);
    return nextListenerId_;
}

void LanClient::removeListener(int id)
{
    listeners_.erase(id);
}

void LanClient::notify()
{
    // A listener may add or remove listeners; call the ones present when the change happened.
    const auto listeners = listeners_;
    for (const auto& [id, fn] : listeners)
        if (fn)
            fn();
}

void LanClient::clearHandoff()
{
    outgoingHandoff_.reset();
    incomingHandoff_.reset();
    handoffTimer_.cancel();
}

void LanClient::suspend()
{
    clearHandoff();
    gamepadDetails_.set(std::nullopt);
    controlActive_ = false;
    if (!disposed_)
        notify();
}

void LanClient::disconnect()
{
    {
        // Started, not awaited: a failure while closing does not stop the reset.
        auto closing = fileControls_.close();
        (void)closing;
    }
    clearHandoff();
    knownIds_.clear();
    gamepadDetails_.set(std::nullopt);
    controlActive_ = false;
    if (timing_)
        timing_->reset();
    ++connectionGeneration_;
    if (!disposed_)
        notify();
}

QCoro::Task<void> LanClient::closeFiles()
{
    SharedResult<bool> closing = fileControls_.close();
    co_await closing;
}

void LanClient::dispose()
{
    if (disposed_)
        return;
    disposed_ = true;
    disconnect();
    notify();
    listeners_.clear();
    gamepadDetails_.dispose();
}

ConnectionTiming& LanClient::timing()
{
    if (!timing_)
        timing_.emplace();
    return *timing_;
}

} // namespace quenlo::lan
