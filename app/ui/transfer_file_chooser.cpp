#include "ui/transfer_file_chooser.h"

#include <QObject>
#include <QQmlComponent>
#include <QQmlContext>
#include <QUrl>
#include <QVariantMap>

#include <qcoro/qcorosignal.h>

#include <memory>
#include <stdexcept>

namespace quenlo::ui {

namespace {

// The first of the ways a dialog can end: accepted (the chosen local path), rejected, the window
// hidden or closed, the dialog or the window destroyed. Whatever comes later is ignored.
class TransferDialogOutcome : public QObject {
    Q_OBJECT
public:
    TransferDialogOutcome(QObject* dialog, const char* answer) : dialog_(dialog), answer_(answer) {}

    bool done() const { return done_; }
    const std::optional<QString>& path() const { return path_; }

    void finish(std::optional<QString> path)
    {
        if (done_)
            return;
        done_ = true;
        // Only a place on this computer is an answer; a remote address or none is a cancel.
        if (path && path->isEmpty())
            path.reset();
        path_ = std::move(path);
        Q_EMIT finished();
    }

Q_SIGNALS:
    void finished();

public Q_SLOTS:
    // The dialogs' types are private to Qt Quick Dialogs: their signals are joined by name.
    void onAccepted()
    {
        if (!dialog_) {
            finish(std::nullopt);
            return;
        }
        finish(dialog_->property(answer_).toUrl().toLocalFile());
    }
    void onRejected() { finish(std::nullopt); }

private:
    QPointer<QObject> dialog_;
    const char* answer_;
    bool done_ = false;
    std::optional<QString> path_;
};

} // namespace

QCoro::Task<std::optional<QString>> TransferFileChooser::chooseFile()
{
    auto running = run("import Quenlo.Ui\nTransferFileDialog {}\n", {}, "selectedFile");
    co_return co_await std::move(running);
}

QCoro::Task<std::optional<QString>> TransferFileChooser::chooseFolder(QString confirmText)
{
    auto running = run("import Quenlo.Ui\nTransferFolderDialog {}\n",
                       QVariantMap{{QStringLiteral("acceptLabel"), confirmText}}, "selectedFolder");
    co_return co_await std::move(running);
}

QCoro::Task<std::optional<QString>> TransferFileChooser::run(const char* document, QVariantMap initial,
                                                             const char* answer)
{
    if (!engine_ || !window_ || !window_->isVisible())
        co_return std::nullopt;
    QQmlComponent component(engine_.data());
    component.setData(document, QUrl(QStringLiteral("qrc:/quenlo/transfer_file_chooser.qml")));
    initial.insert(QStringLiteral("parentWindow"), QVariant::fromValue<QWindow*>(window_.data()));
    QPointer<QObject> dialog = component.createWithInitialProperties(initial, engine_->rootContext());
    if (!dialog)
        throw std::runtime_error("transfer dialog: " + component.errorString().toStdString());
    QQmlEngine::setObjectOwnership(dialog, QQmlEngine::CppOwnership);
    dialog->setParent(window_.data()); // goes with the window should that be destroyed first

    auto outcome = std::make_unique<TransferDialogOutcome>(dialog.data(), answer);
    TransferDialogOutcome* out = outcome.get();
    if (!QObject::connect(dialog, SIGNAL(accepted()), out, SLOT(onAccepted()))
        || !QObject::connect(dialog, SIGNAL(rejected()), out, SLOT(onRejected())))
        throw std::runtime_error("transfer dialog: no accepted/rejected signals");
    QObject::connect(dialog, &QObject::destroyed, out, [out] { out->finish(std::nullopt); });
    QObject::connect(window_, &QObject::destroyed, out, [out] { out->finish(std::nullopt); });
    QObject::connect(window_, &QWindow::visibleChanged, out, [out](bool visible) {
        if (!visible)
            out->finish(std::nullopt);
    });

    QMetaObject::invokeMethod(dialog, "open");
    if (!out->done())
        co_await qCoro(out, &TransferDialogOutcome::finished);

    std::optional<QString> path = out->path();
    outcome.release()->deleteLater(); // its signal may still be on the stack below us
    if (dialog) {
        if (dialog->property("visible").toBool())
            QMetaObject::invokeMethod(dialog, "close");
        dialog->deleteLater();
    }
    co_return path;
}

} // namespace quenlo::ui

#include "transfer_file_chooser.moc"
