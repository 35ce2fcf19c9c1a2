#pragma once
// The screen picker and the control card of the workspace's screen share.
//
// The picker shows the phone's name, the screens the host program listed (their names are the host
// program's text, shown as plain text), the three quality presets starting at balanced with the
// hint of the chosen one, and "Vazgeç". It answers at most once, and not at all once the workspace
// took it away.
//
// The control card shows the status of mouse and keyboard control for the current share and asks
// before it grants: "Kontrol izni ver" opens the question, and only "Kontrole izin ver" — with the
// card's values read again at that moment — runs the grant.
#include "ui/common/dialog_answer.h"
#ifndef Q_MOC_RUN
#include "workspace/workspace_share.h"
#endif

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>

namespace quenlo::ui {

class ScreenPickerDialogModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the workspace for each share")
    // The phone's name: shown as plain text only.
    Q_PROPERTY(QString phoneName READ phoneName CONSTANT)
    // [{id, name}] in the host program's order; names are shown as plain text only.
    Q_PROPERTY(QVariantList screens READ screens CONSTANT)
    // The presets' labels (Turkish keys) in their order.
    Q_PROPERTY(QStringList qualityLabels READ qualityLabels CONSTANT)
    Q_PROPERTY(int qualityIndex READ qualityIndex WRITE setQualityIndex NOTIFY qualityChanged)
    // The chosen preset's hint (a Turkish key).
    Q_PROPERTY(QString qualityHint READ qualityHint NOTIFY qualityChanged)
    Q_PROPERTY(bool finished READ finished NOTIFY finishedChanged)
public:
    ScreenPickerDialogModel(workspace::ScreenPickerView view,
                            std::function<void(std::optional<workspace::ScreenPick>)> answer,
                            QObject* parent = nullptr);

    QString phoneName() const { return phoneName_; }
    QVariantList screens() const { return screens_; }
    QStringList qualityLabels() const;
    int qualityIndex() const { return qualityIndex_; }
    void setQualityIndex(int index);
    QString qualityHint() const;
    bool finished() const { return answer_.finished(); }
    remote::VideoQuality quality() const;

    // A screen's "Paylaş".
    Q_INVOKABLE void choose(int index);
    // "Vazgeç", Escape or a click outside.
    Q_INVOKABLE void dismiss();
    // The workspace took the picker away: nothing answers any more.
    void withdraw();

Q_SIGNALS:
    void qualityChanged();
    void finishedChanged();
    void closeRequested();

private:
    void settle(std::optional<workspace::ScreenPick> pick);

    QString phoneName_;
    QVariantList screens_;
    int qualityIndex_ = 1;
    DialogAnswer<workspace::ScreenPick> answer_;
};

// The picker port of the share flows over a page that shows one picker at a time: `present` puts
// a model on the page (or nullptr to take it away).
class QmlScreenPicker final : public workspace::ScreenPickerPort {
public:
    QmlScreenPicker(std::function<void(ScreenPickerDialogModel*)> present, QObject* owner);
    void show(const workspace::ScreenPickerView& view,
              std::function<void(std::optional<workspace::ScreenPick>)> answer) override;
    bool topmost() const override;
    void close() override;
    ScreenPickerDialogModel* current() const { return current_; }

private:
    std::function<void(ScreenPickerDialogModel*)> present_;
    QPointer<QObject> owner_;
    QPointer<ScreenPickerDialogModel> current_;
};

// What the control card shows at one moment (read again before a grant).
struct HostScreenControlCardValues {
    std::shared_ptr<workspace::ScreenShareControl> share;
    bool canGrant = false;
    bool controlActive = false;
    bool cleanupPending = false;
    bool granting = false;
    // Why control the phone had ended (a Turkish key), or empty.
    std::string ended = {};
};

class HostScreenControlCardModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the workspace screen")
    Q_PROPERTY(bool canGrant READ canGrant NOTIFY changed)
    Q_PROPERTY(bool controlActive READ controlActive NOTIFY changed)
    Q_PROPERTY(bool cleanupPending READ cleanupPending NOTIFY changed)
    Q_PROPERTY(bool granting READ granting NOTIFY changed)
    Q_PROPERTY(bool confirming READ confirming NOTIFY changed)
    // The status line (a Turkish key).
    Q_PROPERTY(QString status READ status NOTIFY changed)
    // Why control the phone had ended (a Turkish key), or empty; shown while control is off.
    Q_PROPERTY(QString ended READ ended NOTIFY changed)
    // "Kontrolü durdur" is shown in place of "Kontrol izni ver".
    Q_PROPERTY(bool showStop READ showStop NOTIFY changed)
    Q_PROPERTY(bool stopEnabled READ stopEnabled NOTIFY changed)
    Q_PROPERTY(bool grantEnabled READ grantEnabled NOTIFY changed)
    // The question before a grant is waiting for its answer.
    Q_PROPERTY(bool asking READ asking NOTIFY askingChanged)
public:
    using Values = std::function<HostScreenControlCardValues()>;
    using Action = std::function<QCoro::Task<void>(std::shared_ptr<workspace::ScreenShareControl>)>;
    HostScreenControlCardModel(Values values, Action grant, Action stop, QObject* parent = nullptr);
    ~HostScreenControlCardModel() override;

    bool canGrant() const { return values().canGrant; }
    bool controlActive() const { return values().controlActive; }
    bool cleanupPending() const { return values().cleanupPending; }
    bool granting() const { return values().granting; }
    bool confirming() const { return confirming_; }
    QString status() const;
    QString ended() const;
    bool showStop() const;
    bool stopEnabled() const;
    bool grantEnabled() const;
    bool asking() const { return asking_.has_value(); }

    // "Kontrol izni ver": asks, then grants when allowed.
    Q_INVOKABLE void confirm();
    // The question's answer: true "Kontrole izin ver", false "Vazgeç" or a click outside.
    Q_INVOKABLE void answer(bool allow);
    // "Kontrolü durdur".
    Q_INVOKABLE void stop();
    // The workspace redrew.
    void refresh() { Q_EMIT changed(); }

Q_SIGNALS:
    void changed();
    void askingChanged();

private:
    HostScreenControlCardValues values() const;
    static QCoro::Task<void> runConfirm(QPointer<HostScreenControlCardModel> self);

    Values values_;
    Action grant_;
    Action stop_;
    bool confirming_ = false;
    bool dying_ = false;
    std::optional<SharedResult<bool>> asking_;
};

} // namespace quenlo::ui
