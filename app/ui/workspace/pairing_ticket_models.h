#pragma once
// The relay and Bluetooth invitations as the QR cards read them, and the pending control handoff
// as the handoff card reads it. Each is a snapshot the host panel makes when it redraws; the cards
// built from them keep no state.
#include "core/protocol/control_handoff.h"
#include "lan/bluetooth/bluetooth_pairing.h"
#include "lan/relay/relay_pairing.h"

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace quenlo::ui {

// `RelayQrCard.pairing`: the relay ticket of the published room.
class RelayPairingModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the host panel from the relay invitation's ticket")
    // Secret while the code lives: the QR symbol reads it, nothing else.
    Q_PROPERTY(QString qrText READ qrText CONSTANT)
public:
    explicit RelayPairingModel(const lan::RelayPairing& pairing, QObject* parent = nullptr);
    QString qrText() const { return qrText_; }

private:
    QString qrText_;
};

// `BluetoothQrCard.pairing`: the Bluetooth ticket (the computer's radio address).
class BluetoothPairingModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the host panel from the Bluetooth invitation's ticket")
    Q_PROPERTY(QString qrText READ qrText CONSTANT)
    Q_PROPERTY(QString address READ address CONSTANT)
public:
    explicit BluetoothPairingModel(const lan::BluetoothPairing& pairing, QObject* parent = nullptr);
    QString qrText() const { return qrText_; }
    QString address() const { return address_; }

private:
    QString qrText_;
    QString address_;
};

// `HostControlHandoffCard.request`: the pending handoff request.
class HandoffRequestModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the host panel from the session host's pending handoff")
    Q_PROPERTY(QString id READ id CONSTANT)
    // An increasing integer per phone; well inside a QML number's exact range.
    Q_PROPERTY(qint64 serial READ serial CONSTANT)
    // Phone-supplied: plain text only.
    Q_PROPERTY(QString requesterName READ requesterName CONSTANT)
    // "mouse", "keyboard" or "gamepad".
    Q_PROPERTY(QString mode READ mode CONSTANT)
    // The Turkish key of the requested mode's line.
    Q_PROPERTY(QString modeText READ modeText CONSTANT)
    // The desktop user accepted and the owner's input was released.
    Q_PROPERTY(bool reserved READ reserved CONSTANT)
public:
    explicit HandoffRequestModel(const HandoffRequest& request, QObject* parent = nullptr);

    QString id() const { return id_; }
    qint64 serial() const { return serial_; }
    QString requesterName() const { return requesterName_; }
    QString mode() const
    {
        const std::string_view name = controlModeName(mode_);
        return QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size()));
    }
    QString modeText() const { return modeText(mode_); }
    bool reserved() const { return reserved_; }

    static QString modeText(ControlMode mode);

private:
    QString id_;
    qint64 serial_;
    QString requesterName_;
    ControlMode mode_;
    bool reserved_;
};

} // namespace quenlo::ui
