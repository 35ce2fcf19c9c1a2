#include "ui/common/native_file_dialog.h"

#include <QColor>
#include <QObject>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlExpression>
#include <QQuickItem>
#include <QUrl>

#include <qcoro/qcorosignal.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace quenlo::ui {

namespace {

// Collects the first of the ways the dialog can end; whatever comes later is ignored.
class DialogOutcome : public QObject {
    Q_OBJECT
public:
    DialogOutcome(QObject* dialog, const char* answer) : dialog_(dialog), answer_(answer) {}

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

// Qt's own file dialog (where the platform has no native one) is drawn in the page's background
// colour with no frame, and on the dark theme's navy page it melts into the page. It gets the
// dialog surface and frame of the application's own dialogs (AppDialog), from the theme.
void frameQtOwnDialog(QQmlEngine& engine, QQuickWindow& window)
{
    const bool dark = window.color().lightnessF() < 0.5;
    QQmlComponent scheme(&engine);
    scheme.setData("import QtQuick\nimport Quenlo.Ui\nQtObject {\n"
                   "    property bool dark\n"
                   "    readonly property color surface: QuenloTheme.scheme(dark).dialogSurface\n"
                   "    readonly property color border: QuenloTheme.scheme(dark).dialogBorder\n}\n",
                   QUrl(QStringLiteral("qrc:/quenlo/dialog_colours.qml")));
    const std::unique_ptr<QObject> colours(scheme.createWithInitialProperties({{QStringLiteral("dark"), dark}}));
    if (!colours)
        return;
    const QColor surface = colours->property("surface").value<QColor>();
    const QColor border = colours->property("border").value<QColor>();
    for (QObject* own : window.findChildren<QObject*>()) {
        if (!own->inherits("QQuickFileDialogImpl") && !own->inherits("QQuickFolderDialogImpl"))
            continue;
        // Its header, list and footer draw on the same surface (they take the style's background).
        QQmlExpression ownSurface(qmlContext(own), own,
                                  QStringLiteral("Material.background = \"%1\"").arg(surface.name(QColor::HexArgb)));
        ownSurface.evaluate();
        // The frame lies just outside, where the header's and footer's backgrounds cannot cover it.
        for (const char* inset : {"topInset", "bottomInset", "leftInset", "rightInset"})
            own->setProperty(inset, -1);
        if (auto* frame = own->property("background").value<QQuickItem*>()) {
            frame->setObjectName(QStringLiteral("qt-own-dialog-frame"));
            frame->setProperty("color", surface);
            if (QObject* pen = frame->property("border").value<QObject*>()) {
                pen->setProperty("width", 1);
                pen->setProperty("color", border);
            }
        }
    }
}

} // namespace

QCoro::Task<std::optional<QString>> runNativeFileDialog(QPointer<QQmlEngine> engine, QPointer<QQuickWindow> window,
                                                        NativeFileDialog spec, QVariantMap initial)
{
    if (!engine || !window || !window->isVisible())
        co_return std::nullopt;
    QQmlComponent component(engine.data());
    component.setData(spec.document, QUrl(QStringLiteral("qrc:/quenlo/%1.qml").arg(QLatin1String(spec.name))));
    initial.insert(QStringLiteral("parentWindow"), QVariant::fromValue<QWindow*>(window.data()));
    QPointer<QObject> dialog = component.createWithInitialProperties(initial, engine->rootContext());
    if (!dialog)
        throw std::runtime_error(std::string(spec.name) + ": " + component.errorString().toStdString());
    QQmlEngine::setObjectOwnership(dialog, QQmlEngine::CppOwnership);
    dialog->setParent(window.data()); // goes with the window should that be destroyed first

    auto outcome = std::make_unique<DialogOutcome>(dialog.data(), spec.answer);
    DialogOutcome* out = outcome.get();
    if (!QObject::connect(dialog, SIGNAL(accepted()), out, SLOT(onAccepted()))
        || !QObject::connect(dialog, SIGNAL(rejected()), out, SLOT(onRejected())))
        throw std::runtime_error(std::string(spec.name) + ": no accepted/rejected signals");
    QObject::connect(dialog, &QObject::destroyed, out, [out] { out->finish(std::nullopt); });
    QObject::connect(window, &QObject::destroyed, out, [out] { out->finish(std::nullopt); });
    QObject::connect(window, &QWindow::visibleChanged, out, [out](bool visible) {
        if (!visible)
            out->finish(std::nullopt);
    });

    QMetaObject::invokeMethod(dialog, "open");
    if (engine && window)
        frameQtOwnDialog(*engine, *window);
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

} // namespace quenlo::ui

#include "native_file_dialog.moc"
