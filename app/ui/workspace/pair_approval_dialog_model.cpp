#include "ui/workspace/pair_approval_dialog_model.h"

#include <QPointer>

namespace quenlo::ui {

PairApprovalDialogModel::PairApprovalDialogModel(lan::PairRequest request, QObject* parent)
    : QObject(parent),
      request_(std::move(request)),
      name_(QString::fromStdString(request_.name)),
      email_(QString::fromStdString(request_.email)),
      phrase_(QString::fromStdString(request_.phrase))
{
    auto watching = watchLine(QPointer<PairApprovalDialogModel>(this), request_.closed);
    (void)watching; // QCoro lets a dropped task finish; it holds a guarded pointer
}

PairApprovalDialogModel::~PairApprovalDialogModel()
{
    // A dialog torn down without an answer (its window closed) answers nothing, so the workspace
    // waiting on the result never hangs.
    result_.resolve(std::nullopt);
}

QCoro::Task<void> PairApprovalDialogModel::watchLine(QPointer<PairApprovalDialogModel> self,
                                                     SharedResult<void> closed)
{
    try {
        co_await closed;
    } catch (...) {
        // A line that ended with an error ended all the same.
    }
    if (self)
        self->finish(false);
}

void PairApprovalDialogModel::setRemember(bool remember)
{
    if (remember == remember_)
        return;
    remember_ = remember;
    Q_EMIT rememberChanged();
}

void PairApprovalDialogModel::finish(bool approved)
{
    if (!mounted_ || finished_)
        return;
    finished_ = true;
    Q_EMIT finishedChanged();
    if (approved && remember_ && request_.remember) {
        try {
            request_.remember();
        } catch (...) {
            // Its result is ignored; the session host reports a failed remember itself.
        }
    }
    settle(approved);
}

void PairApprovalDialogModel::dismiss()
{
    if (!mounted_ || finished_)
        return;
    finished_ = true;
    Q_EMIT finishedChanged();
    settle(std::nullopt);
}

void PairApprovalDialogModel::unmount()
{
    if (!mounted_)
        return;
    // Popped by any other means than an answer: counts as a dismissal, and nothing later answers.
    if (!finished_) {
        finished_ = true;
        Q_EMIT finishedChanged();
        result_.resolve(std::nullopt);
    }
    mounted_ = false;
}

void PairApprovalDialogModel::settle(std::optional<bool> answer)
{
    QPointer<PairApprovalDialogModel> self(this);
    // Waiters resume inside resolve and may delete this dialog; the local copy keeps the result
    // alive across the call.
    auto result = result_;
    result.resolve(answer);
    if (self)
        Q_EMIT closeRequested();
}

} // namespace quenlo::ui
