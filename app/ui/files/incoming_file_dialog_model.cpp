#include "ui/files/incoming_file_dialog_model.h"

#include <QTimer>

#include <algorithm>

namespace quenlo::ui {

IncomingFileDialogModel::IncomingFileDialogModel(workspace::IncomingFileQuestion question,
                                                 std::function<void(std::optional<bool>)> answer, QObject* parent)
    : QObject(parent), fileName_(QString::fromStdString(question.name)), size_(QString::number(question.size)),
      answer_(std::move(answer))
{
}

void IncomingFileDialogModel::settle(std::optional<bool> answer)
{
    answer_.settle(answer, [this] {
        Q_EMIT finishedChanged();
        Q_EMIT closeRequested();
    });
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
    answer_.withdraw();
    settle(std::nullopt);
}

QmlIncomingFileDialog::QmlIncomingFileDialog(std::function<void(IncomingFileDialogModel*)> present, QObject* owner)
{
    state_->present = std::move(present);
    state_->owner = owner;
}

IncomingFileDialogModel* QmlIncomingFileDialog::current() const
{
    return state_->onPage;
}

std::size_t QmlIncomingFileDialog::waiting() const
{
    std::size_t count = 0;
    for (const auto& entry : state_->questions)
        if (entry.model && !entry.model->finished() && entry.model != state_->onPage)
            ++count;
    return count;
}

QmlIncomingFileDialog::QuestionId QmlIncomingFileDialog::show(const workspace::IncomingFileQuestion& question,
                                                              std::function<void(std::optional<bool>)> answer)
{
    const QuestionId id = ++state_->lastId;
    if (!state_->owner)
        return id;
    auto* model = new IncomingFileDialogModel(question, std::move(answer), state_->owner);
    state_->questions.push_back(Entry{id, model});
    // Answered, dismissed or taken away: the page moves on to the next question.
    std::weak_ptr<State> weak = state_;
    QObject::connect(model, &IncomingFileDialogModel::finishedChanged, model, [weak, id] {
        if (auto state = weak.lock())
            answered(state, id);
    });
    if (!state_->onPage && !state_->nextScheduled)
        presentNext(state_);
    return id;
}

void QmlIncomingFileDialog::close(QuestionId question)
{
    auto& questions = state_->questions;
    auto found = std::find_if(questions.begin(), questions.end(), [question](const Entry& e) { return e.id == question; });
    if (found == questions.end())
        return;
    QPointer<IncomingFileDialogModel> model = found->model;
    // Settles the model without an answer, which takes it off the page (answered() runs).
    if (model)
        model->withdraw();
    found = std::find_if(questions.begin(), questions.end(), [question](const Entry& e) { return e.id == question; });
    if (found != questions.end())
        questions.erase(found);
    releaseOnLaterTurn(model.data());
}

void QmlIncomingFileDialog::answered(const std::shared_ptr<State>& state, QuestionId id)
{
    auto found = std::find_if(state->questions.begin(), state->questions.end(),
                              [id](const Entry& e) { return e.id == id; });
    if (found == state->questions.end() || !found->model || found->model != state->onPage)
        return;
    state->onPage = nullptr;
    if (state->present)
        state->present(nullptr);
    scheduleNext(state);
}

void QmlIncomingFileDialog::scheduleNext(const std::shared_ptr<State>& state)
{
    if (state->nextScheduled || !state->owner)
        return;
    state->nextScheduled = true;
    // On a later turn, so the page has taken the answered question down before the next goes up.
    std::weak_ptr<State> weak = state;
    QTimer::singleShot(0, state->owner, [weak] {
        auto held = weak.lock();
        if (!held)
            return;
        held->nextScheduled = false;
        presentNext(held);
    });
}

void QmlIncomingFileDialog::presentNext(const std::shared_ptr<State>& state)
{
    if (state->onPage || !state->owner)
        return;
    for (const auto& entry : state->questions) {
        if (entry.model && !entry.model->finished()) {
            state->onPage = entry.model;
            if (state->present)
                state->present(entry.model);
            return;
        }
    }
}

} // namespace quenlo::ui
