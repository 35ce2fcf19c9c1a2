#include "ui/incoming_file_dialog_model.h"

#include <QTimer>

namespace quenlo::ui {

IncomingFileDialogModel::IncomingFileDialogModel(workspace::IncomingFileQuestion question,
                                                 std::function<void(std::optional<bool>)> answer, QObject* parent)
    : QObject(parent), fileName_(QString::fromStdString(question.name)), size_(QString::number(question.size)),
      answer_(std::move(answer))
{
}

void IncomingFileDialogModel::settle(std::optional<bool> answer)
{
    if (finished_)
        return;
    finished_ = true;
    auto deliver = std::move(answer_);
    answer_ = nullptr;
    Q_EMIT finishedChanged();
    Q_EMIT closeRequested();
    if (deliver)
        deliver(answer);
}

void IncomingFileDialogModel::finish(bool receive)
{
    settle(receive);
}

void IncomingFileDialogModel::dismiss()
{
    settle(std::nullopt);
}

void IncomingFileDialogModel::withdraw()
{
    answer_ = nullptr;
    settle(std::nullopt);
}

QmlIncomingFileDialog::QmlIncomingFileDialog(std::function<void(IncomingFileDialogModel*)> present, QObject* owner)
    : present_(std::move(present)), owner_(owner)
{
}

void QmlIncomingFileDialog::show(const workspace::IncomingFileQuestion& question,
                                 std::function<void(std::optional<bool>)> answer)
{
    close();
    if (!owner_)
        return;
    auto* model = new IncomingFileDialogModel(question, std::move(answer), owner_);
    current_ = model;
    if (present_)
        present_(model);
}

void QmlIncomingFileDialog::close()
{
    QPointer<IncomingFileDialogModel> model = current_;
    current_ = nullptr;
    if (!model)
        return;
    model->withdraw();
    if (present_)
        present_(nullptr);
    // The page may still be closing the dialog: the model goes on a later turn.
    QTimer::singleShot(0, model, [model] {
        if (model)
            model->deleteLater();
    });
}

} // namespace quenlo::ui
