#include "ui/workspace/pairing_qr_card_model.h"

#include "core/errors.h"

#include <QPointer>

namespace quenlo::ui {

LivePairingInvite::LivePairingInvite(Reader reader, QObject* parent) : QObject(parent), reader_(std::move(reader)) {}

std::string LivePairingInvite::code() const
{
    const lan::PairingInvite* invite = reader_ ? reader_() : nullptr;
    return invite ? invite->code() : std::string();
}

bool LivePairingInvite::available() const
{
    const lan::PairingInvite* invite = reader_ ? reader_() : nullptr;
    return invite && invite->available();
}

namespace {

// A function value from QML as a callable; an empty function when it is not a function.
std::function<void()> jsAction(const QJSValue& value)
{
    if (!value.isCallable())
        return {};
    return [value]() mutable { value.call(); };
}

} // namespace

PairingQrCardModel::PairingQrCardModel(Clock& clock, QObject* parent) : QObject(parent), clock_(clock)
{
    redraw();
    timer_ = clock_.every(kAvailabilityCheckMicros, [this] { tick(); });
}

PairingQrCardModel::~PairingQrCardModel() = default;

void PairingQrCardModel::setAddresses(const QStringList& addresses)
{
    if (addresses == addresses_)
        return;
    addresses_ = addresses;
    Q_EMIT inputsChanged();
    redraw();
}

void PairingQrCardModel::setPort(int port)
{
    if (port == port_)
        return;
    port_ = port;
    Q_EMIT inputsChanged();
    redraw();
}

void PairingQrCardModel::setFingerprint(const QString& fingerprint)
{
    if (fingerprint == fingerprint_)
        return;
    fingerprint_ = fingerprint;
    Q_EMIT inputsChanged();
    redraw();
}

void PairingQrCardModel::setInvite(LivePairingInvite* invite)
{
    if (invite == invite_)
        return;
    invite_ = invite;
    Q_EMIT inputsChanged();
    redraw();
}

void PairingQrCardModel::setCompact(bool compact)
{
    if (compact == compact_)
        return;
    compact_ = compact;
    Q_EMIT inputsChanged();
}

void PairingQrCardModel::setRenewAction(const QJSValue& action)
{
    renewJs_ = action;
    onRenew_ = jsAction(action);
    Q_EMIT actionsChanged();
}

void PairingQrCardModel::setChangedAction(const QJSValue& action)
{
    changedJs_ = action;
    onChanged_ = jsAction(action);
    Q_EMIT actionsChanged();
}

void PairingQrCardModel::setOnRenew(std::function<void()> action)
{
    onRenew_ = std::move(action);
    Q_EMIT actionsChanged();
}

void PairingQrCardModel::setOnChanged(std::function<void()> action)
{
    onChanged_ = std::move(action);
    Q_EMIT actionsChanged();
}

void PairingQrCardModel::choose(const QString& address)
{
    if (!distinct_.contains(address))
        return;
    userChoice_ = address;
    redraw();
}

void PairingQrCardModel::renew()
{
    // The new code shows at the owner's next redraw (the session host reports the renewal).
    if (auto action = onRenew_)
        action();
}

void PairingQrCardModel::redraw()
{
    available_ = invite_ && invite_->available();

    distinct_.clear();
    for (const QString& address : std::as_const(addresses_))
        if (!distinct_.contains(address))
            distinct_.append(address);
    if (distinct_.contains(userChoice_))
        chosen_ = userChoice_;
    else
        chosen_ = distinct_.isEmpty() ? QString() : distinct_.first();

    qrText_.clear();
    if (chosen_.isEmpty()) {
        state_ = QStringLiteral("noAddress");
    } else if (!available_) {
        state_ = QStringLiteral("unavailable");
    } else {
        try {
            const lan::PairingDetails details(invite_->code(), fingerprint_.toStdString(), chosen_.toStdString(), port_);
            qrText_ = QString::fromStdString(details.encode());
            state_ = QStringLiteral("qr");
        } catch (const FormatError&) {
            // An address or port a phone could not use (the workspace offers only private
            // addresses, so this is a fault upstream): no QR rather than one that cannot connect,
            // and the card says a local-network address is needed.
            state_ = QStringLiteral("noAddress");
        }
    }
    Q_EMIT redrawn();
}

void PairingQrCardModel::stop()
{
    timer_.cancel();
}

void PairingQrCardModel::tick()
{
    const bool now = invite_ && invite_->available();
    if (now == available_)
        return;
    QPointer<PairingQrCardModel> self(this);
    redraw();
    if (self && onChanged_) {
        auto action = onChanged_;
        action();
    }
}

} // namespace quenlo::ui
