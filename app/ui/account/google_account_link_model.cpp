#include "ui/account/google_account_link_model.h"

#include "auth/auth_failure.h"
#include "ui/common/page_navigator.h"

#include <QTimer>

namespace quenlo::ui {

namespace {

QString linkText(const std::string& text)
{
    return QString::fromStdString(text);
}

} // namespace

GoogleAccountLinkModel::GoogleAccountLinkModel(QString email, LinkGoogle onLinkGoogle, PageNavigator* navigator,
                                               QObject* parent)
    : QObject(parent), email_(std::move(email)), onLinkGoogle_(std::move(onLinkGoogle)), navigator_(navigator)
{
}

GoogleAccountLinkModel::~GoogleAccountLinkModel() = default;

QObject* GoogleAccountLinkModel::navigatorObject() const
{
    return navigator_.data();
}

void GoogleAccountLinkModel::setPassword(const QString& text)
{
    // The field is disabled while busy; a late edit from the view changes nothing.
    if (busy_ || text == password_)
        return;
    password_ = text;
    Q_EMIT changed();
}

void GoogleAccountLinkModel::setConsent(bool consent)
{
    if (busy_ || consent == consent_)
        return;
    consent_ = consent;
    Q_EMIT changed();
}

bool GoogleAccountLinkModel::canLink() const
{
    // Any character counts: the password is never trimmed.
    return !busy_ && !done_ && consent_ && !password_.isEmpty();
}

bool GoogleAccountLinkModel::shown() const
{
    // Without a navigator (previews) the page counts as shown while the model lives.
    return !navigator_ || navigator_->contains(this);
}

void GoogleAccountLinkModel::releasePassword()
{
    if (password_.isEmpty())
        return;
    // Overwrite the characters before letting the buffer go.
    password_.fill(QChar(u'\0'));
    password_.clear();
    Q_EMIT changed();
}

void GoogleAccountLinkModel::link()
{
    auto task = linkTask();
    (void)task;
}

QCoro::Task<void> GoogleAccountLinkModel::linkTask()
{
    if (!canLink() || !onLinkGoogle_)
        return []() -> QCoro::Task<void> { co_return; }();
    // The field empties at once, so a failed attempt needs the password typed again.
    std::string password = password_.toStdString();
    releasePassword();
    busy_ = true;
    message_.clear();
    messageEnglish_.clear();
    Q_EMIT changed();
    return run(QPointer<GoogleAccountLinkModel>(this), onLinkGoogle_, std::move(password));
}

QCoro::Task<void> GoogleAccountLinkModel::run(QPointer<GoogleAccountLinkModel> self, LinkGoogle link,
                                              std::string password)
{
    std::optional<std::string> notice;
    QString failure;
    QString failureEnglish;
    try {
        auto linking = link(std::move(password));
        notice = co_await std::move(linking);
    } catch (const auth::AuthFailure& e) {
        failure = linkText(e.message());
        failureEnglish = linkText(e.englishMessage());
    } catch (...) {
        failure = QString::fromUtf8(kLinkFailed);
    }
    // Nothing changes on a page that has left its navigator (or was deleted) meanwhile.
    if (!self || !self->shown())
        co_return;
    self->busy_ = false;
    if (!failure.isEmpty()) {
        self->message_ = failure;
        self->messageEnglish_ = failureEnglish;
        Q_EMIT self->changed();
        co_return;
    }
    self->done_ = true;
    Q_EMIT self->changed();
    const QString result = notice ? linkText(*notice) : QString::fromUtf8(kLinked);
    // The page shows its finished state for one turn of the event loop (the next frame) before
    // it leaves; close() takes it off its navigator wherever it stands, so the settings page
    // receives the text even when another page covers this one by then.
    QTimer::singleShot(0, self.data(), [self, result]() { closeWithResult(self, result); });
}

void GoogleAccountLinkModel::closeWithResult(QPointer<GoogleAccountLinkModel> self, QString result)
{
    if (!self || !self->navigator_ || !self->shown())
        return;
    self->navigator_->close(self.data(), QVariant(result));
}

void GoogleAccountLinkModel::cancel()
{
    if (busy_ || done_)
        return;
    releasePassword();
    if (navigator_)
        navigator_->close(this);
}

bool GoogleAccountLinkModel::requestClose()
{
    // While the link runs the page stays; once it succeeded it closes with its result by itself.
    if (busy_ || done_)
        return false;
    releasePassword();
    if (navigator_)
        navigator_->close(this);
    return true;
}

} // namespace quenlo::ui
