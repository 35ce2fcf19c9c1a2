#pragma once
// The holder of at most one prepared file control of a phone session. open() shares one
// preparation among its callers; close() is single flight, invalidates running preparations,
// waits for a pending one, closes the prepared control and tells whether everything was released
// (a control whose close failed stays held, so a later close retries it).
#include "core/shared_result.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace quenlo::files {

// What a preparation produces; the owner stores, returns and closes it, and hands it out only
// while it is ready.
class OwnedFileControl {
public:
    virtual ~OwnedFileControl() = default;
    virtual bool ready() = 0;
    // True when everything the control held was released.
    virtual QCoro::Task<bool> close() = 0;
};

class FileControlOwner {
public:
    using Prepared = std::shared_ptr<OwnedFileControl>;
    // A preparation step; `stillCurrent` turns false once the owner closes.
    using Step = std::function<QCoro::Task<Prepared>(std::function<bool()> stillCurrent)>;

    FileControlOwner() = default;
    FileControlOwner(const FileControlOwner&) = delete;
    FileControlOwner& operator=(const FileControlOwner&) = delete;

    // The current control, the preparation under way, or the result of starting `step`; nothing
    // while a close is under way.
    QCoro::Task<Prepared> open(Step step);
    SharedResult<bool> close();
    // The prepared control while it is ready and no close is under way.
    Prepared current() const;

    bool holdsPrepared() const { return prepared_ != nullptr; }
    bool preparing() const { return preparation_.has_value(); }
    bool closing() const { return closing_.has_value(); }

private:
    QCoro::Task<void> prepare(Step step, SharedResult<Prepared> result, std::uint64_t generation);
    QCoro::Task<void> runClose(SharedResult<bool> result);

    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    Prepared prepared_;
    std::optional<SharedResult<Prepared>> preparation_;
    std::optional<SharedResult<bool>> closing_;
    std::uint64_t generation_ = 0;
};

} // namespace quenlo::files
