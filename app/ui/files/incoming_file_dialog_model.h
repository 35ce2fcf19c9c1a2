#pragma once
// The incoming-file question on the workspace page: the offered name (plain text), the size in
// bytes and two answers, "Reddet" and "Kayıt yeri seç"; a click outside or Escape closes it
// without an answer. It answers at most once, and not at all once the workspace took it away.
#include "ui/common/dialog_answer.h"
#ifndef Q_MOC_RUN
#include "workspace/workspace_files.h"
#endif

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

namespace quenlo::ui {

class IncomingFileDialogModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the workspace for each incoming file")
    // The phone's text: shown as plain text only.
    Q_PROPERTY(QString fileName READ fileName CONSTANT)
    // The size in bytes as plain decimal digits (the value of "{value1} bayt").
    Q_PROPERTY(QString size READ size CONSTANT)
    Q_PROPERTY(bool finished READ finished NOTIFY finishedChanged)
public:
    IncomingFileDialogModel(workspace::IncomingFileQuestion question,
                            std::function<void(std::optional<bool>)> answer, QObject* parent = nullptr);

    QString fileName() const { return fileName_; }
    QString size() const { return size_; }
    bool finished() const { return answer_.finished(); }

    // "Kayıt yeri seç" (true) or "Reddet" (false).
    Q_INVOKABLE void finish(bool receive);
    // Escape or a click outside: closed without an answer.
    Q_INVOKABLE void dismiss();
    // The workspace took the question away: nothing answers any more.
    void withdraw();

Q_SIGNALS:
    void finishedChanged();
    void closeRequested();

private:
    void settle(std::optional<bool> answer);

    QString fileName_;
    QString size_;
    DialogAnswer<bool> answer_;
};

// The dialog port of the workspace's file flows over a page that shows one question at a time:
// `present` puts a model on the page (or nullptr to take it away). Each offer is a question of its
// own; while one is on the page the others wait in the order they came, and the next one is put on
// the page on a later turn once the shown one was answered or taken away. Taking a question away
// touches no other.
class QmlIncomingFileDialog final : public workspace::IncomingFileDialogPort {
public:
    explicit QmlIncomingFileDialog(std::function<void(IncomingFileDialogModel*)> present, QObject* owner);
    QuestionId show(const workspace::IncomingFileQuestion& question,
                    std::function<void(std::optional<bool>)> answer) override;
    void close(QuestionId question) override;
    // The question on the page, or nothing.
    IncomingFileDialogModel* current() const;
    // Questions waiting behind the one on the page.
    std::size_t waiting() const;

private:
    struct Entry {
        QuestionId id = 0;
        QPointer<IncomingFileDialogModel> model;
    };
    struct State {
        std::function<void(IncomingFileDialogModel*)> present;
        QPointer<QObject> owner;
        // Every question not taken away yet, in the order asked; the page shows `onPage`.
        std::deque<Entry> questions;
        QPointer<IncomingFileDialogModel> onPage;
        bool nextScheduled = false;
        QuestionId lastId = 0;
    };
    static void answered(const std::shared_ptr<State>& state, QuestionId id);
    static void scheduleNext(const std::shared_ptr<State>& state);
    static void presentNext(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state_ = std::make_shared<State>();
};

} // namespace quenlo::ui
