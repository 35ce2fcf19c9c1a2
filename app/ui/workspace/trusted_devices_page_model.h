#pragma once
// The trusted phones page: the phones remembered on this computer for the signed-in account (the
// host-role trust grants), each with its state, certificate fingerprint, dates and allowed control
// modes, and the withdrawal of one phone's trust after a confirmation. The workspace hands it a
// list source and a revoke operation (which closes the phone's lines first); the page stores
// nothing and returns nothing.
//
// The model is pushed on a PageNavigator as "TrustedDevicesPage"; it does not own the navigator.
// It reads the list once, one event-loop turn after it was made (the workspace pushes it in
// between), and again on "Yenile". One action at a time: while busy the buttons are disabled and
// system back is refused. Results that arrive after the page left the navigator are dropped.
#include "core/clock.h"
#include "lan/identity/trusted_device_grant.h"

#ifndef Q_MOC_RUN
#include <qcoro/qcorotask.h>
#endif

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quenlo::ui {

class PageNavigator;

class TrustedDevicesPageModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the workspace")
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    // A Turkish text (a key of the English table), empty when there is none.
    Q_PROPERTY(QString error READ error NOTIFY changed)
    // A list has been read (the cards and the empty note are shown only then).
    Q_PROPERTY(bool loaded READ loaded NOTIFY changed)
    // One map per grant, in the list's order: pin, status (shown as written, never looked up),
    // verified and expires (dd.MM.yyyy in local time), modes ("Fare, Klavye"), revoked (bool).
    Q_PROPERTY(QVariantList grants READ grants NOTIFY changed)
    // The pin whose revoke confirmation is open, empty when the dialog is closed.
    Q_PROPERTY(QString confirmPin READ confirmPin NOTIFY changed)
    // The navigator the page is on (the view's back arrow calls its back()).
    Q_PROPERTY(QObject* navigator READ navigatorObject CONSTANT)
public:
    using ListGrants = std::function<QCoro::Task<std::vector<lan::TrustedDeviceGrant>>()>;
    using RevokeGrant = std::function<QCoro::Task<void>(std::string pin)>;

    // Status lines and mode words: shown as written in both languages.
    static constexpr const char* kStatusRevoked = "Güven kaldırıldı";
    static constexpr const char* kStatusExpired = "Süresi doldu";
    static constexpr const char* kStatusRemembered = "Telefon hatırlandı";
    static constexpr const char* kModeMouse = "Fare";
    static constexpr const char* kModeKeyboard = "Klavye";
    static constexpr const char* kModeGamepad = "Gamepad";
    // Failures (keys of the English table).
    static constexpr const char* kReadFailed = "Kayıtlar okunamadı. Yeniden deneyin.";
    static constexpr const char* kRevokeFailed = "Güven kaydı güncellenemedi. Yeniden deneyin.";

    TrustedDevicesPageModel(ListGrants listGrants, RevokeGrant revokeGrant, PageNavigator* navigator,
                            const Clock& clock = systemClock(), QObject* parent = nullptr);
    ~TrustedDevicesPageModel() override;

    bool busy() const { return busy_; }
    QString error() const { return error_; }
    bool loaded() const { return grants_.has_value(); }
    QVariantList grants() const { return cards_; }
    QString confirmPin() const { return confirmPin_; }
    QObject* navigatorObject() const;
    // The grants last read (none before the first successful read).
    const std::optional<std::vector<lan::TrustedDeviceGrant>>& grantList() const { return grants_; }

    // The card's status line for a grant at wall-clock time `nowMillis` (UTC milliseconds).
    static QString statusLine(const lan::TrustedDeviceGrant& grant, std::int64_t nowMillis);
    // UTC milliseconds as a date of the computer's local time zone: dd.MM.yyyy (the year in full,
    // no leading zeros), digits never localised.
    static QString dateText(std::int64_t utcMillis);
    // The modes in the grant's order, "Fare", "Klavye", "Gamepad", joined by ", ".
    static QString modesText(const ControlModes& modes);

    // "Yenile": does nothing while busy.
    Q_INVOKABLE void reload();
    // "Güveni kaldır" on a card: opens the confirmation for that pin (not while busy).
    Q_INVOKABLE void requestRevoke(const QString& pin);
    // The confirmation's answer ("Güveni kaldır" = true; "Vazgeç" and dismissal = false).
    Q_INVOKABLE void answerRevoke(bool yes);
    // System back (asked by the navigator): refused while busy.
    Q_INVOKABLE bool requestClose();

    // The same actions, awaitable (tests): each ends when its outcome has been applied.
    QCoro::Task<void> reloadTask();
    QCoro::Task<void> answerRevokeTask(bool yes);

Q_SIGNALS:
    void changed();

private:
    static QCoro::Task<void> runReload(QPointer<TrustedDevicesPageModel> self, ListGrants list);
    static QCoro::Task<void> runRevoke(QPointer<TrustedDevicesPageModel> self, ListGrants list, RevokeGrant revoke,
                                       std::string pin);
    bool shown() const;
    void setGrants(std::vector<lan::TrustedDeviceGrant> grants);

    ListGrants listGrants_;
    RevokeGrant revokeGrant_;
    QPointer<PageNavigator> navigator_;
    const Clock* clock_;
    bool busy_ = false;
    QString error_;
    std::optional<std::vector<lan::TrustedDeviceGrant>> grants_;
    QVariantList cards_;
    QString confirmPin_;
};

} // namespace quenlo::ui
