#pragma once
// A QML scene in a real window for UI tests: loads QML text (with "import Quenlo.Ui"), shows it
// in a QQuickWindow on the test's X server, finds items by objectName (popups and delegates
// included) and drives them with Qt Test mouse and key events.
#include <QByteArray>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

#include <ostream>

// GoogleTest shows QStrings as text.
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace quenlo::test {

class QuickScene {
public:
    // qml: a complete QML document whose root is a Window/ApplicationWindow or an Item (an Item
    // is put into a window of its implicit size, at least 480x360). initial: initial properties
    // of the root (for example a view model made by the test).
    explicit QuickScene(const QByteArray& qml, const QVariantMap& initial = {});
    // A view over a window someone else made and keeps (a whole program's window): finds and
    // clicks as above, deletes nothing.
    explicit QuickScene(QQuickWindow* existing);
    ~QuickScene();

    // Empty unless loading failed (the QML errors).
    const QString& errors() const { return errors_; }
    QQmlEngine& engine() { return *engine_; }
    QQuickWindow* window() const { return window_; }
    QObject* root() const { return root_; }

    // The object with this objectName anywhere in the scene, or null.
    QObject* find(const QString& objectName) const;
    QQuickItem* item(const QString& objectName) const { return qobject_cast<QQuickItem*>(find(objectName)); }
    // An item's property (null variant when the item is missing).
    QVariant property(const QString& objectName, const char* name) const;

    // How long click and hover wait for an item to settle. On two busy cores a software-rendered
    // frame of the sanitized build takes up to a second, and Qt Quick moves an opening dialog's
    // animation on by a fixed step a frame: a first dialog's button was seen still moving after 5 s.
    static constexpr int kSettleTimeoutMs = 15000;
    // Waits (the event loop running) until the item is visible on screen, has stopped moving, is
    // not on a page still sliding in or out (a page stack takes no press then) and no modal popup
    // is opening or closing (its overlay takes the press then), as a person waits for a button to
    // stay put, and clicks its centre. Answers false when it never became visible or never settled.
    bool click(const QString& objectName, int timeoutMs = kSettleTimeoutMs);
    // Moves the mouse over the item's centre.
    bool hover(const QString& objectName, int timeoutMs = kSettleTimeoutMs);
    // The item's centre in the window once it is shown and settled; nothing on the time limit. For
    // a click through the X pointer, as a person's mouse gives it.
    std::optional<QPointF> settledCentre(const QString& objectName, int timeoutMs = kSettleTimeoutMs);
    // Scrolls the flickable `flickName` so that the item sits a third of the way down its view
    // (as far as its content allows); false when either is missing. The item moves at the
    // window's next polish.
    bool scrollIntoView(const QString& flickName, const QString& objectName);
    // Runs the event loop until ready() or the time limit; answers ready().
    static bool waitFor(const std::function<bool()>& ready, int timeoutMs = 5000);
    // The item is visible, inside the window, and all its ancestors are visible.
    bool shown(const QString& objectName) const;

private:
    QObject* findWhere(const std::function<bool(QObject*)>& hit) const;
    // A modal popup of the scene is visible but not `opened`: its enter or exit transition runs.
    bool modalPopupInTransition() const;
    // How far apart two looks at an item's place are (longer than a frame of the render loop).
    static constexpr int kSettleStepMs = 50;
    std::unique_ptr<QQmlEngine> engine_;
    QPointer<QQuickWindow> window_;
    QPointer<QObject> root_;
    std::unique_ptr<QQuickWindow> ownWindow_;
    bool borrowed_ = false;
    QString errors_;
};

} // namespace quenlo::test
