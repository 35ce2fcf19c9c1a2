#include "ui/workspace/trusted_devices_page_model.h"

#include "ui/common/page_navigator.h"

#include <QDateTime>
#include <QTimer>
#include <QVariantMap>

namespace quenlo::ui {

namespace {

QCoro::Task<void> nothing()
{
    co_return;
}

} // namespace

TrustedDevicesPageModel::TrustedDevicesPageModel(ListGrants listGrants, RevokeGrant revokeGrant,
                                                 PageNavigator* navigator, const Clock& clock, QObject* parent)
    : QObject(parent),
      listGrants_(std::move(listGrants)),
      revokeGrant_(std::move(revokeGrant)),
      navigator_(navigator),
      clock_(&clock)
{
    // The first read starts once the workspace has pushed the page; until then the page shows
    // its progress bar.
    busy_ = true;
    QTimer::singleShot(0, this, [this]() {
        busy_ = false;
        reload();
    });
}

TrustedDevicesPageModel::~TrustedDevicesPageModel() = default;

QObject* TrustedDevicesPageModel::navigatorObject() const
{
    return navigator_.data();
}

bool TrustedDevicesPageModel::shown() const
{
    // Without a navigator (previews) the page counts as shown while the model lives.
    return !navigator_ || navigator_->contains(this);
}

QString TrustedDevicesPageModel::statusLine(const lan::TrustedDeviceGrant& grant, std::int64_t nowMillis)
{
    if (grant.revoked)
        return QString::fromUtf8(kStatusRevoked);
    // A clock set before the last verification cannot vouch for the grant.
    if (nowMillis < grant.verified)
        return QString::fromUtf8(kStatusExpired);
    if (nowMillis < grant.expires)
        return QString::fromUtf8(kStatusRemembered);
    return QString::fromUtf8(kStatusExpired);
}

QString TrustedDevicesPageModel::dateText(std::int64_t utcMillis)
{
    const QDate date = QDateTime::fromMSecsSinceEpoch(utcMillis, Qt::UTC).toLocalTime().date();
    // Built by hand: QDate::toString follows no locale for these digits, but the year must have
    // no padding (year 987 is "987") and no grouping.
    return QStringLiteral("%1.%2.%3")
        .arg(date.day(), 2, 10, QLatin1Char('0'))
        .arg(date.month(), 2, 10, QLatin1Char('0'))
        .arg(date.year());
}

QString TrustedDevicesPageModel::modesText(const ControlModes& modes)
{
    QStringList words;
    for (ControlMode mode : modes) {
        switch (mode) {
        case ControlMode::mouse:
            words << QString::fromUtf8(kModeMouse);
            break;
        case ControlMode::keyboard:
            words << QString::fromUtf8(kModeKeyboard);
            break;
        default:
            words << QString::fromUtf8(kModeGamepad);
            break;
        }
    }
    return words.join(QStringLiteral(", "));
}

void TrustedDevicesPageModel::setGrants(std::vector<lan::TrustedDeviceGrant> grants)
{
    const std::int64_t now = clock_->wallMillis();
    QVariantList cards;
    for (const auto& grant : grants)
        cards.append(QVariantMap{
            {QStringLiteral("pin"), QString::fromStdString(grant.pin)},
            {QStringLiteral("status"), statusLine(grant, now)},
            {QStringLiteral("verified"), dateText(grant.verified)},
            {QStringLiteral("expires"), dateText(grant.expires)},
            {QStringLiteral("modes"), modesText(grant.modes)},
            {QStringLiteral("revoked"), grant.revoked.has_value()},
        });
    grants_ = std::move(grants);
    cards_ = std::move(cards);
}

void TrustedDevicesPageModel::reload()
{
    auto task = reloadTask();
    (void)task;
}

QCoro::Task<void> TrustedDevicesPageModel::reloadTask()
{
    if (busy_ || !listGrants_)
        return nothing();
    busy_ = true;
    error_.clear();
    Q_EMIT changed();
    return runReload(QPointer<TrustedDevicesPageModel>(this), listGrants_);
}

QCoro::Task<void> TrustedDevicesPageModel::runReload(QPointer<TrustedDevicesPageModel> self, ListGrants list)
{
    std::optional<std::vector<lan::TrustedDeviceGrant>> grants;
    try {
        auto reading = list();
        grants = co_await std::move(reading);
    } catch (...) {
    }
    if (!self || !self->shown())
        co_return;
    if (grants)
        self->setGrants(std::move(*grants));
    else
        self->error_ = QString::fromUtf8(kReadFailed); // the list shown before stays
    self->busy_ = false;
    Q_EMIT self->changed();
}

void TrustedDevicesPageModel::requestRevoke(const QString& pin)
{
    if (busy_ || pin.isEmpty())
        return;
    confirmPin_ = pin;
    Q_EMIT changed();
}

void TrustedDevicesPageModel::answerRevoke(bool yes)
{
    auto task = answerRevokeTask(yes);
    (void)task;
}

QCoro::Task<void> TrustedDevicesPageModel::answerRevokeTask(bool yes)
{
    if (confirmPin_.isEmpty())
        return nothing();
    const std::string pin = confirmPin_.toStdString();
    confirmPin_.clear();
    Q_EMIT changed();
    // A reload that started while the dialog was open wins: the answer then does nothing.
    if (!yes || busy_ || !shown() || !revokeGrant_ || !listGrants_)
        return nothing();
    busy_ = true;
    error_.clear();
    Q_EMIT changed();
    return runRevoke(QPointer<TrustedDevicesPageModel>(this), listGrants_, revokeGrant_, pin);
}

QCoro::Task<void> TrustedDevicesPageModel::runRevoke(QPointer<TrustedDevicesPageModel> self, ListGrants list,
                                                     RevokeGrant revoke, std::string pin)
{
    std::optional<std::vector<lan::TrustedDeviceGrant>> grants;
    try {
        auto revoking = revoke(std::move(pin));
        co_await std::move(revoking);
        if (self && self->shown()) {
            auto reading = list();
            grants = co_await std::move(reading);
        }
    } catch (...) {
    }
    if (!self || !self->shown())
        co_return;
    if (grants)
        self->setGrants(std::move(*grants));
    else
        self->error_ = QString::fromUtf8(kRevokeFailed); // the list from before the revoke stays
    self->busy_ = false;
    Q_EMIT self->changed();
}

bool TrustedDevicesPageModel::requestClose()
{
    if (busy_)
        return false;
    confirmPin_.clear();
    if (navigator_)
        navigator_->close(this);
    return true;
}

} // namespace quenlo::ui
