#include "ui/settings/startup_settings_tile_model.h"

#include "core/shared_result.h"

#include <utility>

namespace quenlo::ui {

StartupSettingsTileModel::StartupSettingsTileModel(QObject* parent) : QObject(parent) {}

StartupSettingsTileModel::~StartupSettingsTileModel()
{
    // An open question ends as a "no"; its flow then finds the tile gone.
    disposing_ = true;
    if (auto answer = std::exchange(answer_, {}))
        answer(false);
}

bool StartupSettingsTileModel::alive(const Self& self)
{
    return self && !self->disposing_;
}

void StartupSettingsTileModel::setStartup(StartupManagerModel* startup)
{
    if (startup_.data() == startup)
        return;
    startup_ = startup;
    desktop::StartupManager* manager = startup ? &startup->manager() : nullptr;
    Q_EMIT startupChanged();
    if (manager == manager_)
        return;
    // Another manager: what was read from the old one says nothing about the new one.
    manager_ = manager;
    snapshot_.reset();
    ++readGeneration_;
    Q_EMIT stateChanged();
    if (manager_) {
        auto running = readTask();
        (void)running;
    }
}

void StartupSettingsTileModel::setBlocked(bool blocked)
{
    if (blocked_ == blocked)
        return;
    blocked_ = blocked;
    Q_EMIT stateChanged();
}

void StartupSettingsTileModel::refresh()
{
    if (blocked_ || !refreshEnabled())
        return;
    auto running = readTask();
    (void)running;
}

void StartupSettingsTileModel::change(bool on)
{
    if (blocked_)
        return;
    auto running = changeTask(on);
    (void)running;
}

void StartupSettingsTileModel::answerReplace(bool yes)
{
    auto answer = std::exchange(answer_, {});
    if (!answer)
        return;
    Q_EMIT stateChanged();
    answer(yes);
}

QCoro::Task<void> StartupSettingsTileModel::readTask()
{
    return readFlow(Self(this));
}

QCoro::Task<void> StartupSettingsTileModel::changeTask(bool on)
{
    return changeFlow(Self(this), on);
}

QCoro::Task<void> StartupSettingsTileModel::readFlow(Self self)
{
    if (!alive(self) || self->changing_ || !self->manager_)
        co_return;
    desktop::StartupManager* manager = self->manager_;
    const std::uint64_t generation = ++self->readGeneration_;
    self->loading_ = true;
    self->message_.clear();
    Q_EMIT self->stateChanged();
    std::optional<desktop::StartupSnapshot> snapshot;
    try {
        auto reading = manager->read();
        snapshot = co_await std::move(reading);
    } catch (...) {
    }
    // A newer read (or another manager) owns the tile's state now.
    if (!alive(self) || self->readGeneration_ != generation)
        co_return;
    self->snapshot_ = std::move(snapshot);
    if (!self->snapshot_)
        self->message_ = QString::fromUtf8(kReadFailed);
    self->loading_ = false;
    Q_EMIT self->stateChanged();
}

QCoro::Task<void> StartupSettingsTileModel::changeFlow(Self self, bool on)
{
    if (!alive(self) || self->changing_ || self->loading_ || !self->snapshot_ || !self->manager_)
        co_return;
    desktop::StartupManager* manager = self->manager_;
    const desktop::StartupSnapshot snapshot = *self->snapshot_;
    self->changing_ = true;
    Q_EMIT self->stateChanged();
    bool replace = false;
    if (on && snapshot.foreign) {
        SharedResult<bool> answered;
        self->answer_ = [answered](bool yes) mutable { answered.resolve(yes); };
        Q_EMIT self->stateChanged();
        const bool yes = co_await answered;
        if (!alive(self))
            co_return;
        if (!yes) {
            // A refused replacement changes nothing: snapshot and message stay.
            self->changing_ = false;
            Q_EMIT self->stateChanged();
            co_return;
        }
        replace = true;
    }
    std::optional<desktop::StartupSnapshot> fresh;
    try {
        auto changing = manager->setEnabled(snapshot, on, replace);
        fresh = co_await std::move(changing);
    } catch (...) {
    }
    if (!alive(self))
        co_return;
    ++self->readGeneration_;
    self->snapshot_ = std::move(fresh);
    self->message_ = self->snapshot_ ? QString() : QString::fromUtf8(kChangeFailed);
    self->changing_ = false;
    Q_EMIT self->stateChanged();
}

} // namespace quenlo::ui
