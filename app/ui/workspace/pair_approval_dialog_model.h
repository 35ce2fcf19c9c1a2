#pragma once
// The approval dialog of a pairing: shows who asks (name, e-mail, the phrase the phone shows), lets
// the user tick "remember this phone" when the phone offered device trust, and answers exactly
// once: by a button, by the phone's line closing (a refusal), or by a dismissal (Escape or the
// system's back action: no answer, which the workspace counts as a refusal).
#ifndef Q_MOC_RUN
#include "core/shared_result.h"
#include "lan/session/lan_host.h"
#endif

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace quenlo::ui {

class PairApprovalDialogModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the workspace for each pairing request")
    // Phone-supplied texts: shown as plain text only.
    Q_PROPERTY(QString name READ name CONSTANT)
    Q_PROPERTY(QString email READ email CONSTANT)
    Q_PROPERTY(QString phrase READ phrase CONSTANT)
    Q_PROPERTY(bool guest READ guest CONSTANT)
    // The request carries a remember callback: the tick box shows.
    Q_PROPERTY(bool canRemember READ canRemember CONSTANT)
    // The tick box.
    Q_PROPERTY(bool remember READ remember WRITE setRemember NOTIFY rememberChanged)
    Q_PROPERTY(bool finished READ finished NOTIFY finishedChanged)
public:
    // Starts watching the request's line at once: its close answers false.
    explicit PairApprovalDialogModel(lan::PairRequest request, QObject* parent = nullptr);
    ~PairApprovalDialogModel() override;

    QString name() const { return name_; }
    QString email() const { return email_; }
    QString phrase() const { return phrase_; }
    bool guest() const { return request_.guest; }
    bool canRemember() const { return static_cast<bool>(request_.remember); }
    bool remember() const { return remember_; }
    // A cleared value (undefined from QML) counts as unticked.
    void setRemember(bool remember);
    bool finished() const { return finished_; }

    // The one way the dialog answers: nothing once finished or no longer shown; calls the remember
    // callback (approved and ticked) before the dialog closes.
    Q_INVOKABLE void finish(bool approved);
    // Escape or the system's back action closed the dialog: finished, without an answer.
    Q_INVOKABLE void dismiss();
    // The dialog left the screen by any means: nothing it does answers any more.
    Q_INVOKABLE void unmount();

    // True (approved), false (rejected, or the line closed), nothing (dismissed). Settles once.
    SharedResult<std::optional<bool>> result() const { return result_; }

Q_SIGNALS:
    void rememberChanged();
    void finishedChanged();
    // The dialog closes now (after finish or dismiss).
    void closeRequested();

private:
    static QCoro::Task<void> watchLine(QPointer<PairApprovalDialogModel> self, SharedResult<void> closed);
    void settle(std::optional<bool> answer);

    lan::PairRequest request_;
    QString name_;
    QString email_;
    QString phrase_;
    bool remember_ = false;
    bool finished_ = false;
    bool mounted_ = true;
    SharedResult<std::optional<bool>> result_;
};

} // namespace quenlo::ui
