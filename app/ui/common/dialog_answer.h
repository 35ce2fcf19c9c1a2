#pragma once
// What the workspace's one-question dialogs (the incoming file, the screen picker) share: the
// answer that is given at most once, and not at all once the workspace took the dialog away, and
// the model's release once the page has closed the dialog.
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <functional>
#include <optional>
#include <utility>

namespace quenlo::ui {

template <typename T>
class DialogAnswer {
public:
    using Callback = std::function<void(std::optional<T>)>;

    explicit DialogAnswer(Callback answer) : answer_(std::move(answer)) {}

    bool finished() const { return finished_; }

    // Ends the dialog once: `closing` tells the view (it closes), then the answer goes out unless
    // the dialog was withdrawn. Later calls do nothing.
    template <typename Closing>
    void settle(std::optional<T> value, Closing closing)
    {
        if (finished_)
            return;
        finished_ = true;
        auto deliver = std::move(answer_);
        answer_ = nullptr;
        closing();
        if (deliver)
            deliver(std::move(value));
    }

    // The workspace took the dialog away: nothing answers any more.
    void withdraw() { answer_ = nullptr; }

private:
    Callback answer_;
    bool finished_ = false;
};

// The page may still be closing the dialog: its model goes on a later turn.
inline void releaseOnLaterTurn(QPointer<QObject> model)
{
    if (!model)
        return;
    QTimer::singleShot(0, model, [model] {
        if (model)
            model->deleteLater();
    });
}

} // namespace quenlo::ui
