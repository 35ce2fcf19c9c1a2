#pragma once
// The account statistics screen's state: the usage counters the account's phones synchronised,
// summed over all of them, for all time, today or the last seven days, read when the screen opens
// and on demand, and one shared reset of the account's counters (after a confirmation). One
// action at a time; the screen closes the store it is given when it leaves.
#ifndef Q_MOC_RUN
#include "cloud/firestore_store.h"
#include "cloud/usage_stats.h"
#include <qcoro/qcorotask.h>
#endif

#include <QDate>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace quenlo::ui {

class PageNavigator;

// "25 sa 1 dk 1 sn" / "25 h 1 min 1 s": whole hours (no days), minutes and seconds of a
// non-negative number of milliseconds; every part always shown, numbers without grouping.
QString usageDurationText(std::int64_t millis, bool english);

class CloudUsagePageModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the workspace")
    // The view binds this to AppLanguageScope.isEnglish (the duration units follow it).
    Q_PROPERTY(bool english READ english WRITE setEnglish NOTIFY stateChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY stateChanged)
    // The last failure (a Turkish text without English entry), empty when none.
    Q_PROPERTY(QString message READ message NOTIFY stateChanged)
    // A summary has been read (the counter card, the devices line and the details show).
    Q_PROPERTY(bool hasResult READ hasResult NOTIFY stateChanged)
    Q_PROPERTY(int devices READ devices NOTIFY stateChanged)
    // 0 total, 1 today, 2 the last seven days.
    Q_PROPERTY(int period READ period WRITE setPeriod NOTIFY stateChanged)
    // The counter card of the chosen period: five {label (Turkish key), value (as written)}.
    Q_PROPERTY(QVariantList counts READ counts NOTIFY stateChanged)
    // All time, whatever the period: five {label, value} for the mouse buttons.
    Q_PROPERTY(QVariantList buttons READ buttons NOTIFY stateChanged)
    // Clicks of no known button (the row shows only above 0), game-controller control starts.
    Q_PROPERTY(QString unclassified READ unclassified NOTIFY stateChanged)
    Q_PROPERTY(QString gamepadStarts READ gamepadStarts NOTIFY stateChanged)
    // The reset confirmation is open.
    Q_PROPERTY(bool resetDialogOpen READ resetDialogOpen NOTIFY stateChanged)
public:
    enum Period { Total = 0, Today = 1, Week = 2 };
    Q_ENUM(Period)

    // today: the local calendar day (tests give their own); the first refresh starts at once.
    CloudUsagePageModel(std::shared_ptr<cloud::FirestoreStore> store, PageNavigator* navigator,
                        std::function<QDate()> today = {}, QObject* parent = nullptr);
    // Closes the store when the screen has not closed it yet.
    ~CloudUsagePageModel() override;

    bool english() const { return english_; }
    void setEnglish(bool english);
    bool busy() const { return busy_; }
    QString message() const { return message_; }
    bool hasResult() const { return result_.has_value(); }
    int devices() const { return result_ ? result_->devices : 0; }
    int period() const { return period_; }
    void setPeriod(int period);
    QVariantList counts() const;
    QVariantList buttons() const;
    QString unclassified() const;
    QString gamepadStarts() const;
    bool resetDialogOpen() const { return resetDialogOpen_; }
    bool isOpen() const { return open_; }
    const std::optional<cloud::CloudUsageResult>& result() const { return result_; }

    // "Hesap özetini yenile".
    Q_INVOKABLE void refresh();
    // "Tüm cihazlarda sayımları sıfırla": asks first.
    Q_INVOKABLE void reset();
    // The reset confirmation's answer; a dismissed dialog answers false.
    Q_INVOKABLE void answerReset(bool yes);
    // System back: the screen leaves (closing its store, which cancels a request under way).
    Q_INVOKABLE bool requestClose();

Q_SIGNALS:
    void stateChanged();
    // An action ended while the screen is open: the view scrolls its list back to the top.
    void scrollToTop();

private:
    using Action = std::function<QCoro::Task<cloud::CloudUsageResult>(cloud::FirestoreStore&)>;
    static QCoro::Task<void> run(QPointer<CloudUsagePageModel> self, Action action);
    void start(Action action);
    void close();

    std::shared_ptr<cloud::FirestoreStore> store_;
    QPointer<PageNavigator> navigator_;
    std::function<QDate()> today_;
    std::optional<cloud::CloudUsageResult> result_;
    bool english_ = false;
    bool busy_ = false;
    bool open_ = true;
    bool resetDialogOpen_ = false;
    int period_ = Total;
    QString message_;
};

} // namespace quenlo::ui
