#pragma once
// The manual release check: runs only when asked (no timer, nothing at start-up), one load at a
// time, and turns the loaded index into one of eight states for the support centre.
#include "core/app_build.h"
#include "help/release_index.h"

#include <QObject>

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#ifndef Q_MOC_RUN
#include <qcoro/qcorotask.h>
#endif

namespace quenlo::help {

enum class ReleaseCheckState { idle, checking, unpublished, current, available, localSource, protocolUpdate, failed };

std::string_view releaseCheckStateName(ReleaseCheckState state);

// The phone-to-computer connection protocol this build speaks.
inline constexpr int kSupportedConnectionProtocol = 1;

using ReleaseIndexLoader = std::function<QCoro::Task<ReleaseIndex>()>;

class ReleaseUpdateController : public QObject {
    Q_OBJECT
public:
    // `installedText` is the build version text; nothing is installed (a local build) when it
    // does not parse.
    explicit ReleaseUpdateController(ReleaseIndexLoader loader, std::string_view installedText = kApplicationBuild,
                                     QObject* parent = nullptr);
    ~ReleaseUpdateController() override;

    // True when a check ran to its end and set a result state; false when it did not start
    // (disposed, or a check is already running), failed, or was overtaken by dispose().
    QCoro::Task<bool> check();
    // Ends notifications; a load still running ends without touching anything.
    void dispose();

    const std::optional<ReleaseVersion>& installed() const { return installed_; }
    ReleaseCheckState state() const { return data_->state; }
    const std::optional<ReleaseIndex>& lastIndex() const { return data_->lastIndex; }
    bool disposed() const { return data_->disposed; }

Q_SIGNALS:
    void changed();

private:
    // Shared with a running check, which may outlive the controller.
    struct Data {
        ReleaseCheckState state = ReleaseCheckState::idle;
        std::optional<ReleaseIndex> lastIndex;
        bool disposed = false;
    };

    ReleaseIndexLoader loader_;
    std::optional<ReleaseVersion> installed_;
    std::shared_ptr<Data> data_;
};

// The result state for a loaded index (step 6 of a check).
ReleaseCheckState releaseStateFor(const ReleaseIndex& index, const std::optional<ReleaseVersion>& installed);

} // namespace quenlo::help
