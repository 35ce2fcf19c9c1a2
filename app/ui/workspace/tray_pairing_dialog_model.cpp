#include "ui/workspace/tray_pairing_dialog_model.h"

#include "lan/identity/pairing_invite.h"

namespace quenlo::ui {

namespace {

struct InviteState {
    QString code;
    bool available = false;
};

InviteState readInvite(const TrayPairingView& view)
{
    const lan::PairingInvite* invite = view.invite ? view.invite() : nullptr;
    if (!invite)
        return {};
    return {QString::fromStdString(invite->code()), invite->available()};
}

} // namespace

TrayPairingDialogModel::TrayPairingDialogModel(TrayPairingViewProvider provider, Clock& clock, QObject* parent)
    : QObject(parent), provider_(std::move(provider)), clock_(clock), card_(new PairingQrCardModel(clock, this))
{
    card_->setCompact(true);
    card_->setOnRenew([this] { renew(); });
    redraw(provider_ ? provider_() : std::nullopt);
    timer_ = clock_.every(kRefreshMicros, [this] { refresh(); });
}

TrayPairingDialogModel::~TrayPairingDialogModel() = default;

void TrayPairingDialogModel::refresh()
{
    std::optional<TrayPairingView> next = provider_ ? provider_() : std::nullopt;
    bool keep = next.has_value() == view_.has_value();
    if (keep && next) {
        const InviteState state = readInvite(*next);
        keep = next->port == view_->port && next->fingerprint == view_->fingerprint && state.code == shownCode_ &&
               state.available == shownAvailable_ && next->addresses == view_->addresses;
    }
    if (!keep)
        redraw(std::move(next));
}

void TrayPairingDialogModel::renew()
{
    if (!provider_)
        return;
    if (auto view = provider_(); view && view->renew)
        view->renew();
    redraw(provider_());
}

void TrayPairingDialogModel::close()
{
    timer_.cancel();
    card_->stop();
}

void TrayPairingDialogModel::redraw(std::optional<TrayPairingView> view)
{
    view_ = std::move(view);
    const InviteState state = view_ ? readInvite(*view_) : InviteState{};
    shownCode_ = state.code;
    shownAvailable_ = state.available;
    ++redraws_;

    // A fresh invite handle per view: the card reads the invite the new view names.
    LivePairingInvite* previous = invite_;
    invite_ = view_ ? new LivePairingInvite(view_->invite, this) : nullptr;
    card_->setAddresses(view_ ? view_->addresses : QStringList());
    card_->setPort(view_ ? view_->port : 0);
    card_->setFingerprint(view_ ? view_->fingerprint : QString());
    card_->setInvite(invite_);
    card_->redraw();
    if (previous)
        previous->deleteLater();
    Q_EMIT redrawn();
}

} // namespace quenlo::ui
