#include "help/release_update_controller.h"

#include <QPointer>

namespace quenlo::help {

std::string_view releaseCheckStateName(ReleaseCheckState state)
{
    switch (state) {
    case ReleaseCheckState::idle:
        return "idle";
    case ReleaseCheckState::checking:
        return "checking";
    case ReleaseCheckState::unpublished:
        return "unpublished";
    case ReleaseCheckState::current:
        return "current";
    case ReleaseCheckState::available:
        return "available";
    case ReleaseCheckState::localSource:
        return "localSource";
    case ReleaseCheckState::protocolUpdate:
        return "protocolUpdate";
    case ReleaseCheckState::failed:
        return "failed";
    }
    return "";
}

ReleaseCheckState releaseStateFor(const ReleaseIndex& index, const std::optional<ReleaseVersion>& installed)
{
    const PublishedRelease* latest = index.latest();
    if (!latest)
        return ReleaseCheckState::unpublished;
    if (latest->protocol > kSupportedConnectionProtocol)
        return ReleaseCheckState::protocolUpdate;
    if (!installed)
        return ReleaseCheckState::localSource;
    return latest->version.compareTo(*installed) > 0 ? ReleaseCheckState::available : ReleaseCheckState::current;
}

ReleaseUpdateController::ReleaseUpdateController(ReleaseIndexLoader loader, std::string_view installedText,
                                                 QObject* parent)
    : QObject(parent), loader_(std::move(loader)), data_(std::make_shared<Data>())
{
    try {
        installed_ = ReleaseVersion::parse(installedText);
    } catch (const std::exception&) {
        installed_.reset();
    }
}

ReleaseUpdateController::~ReleaseUpdateController()
{
    data_->disposed = true;
}

void ReleaseUpdateController::dispose()
{
    data_->disposed = true;
}

QCoro::Task<bool> ReleaseUpdateController::check()
{
    // Everything the check touches after its wait is held here, not through `this`, which may
    // be gone by then.
    const std::shared_ptr<Data> data = data_;
    const QPointer<ReleaseUpdateController> self(this);
    if (data->disposed || data->state == ReleaseCheckState::checking)
        co_return false;
    const std::optional<ReleaseVersion> installed = installed_;
    data->state = ReleaseCheckState::checking;
    Q_EMIT changed();

    std::optional<ReleaseIndex> index;
    try {
        auto loaderTask = loader_();
        index = co_await std::move(loaderTask);
    } catch (...) {
        if (!data->disposed) {
            data->state = ReleaseCheckState::failed;
            if (self)
                Q_EMIT self->changed();
        }
        co_return false;
    }
    if (data->disposed)
        co_return false;
    data->lastIndex = *index;
    data->state = releaseStateFor(*index, installed);
    if (self)
        Q_EMIT self->changed();
    co_return true;
}

} // namespace quenlo::help
