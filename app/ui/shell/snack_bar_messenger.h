#pragma once
// The snack-bar messenger: short notices at the bottom of whatever it encloses. The view is
// SnackBarHost.qml (its root is this item); anything inside finds it with
// SnackBarMessenger.messenger (null when there is none) and calls show().
#include <QPointer>
#include <QQuickItem>
#include <QTimer>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

namespace quenlo::ui {

class SnackBarMessengerAttached;
class NearestAncestorWatch;

class SnackBarMessenger : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    QML_ATTACHED(quenlo::ui::SnackBarMessengerAttached)
    // The notice shown: a Turkish text (shown through AppText) and its placeholder values.
    Q_PROPERTY(QString text READ text NOTIFY messageChanged)
    Q_PROPERTY(QVariantMap values READ values NOTIFY messageChanged)
    Q_PROPERTY(bool showing READ showing NOTIFY showingChanged)
public:
    // How long a short notice stays.
    static constexpr int kShortNoticeMs = 4000;

    explicit SnackBarMessenger(QQuickItem* parent = nullptr);
    ~SnackBarMessenger() override;

    QString text() const { return text_; }
    QVariantMap values() const { return values_; }
    bool showing() const { return showing_; }

    // Replaces any notice shown; it disappears after durationMs.
    Q_INVOKABLE void show(const QString& turkish, const QVariantMap& values = {}, int durationMs = kShortNoticeMs);
    Q_INVOKABLE void hide();

    static SnackBarMessengerAttached* qmlAttachedProperties(QObject* object);

Q_SIGNALS:
    void messageChanged();
    void showingChanged();

private:
    QString text_;
    QVariantMap values_;
    bool showing_ = false;
    QTimer timer_;
};

class SnackBarMessengerAttached : public QObject {
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(quenlo::ui::SnackBarMessenger* messenger READ messenger NOTIFY messengerChanged)
public:
    explicit SnackBarMessengerAttached(QObject* attachee);
    SnackBarMessenger* messenger() const;

Q_SIGNALS:
    void messengerChanged();

private:
    NearestAncestorWatch* watch_;
};

} // namespace quenlo::ui
