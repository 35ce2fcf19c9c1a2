#pragma once
// The local-network pairing QR card: which addresses it offers (duplicates dropped, the user's
// choice kept while it is still offered), whether the QR may show (an address and an available
// code), the QR text of the chosen address, and a 1 s check of the code's availability that
// redraws the card and tells its owner once per change.
#include "core/clock.h"
#include "lan/identity/pairing_invite.h"

#include <QJSValue>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <functional>

namespace quenlo::ui {

// The session host's pairing invite as the cards see it: read through the reader at every use, so
// a renewed, used or expired code shows at the next redraw. The reader answers null once the host
// is gone; the invite then reads as no code and not available.
class LivePairingInvite : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("given by the workspace from its session host")
public:
    using Reader = std::function<const lan::PairingInvite*()>;

    explicit LivePairingInvite(Reader reader, QObject* parent = nullptr);

    // The current code, empty when there is none.
    std::string code() const;
    bool available() const;

private:
    Reader reader_;
};

class PairingQrCardModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // What the owner gives (the card's fields).
    Q_PROPERTY(QStringList addresses READ addresses WRITE setAddresses NOTIFY inputsChanged)
    Q_PROPERTY(int port READ port WRITE setPort NOTIFY inputsChanged)
    Q_PROPERTY(QString fingerprint READ fingerprint WRITE setFingerprint NOTIFY inputsChanged)
    Q_PROPERTY(quenlo::ui::LivePairingInvite* invite READ invite WRITE setInvite NOTIFY inputsChanged)
    Q_PROPERTY(bool compact READ compact WRITE setCompact NOTIFY inputsChanged)
    // Functions without arguments from QML (null or undefined: none).
    Q_PROPERTY(QJSValue renewAction READ renewAction WRITE setRenewAction NOTIFY actionsChanged)
    Q_PROPERTY(QJSValue changedAction READ changedAction WRITE setChangedAction NOTIFY actionsChanged)
    // What the card shows (read at the last redraw).
    Q_PROPERTY(QStringList distinctAddresses READ distinctAddresses NOTIFY redrawn)
    Q_PROPERTY(QString chosenAddress READ chosenAddress NOTIFY redrawn)
    Q_PROPERTY(int chosenIndex READ chosenIndex NOTIFY redrawn)
    Q_PROPERTY(bool showPicker READ showPicker NOTIFY redrawn)
    // "noAddress", "unavailable" or "qr".
    Q_PROPERTY(QString state READ state NOTIFY redrawn)
    Q_PROPERTY(QString qrText READ qrText NOTIFY redrawn)
    Q_PROPERTY(bool canRenew READ canRenew NOTIFY actionsChanged)
public:
    static constexpr std::int64_t kAvailabilityCheckMicros = kMicrosPerSecond;

    explicit PairingQrCardModel(QObject* parent = nullptr) : PairingQrCardModel(systemClock(), parent) {}
    explicit PairingQrCardModel(Clock& clock, QObject* parent = nullptr);
    ~PairingQrCardModel() override;

    QStringList addresses() const { return addresses_; }
    void setAddresses(const QStringList& addresses);
    int port() const { return port_; }
    void setPort(int port);
    QString fingerprint() const { return fingerprint_; }
    void setFingerprint(const QString& fingerprint);
    LivePairingInvite* invite() const { return invite_; }
    void setInvite(LivePairingInvite* invite);
    bool compact() const { return compact_; }
    void setCompact(bool compact);

    QJSValue renewAction() const { return renewJs_; }
    void setRenewAction(const QJSValue& action);
    QJSValue changedAction() const { return changedJs_; }
    void setChangedAction(const QJSValue& action);
    // The same from C++ (an empty function: none).
    void setOnRenew(std::function<void()> action);
    void setOnChanged(std::function<void()> action);

    QStringList distinctAddresses() const { return distinct_; }
    QString chosenAddress() const { return chosen_; }
    int chosenIndex() const { return static_cast<int>(distinct_.indexOf(chosen_)); }
    bool showPicker() const { return distinct_.size() > 1; }
    QString state() const { return state_; }
    QString qrText() const { return qrText_; }
    bool canRenew() const { return static_cast<bool>(onRenew_); }

    // The user picks an address of the drop-down.
    Q_INVOKABLE void choose(const QString& address);
    // The renew button.
    Q_INVOKABLE void renew();
    // Reads the invite again and recomputes what is shown (the owner redrew).
    Q_INVOKABLE void redraw();
    // The card went away: the availability check stops.
    Q_INVOKABLE void stop();

Q_SIGNALS:
    void inputsChanged();
    void actionsChanged();
    void redrawn();

private:
    void tick();

    Clock& clock_;
    QStringList addresses_;
    int port_ = 0;
    QString fingerprint_;
    QPointer<LivePairingInvite> invite_;
    bool compact_ = false;
    QJSValue renewJs_;
    QJSValue changedJs_;
    std::function<void()> onRenew_;
    std::function<void()> onChanged_;

    // The user's choice (empty: none yet).
    QString userChoice_;
    // The availability seen at the last check or redraw.
    bool available_ = false;
    QStringList distinct_;
    QString chosen_;
    QString state_ = QStringLiteral("noAddress");
    QString qrText_;
    TimerHandle timer_;
};

} // namespace quenlo::ui
