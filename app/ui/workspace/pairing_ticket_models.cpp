#include "ui/workspace/pairing_ticket_models.h"

namespace quenlo::ui {

RelayPairingModel::RelayPairingModel(const lan::RelayPairing& pairing, QObject* parent)
    : QObject(parent), qrText_(QString::fromStdString(pairing.encode()))
{
}

BluetoothPairingModel::BluetoothPairingModel(const lan::BluetoothPairing& pairing, QObject* parent)
    : QObject(parent), qrText_(QString::fromStdString(pairing.qr())), address_(QString::fromStdString(pairing.address()))
{
}

HandoffRequestModel::HandoffRequestModel(const HandoffRequest& request, QObject* parent)
    : QObject(parent),
      id_(QString::fromStdString(request.id())),
      serial_(request.intent.serial()),
      requesterName_(QString::fromStdString(request.requesterName)),
      mode_(request.intent.mode()),
      reserved_(request.reservation.has_value())
{
}

QString HandoffRequestModel::modeText(ControlMode mode)
{
    switch (mode) {
    case ControlMode::mouse:
        return QStringLiteral("Fare kontrolü");
    case ControlMode::keyboard:
        return QStringLiteral("Klavye kontrolü");
    case ControlMode::gamepad:
        return QStringLiteral("Gamepad ve klavye tuşları");
    }
    return {};
}

} // namespace quenlo::ui
