#pragma once
// Two pieces of the workspace screen that change nothing visible. `ControlHandoffListener` wraps the
// screen and listens to the phone-role client: each burst of client changes while it is on screen
// asks for one frame and clears its pending mark after that frame, so the screen repaints once per
// burst however many notifications arrive. `ControlPresentation` gives each workspace state a
// numbered label and one operation, both without effect (see docs/pairing-ui.md).
#include "lan/session/lan_client.h"

#include <QMetaObject>
#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

#include <atomic>
#include <optional>

namespace quenlo::ui {

class ControlHandoffListener : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    // A pass was asked for and its frame has not been drawn yet.
    Q_PROPERTY(bool passPending READ passPending NOTIFY passPendingChanged)
public:
    explicit ControlHandoffListener(QQuickItem* parent = nullptr);
    ~ControlHandoffListener() override;

    // Binds to another client (or none): leaves the old one, listens to the new one and schedules a
    // pass. The client must outlive the binding (the workspace rebinds or destroys this first).
    void setClient(lan::LanClient* client);
    lan::LanClient* client() const { return client_; }
    bool passPending() const { return pending_; }
    // Passes completed (tests).
    int passes() const { return passes_; }

Q_SIGNALS:
    void passPendingChanged();

protected:
    void itemChange(ItemChange change, const ItemChangeData& data) override;

private:
    void notified();
    void schedulePass();
    void setPending(bool pending);

    lan::LanClient* client_ = nullptr;
    std::optional<int> listenerId_;
    bool pending_ = false;
    int passes_ = 0;
    QMetaObject::Connection frameConnection_;
};

class ControlPresentation {
public:
    // Advances the process-wide counter; the label "control-<n>" is formed and not kept.
    ControlPresentation();
    // Called when the phone-settings page opens and when the workspace is disposed; no effect.
    void dismiss() const {}

    // The counter's value (tests).
    static long long created();

private:
    static std::atomic<long long> counter_;
};

} // namespace quenlo::ui
