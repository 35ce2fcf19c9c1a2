#pragma once
// The pointer layer of ExitInputGuard: while `active`, every pointer and key event of the item's
// window is swallowed before any item, menu, pop-up or dialog of that window sees it (an item
// over the content alone would leave the window's pop-ups reachable). Placed by the app root
// inside DesktopExitScope and bound to the exit's `exiting`.
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtQml/qqmlregistration.h>

namespace quenlo::ui {

class ExitInputAbsorber : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool active READ active WRITE setActive NOTIFY activeChanged)
    // Events swallowed since the item was made (for tests and diagnostics).
    Q_PROPERTY(int absorbed READ absorbed NOTIFY absorbedChanged)
public:
    explicit ExitInputAbsorber(QQuickItem* parent = nullptr);
    ~ExitInputAbsorber() override;

    bool active() const { return active_; }
    void setActive(bool active);
    int absorbed() const { return absorbed_; }

    // The events this layer swallows.
    static bool isInput(QEvent::Type type);

Q_SIGNALS:
    void activeChanged();
    void absorbedChanged();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void itemChange(ItemChange change, const ItemChangeData& value) override;

private:
    void follow();

    bool active_ = false;
    int absorbed_ = 0;
    QPointer<QQuickWindow> filtered_;
};

} // namespace quenlo::ui
