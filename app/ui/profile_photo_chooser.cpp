#include "ui/profile_photo_chooser.h"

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

// Collects the first of the ways the dialog can end: accepted (the chosen local file), rejected,
// the window hidden or closed, the dialog or the window destroyed. Whatever comes later is ignored.
class DialogOutcome : public QObject {
    Q_OBJECT
public:
    explicit DialogOutcome(QObject* dialog) : dialog_(dialog) {}

    bool done() const { return done_; }
    const std::optional<QString>& path() const { return path_; }

    void finish(std::optional<QString> path)
    {
        if (done_)
            return;
        done_ = true;
        // Only a file on this computer is an answer; a remote address or none is a cancel.
        if (path && path->isEmpty())
            path.reset();
        path_ = std::move(path);
        Q_EMIT finished();
    }

Q_SIGNALS:
    void finished();

public Q_SLOTS:
    // The dialog's type is private to Qt Quick Dialogs: its signals are joined by name.
    void onAccepted()
    {
        if (!dialog_) {
            finish(std::nullopt);
            return;
        }
        finish(dialog_->property("selectedFile").toUrl().toLocalFile());
    }
    void onRejected() { finish(std::nullopt); }

private:
    QPointer<QObject> dialog_;
    bool done_ = false;
    std::optional<QString> path_;
};

} // namespace

QCoro::Task<std::optional<QString>> ProfilePhotoChooser::choose(cloud::PhotoFileDialogRequest request)
{
    if (!engine_ || !window_ || !window_->isVisible())
        co_return std::nullopt;

    QQmlComponent component(engine_.data());
    component.setData("import Quenlo.Ui\nProfilePhotoDialog {}\n",
                      QUrl(QStringLiteral("qrc:/quenlo/profile_photo_chooser.qml")));
    const QVariantMap initial{
        {QStringLiteral("parentWindow"), QVariant::fromValue<QWindow*>(window_.data())},
        {QStringLiteral("nameFilters"), QStringList{request.nameFilter()}},
        {QStringLiteral("acceptLabel"), request.acceptLabel},
    };
    QPointer<QObject> dialog = component.createWithInitialProperties(initial, engine_->rootContext());
    if (!dialog)
        throw std::runtime_error("profile photo dialog: " + component.errorString().toStdString());
    QQmlEngine::setObjectOwnership(dialog, QQmlEngine::CppOwnership);
    dialog->setParent(window_.data()); // goes with the window should that be destroyed first

    auto outcome = std::make_unique<DialogOutcome>(dialog.data());
    DialogOutcome* out = outcome.get();
    if (!QObject::connect(dialog, SIGNAL(accepted()), out, SLOT(onAccepted()))
        || !QObject::connect(dialog, SIGNAL(rejected()), out, SLOT(onRejected())))
        throw std::runtime_error("profile photo dialog: no accepted/rejected signals");
    QObject::connect(dialog, &QObject::destroyed, out, [out] { out->finish(std::nullopt); });
    QObject::connect(window_, &QObject::destroyed, out, [out] { out->finish(std::nullopt); });
    QObject::connect(window_, &QWindow::visibleChanged, out, [out](bool visible) {
        if (!visible)
            out->finish(std::nullopt);
    });

    QMetaObject::invokeMethod(dialog, "open");
    if (!out->done())
        co_await qCoro(out, &DialogOutcome::finished);

    std::optional<QString> path = out->path();
    outcome.release()->deleteLater(); // its signal may still be on the stack below us
    if (dialog) {
        if (dialog->property("visible").toBool())
            QMetaObject::invokeMethod(dialog, "close");
        dialog->deleteLater();
    }
    co_return path;
}

cloud::PhotoFileChooser ProfilePhotoChooser::seam()
{
    return [this](cloud::PhotoFileDialogRequest request) { return choose(std::move(request)); };
}

} // namespace quenlo::ui

#include "profile_photo_chooser.moc"
