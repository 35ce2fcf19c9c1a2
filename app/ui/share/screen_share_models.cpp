#include "ui/share/screen_share_models.h"

#include "workspace/workspace_tasks.h"

#include <QVariantMap>

#include <iterator>

namespace quenlo::ui {

namespace {

QString shareText(const std::string& text)
{
    return QString::fromStdString(text);
}

constexpr int kPresetCount = static_cast<int>(std::size(workspace::kPickerQualities));

int presetIndex(remote::VideoQuality quality)
{
    for (int i = 0; i < kPresetCount; ++i)
        if (workspace::kPickerQualities[i] == quality)
            return i;
    return 1;
}

} // namespace

// ---- the picker ----

ScreenPickerDialogModel::ScreenPickerDialogModel(workspace::ScreenPickerView view,
                                                 std::function<void(std::optional<workspace::ScreenPick>)> answer,
                                                 QObject* parent)
    : QObject(parent), phoneName_(shareText(view.phoneName)), qualityIndex_(presetIndex(view.quality)),
      answer_(std::move(answer))
{
    for (const auto& screen : view.screens)
        screens_.push_back(QVariantMap{{QStringLiteral("id"), shareText(screen.id)}, {QStringLiteral("name"), shareText(screen.name)}});
}

QStringList ScreenPickerDialogModel::qualityLabels() const
{
    QStringList labels;
    for (const auto quality : workspace::kPickerQualities)
        labels.push_back(QString::fromUtf8(workspace::videoQualityLabel(quality)));
    return labels;
}

void ScreenPickerDialogModel::setQualityIndex(int index)
{
    if (finished() || index < 0 || index >= kPresetCount || index == qualityIndex_)
        return;
    qualityIndex_ = index;
    Q_EMIT qualityChanged();
}

remote::VideoQuality ScreenPickerDialogModel::quality() const
{
    return workspace::kPickerQualities[qualityIndex_];
}

QString ScreenPickerDialogModel::qualityHint() const
{
    return QString::fromUtf8(workspace::videoQualityHint(quality()));
}

void ScreenPickerDialogModel::settle(std::optional<workspace::ScreenPick> pick)
{
    answer_.settle(pick, [this] {
        Q_EMIT finishedChanged();
        Q_EMIT closeRequested();
    });
}

void ScreenPickerDialogModel::choose(int index)
{
    if (index < 0 || index >= screens_.size())
        return;
    settle(workspace::ScreenPick{static_cast<std::size_t>(index), quality()});
}

void ScreenPickerDialogModel::dismiss()
{
    settle(std::nullopt);
}

void ScreenPickerDialogModel::withdraw()
{
    answer_.withdraw();
    settle(std::nullopt);
}

QmlScreenPicker::QmlScreenPicker(std::function<void(ScreenPickerDialogModel*)> present, QObject* owner)
    : present_(std::move(present)), owner_(owner)
{
}

void QmlScreenPicker::show(const workspace::ScreenPickerView& view,
                           std::function<void(std::optional<workspace::ScreenPick>)> answer)
{
    close();
    if (!owner_)
        throw std::runtime_error("screen_picker_unavailable");
    auto* model = new ScreenPickerDialogModel(view, std::move(answer), owner_);
    current_ = model;
    if (present_)
        present_(model);
}

bool QmlScreenPicker::topmost() const
{
    return current_ && !current_->finished();
}

void QmlScreenPicker::close()
{
    QPointer<ScreenPickerDialogModel> model = current_;
    current_ = nullptr;
    if (!model)
        return;
    model->withdraw();
    if (present_)
        present_(nullptr);
    releaseOnLaterTurn(model.data());
}

// ---- the control card ----

HostScreenControlCardModel::HostScreenControlCardModel(Values values, Action grant, Action stop, QObject* parent)
    : QObject(parent), values_(std::move(values)), grant_(std::move(grant)), stop_(std::move(stop))
{
}

HostScreenControlCardModel::~HostScreenControlCardModel()
{
    // A question still open ends as "Vazgeç"; the waiting confirmation sees the card gone.
    dying_ = true;
    if (asking_ && !asking_->isDone()) {
        auto pending = *asking_;
        asking_.reset();
        pending.resolve(false);
    }
}

HostScreenControlCardValues HostScreenControlCardModel::values() const
{
    return values_ ? values_() : HostScreenControlCardValues{};
}

QString HostScreenControlCardModel::status() const
{
    const auto v = values();
    namespace t = workspace::sharetext;
    if (v.cleanupPending)
        return QString::fromUtf8(t::kControlClosing);
    if (v.controlActive)
        return QString::fromUtf8(t::kControlOn);
    if (v.canGrant)
        return QString::fromUtf8(t::kControlAvailable);
    return QString::fromUtf8(t::kControlUnavailable);
}

QString HostScreenControlCardModel::ended() const
{
    const auto v = values();
    if (v.controlActive || v.cleanupPending)
        return {};
    return QString::fromStdString(v.ended);
}

bool HostScreenControlCardModel::showStop() const
{
    const auto v = values();
    return v.controlActive || v.cleanupPending;
}

bool HostScreenControlCardModel::stopEnabled() const
{
    return showStop() && !values().granting;
}

bool HostScreenControlCardModel::grantEnabled() const
{
    const auto v = values();
    return !showStop() && v.canGrant && !v.granting && !confirming_;
}

void HostScreenControlCardModel::confirm()
{
    workspace::detail::ignoreFailure(runConfirm(this));
}

QCoro::Task<void> HostScreenControlCardModel::runConfirm(QPointer<HostScreenControlCardModel> self)
{
    // 1.
    if (!self)
        co_return;
    const auto before = self->values();
    if (self->confirming_ || before.granting || !before.canGrant || !before.share)
        co_return;
    // 2.
    self->confirming_ = true;
    Q_EMIT self->changed();
    const auto share = before.share;
    const Action grant = self->grant_;
    // 3.
    SharedResult<bool> answer;
    self->asking_ = answer;
    Q_EMIT self->askingChanged();
    const bool allowed = co_await answer;
    std::exception_ptr failure;
    if (self && !self->dying_) {
        self->asking_.reset();
        Q_EMIT self->askingChanged();
        // 4. The card's values now, not those of the moment the question opened.
        const auto now = self->values();
        if (allowed && now.share == share && now.canGrant && !now.granting && !now.controlActive
            && !now.cleanupPending && grant) {
            try {
                auto granting = grant(share);
                co_await std::move(granting);
            } catch (...) {
                failure = std::current_exception();
            }
        }
    }
    // 5.
    if (self && !self->dying_) {
        self->confirming_ = false;
        Q_EMIT self->changed();
    }
    if (failure)
        std::rethrow_exception(failure);
}

void HostScreenControlCardModel::answer(bool allow)
{
    if (!asking_ || asking_->isDone())
        return;
    auto pending = *asking_;
    pending.resolve(allow);
}

void HostScreenControlCardModel::stop()
{
    const auto v = values();
    if (!stopEnabled() || !v.share || !stop_)
        return;
    workspace::detail::ignoreFailure(stop_(v.share));
}

} // namespace quenlo::ui
