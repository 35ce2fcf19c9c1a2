#pragma once
// The start-at-login tile of the Settings page: reads the manager's state when it gets its
// manager (and on refresh), switches start-at-login on or off against the snapshot it last read,
// asks before replacing an entry that names another copy, and after any failure keeps the switch
// disabled until a refresh reads a fresh state. The manager stores everything; the tile nothing.
#ifndef Q_MOC_RUN
#include "desktop/startup_manager.h"
#include <qcoro/qcorotask.h>
#endif

#include "ui/shell/desktop_scopes.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>

namespace quenlo::ui {

class StartupSettingsTileModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // The manager of the nearest DesktopPreferencesScope; the first one set starts a read.
    Q_PROPERTY(quenlo::ui::StartupManagerModel* startup READ startup WRITE setStartup NOTIFY startupChanged)
    // Set while the page around the tile is busy: the tile then ignores every input.
    Q_PROPERTY(bool blocked READ blocked WRITE setBlocked NOTIFY stateChanged)
    Q_PROPERTY(bool loading READ loading NOTIFY stateChanged)
    Q_PROPERTY(bool changing READ changing NOTIFY stateChanged)
    // The snapshot's state: on when it names this copy; off without a snapshot.
    Q_PROPERTY(bool on READ on NOTIFY stateChanged)
    Q_PROPERTY(bool foreign READ foreign NOTIFY stateChanged)
    Q_PROPERTY(bool switchEnabled READ switchEnabled NOTIFY stateChanged)
    Q_PROPERTY(bool refreshEnabled READ refreshEnabled NOTIFY stateChanged)
    // A Turkish key, or empty.
    Q_PROPERTY(QString message READ message NOTIFY stateChanged)
    // The replacement question is open.
    Q_PROPERTY(bool confirming READ confirming NOTIFY stateChanged)
public:
    static constexpr const char* kReadFailed = "Başlangıç ayarı okunamadı. Yenileyip tekrar deneyin.";
    static constexpr const char* kChangeFailed =
        "Başlangıç ayarı kaydedilemedi veya doğrulanamadı. Güncel durumu yenileyin.";

    explicit StartupSettingsTileModel(QObject* parent = nullptr);
    ~StartupSettingsTileModel() override;

    StartupManagerModel* startup() const { return startup_.data(); }
    void setStartup(StartupManagerModel* startup);
    bool blocked() const { return blocked_; }
    void setBlocked(bool blocked);
    bool loading() const { return loading_; }
    bool changing() const { return changing_; }
    bool on() const { return snapshot_ && snapshot_->enabled; }
    bool foreign() const { return snapshot_ && snapshot_->foreign; }
    bool hasSnapshot() const { return snapshot_.has_value(); }
    bool switchEnabled() const { return !changing_ && !loading_ && snapshot_.has_value(); }
    bool refreshEnabled() const { return !changing_ && !loading_; }
    QString message() const { return message_; }
    bool confirming() const { return bool(answer_); }

    Q_INVOKABLE void refresh();
    // The switch moved to `on`.
    Q_INVOKABLE void change(bool on);
    // The answer of the replacement question (dismissing it answers false).
    Q_INVOKABLE void answerReplace(bool yes);

    // The same actions, awaitable (tests); they ignore `blocked` as the model's own flows do.
    QCoro::Task<void> readTask();
    QCoro::Task<void> changeTask(bool on);

Q_SIGNALS:
    void startupChanged();
    void stateChanged();

private:
    using Self = QPointer<StartupSettingsTileModel>;
    static bool alive(const Self& self);
    static QCoro::Task<void> readFlow(Self self);
    static QCoro::Task<void> changeFlow(Self self, bool on);

    QPointer<StartupManagerModel> startup_;
    desktop::StartupManager* manager_ = nullptr;
    bool blocked_ = false;
    bool loading_ = true;
    bool changing_ = false;
    bool disposing_ = false;
    std::uint64_t readGeneration_ = 0;
    std::optional<desktop::StartupSnapshot> snapshot_;
    QString message_;
    std::function<void(bool)> answer_;
};

} // namespace quenlo::ui
