#pragma once
// The tray's pairing dialog: the local-network QR (compact card), the 9-digit code while it is
// available and the host certificate's fingerprint, kept current by asking the workspace for a
// fresh view every second and redrawing only when something shown changed.
#include "core/clock.h"
#include "ui/workspace/pairing_qr_card_model.h"

#include <QObject>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>

namespace quenlo::ui {

// What the workspace answers each time the dialog asks.
struct TrayPairingView {
    // Local IPv4 address texts (a copy of the workspace's list).
    QStringList addresses;
    // The running phone listener's TCP port.
    int port = 0;
    // SHA-256 fingerprint text of the host certificate.
    QString fingerprint;
    // The session host's live invite (null once the host is gone).
    LivePairingInvite::Reader invite;
    // Draws a new code (the session host's renewInvite).
    std::function<void()> renew;
};

// Nothing when the workspace is gone, the listener is not running or the session host was replaced
// since the dialog opened.
using TrayPairingViewProvider = std::function<std::optional<TrayPairingView>()>;

class TrayPairingDialogModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the workspace when the tray asks to pair a phone")
    Q_PROPERTY(bool hasView READ hasView NOTIFY redrawn)
    // The code shows only while the invite was available at the last refresh.
    Q_PROPERTY(bool codeShown READ codeShown NOTIFY redrawn)
    // Secret: the dialog shows it and nothing else reads it.
    Q_PROPERTY(QString code READ code NOTIFY redrawn)
    Q_PROPERTY(QString fingerprint READ fingerprint NOTIFY redrawn)
    Q_PROPERTY(quenlo::ui::PairingQrCardModel* card READ card CONSTANT)
public:
    static constexpr std::int64_t kRefreshMicros = kMicrosPerSecond;

    // Asks the provider once and starts the 1 s refresh.
    explicit TrayPairingDialogModel(TrayPairingViewProvider provider, Clock& clock = systemClock(),
                                    QObject* parent = nullptr);
    ~TrayPairingDialogModel() override;

    bool hasView() const { return view_.has_value(); }
    bool codeShown() const { return view_.has_value() && shownAvailable_; }
    QString code() const { return codeShown() ? shownCode_ : QString(); }
    QString fingerprint() const { return view_ ? view_->fingerprint : QString(); }
    PairingQrCardModel* card() const { return card_; }
    // How many times the dialog redrew (each refresh that found a change, and each renew).
    int redraws() const { return redraws_; }

    // The renew button of the embedded card: a new code when there is a view, then a redraw.
    Q_INVOKABLE void renew();
    // The dialog closed: the refresh stops.
    Q_INVOKABLE void close();

Q_SIGNALS:
    void redrawn();

private:
    void refresh();
    void redraw(std::optional<TrayPairingView> view);

    TrayPairingViewProvider provider_;
    Clock& clock_;
    PairingQrCardModel* card_;
    LivePairingInvite* invite_ = nullptr;
    std::optional<TrayPairingView> view_;
    QString shownCode_;
    bool shownAvailable_ = false;
    int redraws_ = 0;
    TimerHandle timer_;
};

} // namespace quenlo::ui
