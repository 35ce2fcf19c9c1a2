#pragma once
// The page stack of the workspace: every page opened over it (settings, trusted phones, cloud
// pages, editors) is pushed here with its view model and awaited for its result. The view is
// PageStack.qml, a StackView that follows the navigator; the navigator, not the view, decides
// which pages are open, so a page model can ask whether it is topmost or still open after an
// await, and can be closed with a result from anywhere in the stack.
#ifndef Q_MOC_RUN
#include "core/shared_result.h"
#include <qcoro/qcorotask.h>
#endif

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <vector>

namespace quenlo::ui {

class PageNavigator : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the workspace")
    Q_PROPERTY(int depth READ depth NOTIFY depthChanged)
public:
    explicit PageNavigator(QObject* parent = nullptr);
    // Pages still open leave without a result on a later turn of the event loop: their awaiting
    // callers must not resume inside the destruction of whatever owned the navigator.
    ~PageNavigator() override;

#ifndef Q_MOC_RUN
    // Shows the page file `component` of the module (name without ".qml", e.g. "SettingsPage")
    // with `model` as its `model` property above every open page, and ends with the page's result
    // when it leaves: an invalid QVariant when it leaves without one. The navigator does not own
    // the model; a model pushed twice, or a null model, leaves at once without a result.
    QCoro::Task<QVariant> push(QString component, QObject* model);
#endif

    bool isTopmost(const QObject* model) const;
    bool contains(const QObject* model) const;
    // Takes the page of `model` off the stack wherever it stands (pages above it stay open).
    // Nothing happens when the page is not open.
    void close(const QObject* model, const QVariant& result = {});
    // System back (Escape, back arrow) for the top page. When the top model has an invokable
    // `bool requestClose()` the page decides: it refuses with false, or agrees and closes itself
    // (with its result) through close(). Otherwise the page leaves without a result. Returns
    // whether a page was asked.
    Q_INVOKABLE bool back();
    // Every open page leaves without a result, the top one first.
    void closeAll();

    int depth() const { return static_cast<int>(pages_.size()); }
    // For the view: the component and model of the page at `index` (0 = bottom).
    Q_INVOKABLE QString componentAt(int index) const;
    Q_INVOKABLE QObject* modelAt(int index) const;

Q_SIGNALS:
    // A page was added on top.
    void pushed(const QString& component, QObject* model);
    // The page at `index` left (the model may already be gone: the view finds it by index).
    void removed(int index);
    void depthChanged();

private:
    struct Page {
        QString component;
        QPointer<QObject> model;
        const QObject* key = nullptr; // identity, also once the model is destroyed
        SharedResult<QVariant> result;
    };
    int indexOf(const QObject* model) const;
    void removeAt(int index, const QVariant& result);

    std::vector<Page> pages_;
};

} // namespace quenlo::ui
