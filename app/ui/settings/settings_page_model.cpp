#include "ui/settings/settings_page_model.h"

#include "auth/auth_failure.h"
#include "core/shared_result.h"
#include "ui/help/desktop_download_card_model.h"
#include "ui/account/google_account_link_model.h"
#include "ui/common/page_navigator.h"
#include "ui/account/profile_avatar.h"
#include "ui/settings/startup_settings_tile_model.h"
#include "ui/help/support_center_model.h"

#include <algorithm>
#include <memory>

namespace quenlo::ui {

namespace {

constexpr const char* kPasswordProviderId = "password";

// A page model the settings page made for a page it opens: a child of the settings model (so it
// goes with it), deleted when the page has closed.
class OwnedPage {
public:
    OwnedPage(QObject* model, QObject* owner) : model_(model)
    {
        if (model && owner)
            model->setParent(owner);
    }
    ~OwnedPage() { delete model_.data(); }
    OwnedPage(const OwnedPage&) = delete;
    OwnedPage& operator=(const OwnedPage&) = delete;
    QObject* get() const { return model_.data(); }

private:
    QPointer<QObject> model_;
};

} // namespace

SettingsPageModel::SettingsPageModel(SettingsPageInputs inputs, PageNavigator* navigator, SettingsPageServices services,
                                     QObject* parent)
    : QObject(parent),
      inputs_(std::move(inputs)),
      navigator_(navigator),
      navigatorGiven_(navigator != nullptr),
      services_(std::move(services)),
      mode_(inputs_.themeMode),
      warning_(inputs_.themeWarning ? QString::fromStdString(*inputs_.themeWarning) : QString()),
      googleLinked_(inputs_.googleLinked)
{
}

SettingsPageModel::~SettingsPageModel()
{
    // A confirmation still open ends as a "no"; the flow waiting for it then sees the page gone.
    disposing_ = true;
    if (auto answer = std::exchange(answer_, {}))
        answer(false);
    password_.fill(QChar(u'\0'));
}

AppLanguageScope* SettingsPageModel::languageScope() const
{
    return qobject_cast<AppLanguageScope*>(languageScope_.data());
}

void SettingsPageModel::setLanguageScope(AppLanguageScope* scope)
{
    if (languageScope_.data() == scope)
        return;
    disconnect(languageConnection_);
    languageScope_ = scope;
    if (scope)
        languageConnection_ =
            connect(scope, &AppLanguageScope::changeEnabledChanged, this, &SettingsPageModel::languageChanged);
    Q_EMIT languageChanged();
}

bool SettingsPageModel::languageEnabled() const
{
    const AppLanguageScope* scope = languageScope();
    return scope && scope->changeEnabled() && !busy_;
}

void SettingsPageModel::setStartupTile(QObject* tile)
{
    if (startupTile_.data() == tile)
        return;
    startupTile_ = tile;
    Q_EMIT startupTileChanged();
}

bool SettingsPageModel::passwordMethod() const
{
    return std::find(inputs_.providers.begin(), inputs_.providers.end(), kPasswordProviderId) != inputs_.providers.end();
}

QString SettingsPageModel::reauthProvider() const
{
    return inputs_.reauthProvider ? QString::fromStdString(*inputs_.reauthProvider) : QString();
}

void SettingsPageModel::setPassword(const QString& password)
{
    if (password_ == password)
        return;
    password_ = password;
    Q_EMIT passwordChanged();
}

QString SettingsPageModel::maskedEmail() const
{
    return maskedAccountEmail(QString::fromStdString(inputs_.email));
}

bool SettingsPageModel::alive(const Self& self)
{
    return self && !self->disposing_;
}

bool SettingsPageModel::shown() const
{
    if (disposing_)
        return false;
    // A page made without a navigator (previews) counts as shown for as long as it lives.
    if (!navigator_)
        return !navigatorGiven_;
    return navigator_->contains(this);
}

void SettingsPageModel::setBusy(bool busy)
{
    if (busy_ == busy)
        return;
    busy_ = busy;
    Q_EMIT stateChanged();
    Q_EMIT languageChanged();
}

void SettingsPageModel::setError(Message message)
{
    error_ = std::move(message.turkish);
    errorEnglish_ = std::move(message.english);
    Q_EMIT stateChanged();
}

void SettingsPageModel::setNotice(Message message)
{
    notice_ = std::move(message.turkish);
    noticeEnglish_ = std::move(message.english);
    Q_EMIT stateChanged();
}

SettingsPageModel::Message SettingsPageModel::failureMessage(const std::exception_ptr& failure, const char* fallback)
{
    try {
        std::rethrow_exception(failure);
    } catch (const auth::AuthFailure& account) {
        return {QString::fromStdString(account.message()), QString::fromStdString(account.englishMessage())};
    } catch (...) {
        return {QString::fromUtf8(fallback), {}};
    }
}

QCoro::Task<bool> SettingsPageModel::ask(QString dialog)
{
    SharedResult<bool> answer;
    answer_ = [answer](bool yes) mutable { answer.resolve(yes); };
    dialog_ = std::move(dialog);
    Q_EMIT stateChanged();
    const bool yes = co_await answer;
    co_return yes;
}

void SettingsPageModel::answerDialog(bool yes)
{
    auto answer = std::exchange(answer_, {});
    if (!answer)
        return;
    dialog_.clear();
    Q_EMIT stateChanged();
    answer(yes);
}

bool SettingsPageModel::requestClose()
{
    if (busy_)
        return false;
    if (auto* tile = qobject_cast<StartupSettingsTileModel*>(startupTile_.data()); tile && tile->changing())
        return false;
    if (navigator_)
        navigator_->close(this);
    return true;
}

// ---- actions ----

void SettingsPageModel::chooseTheme(int mode)
{
    if (mode < 0 || mode > 2)
        return;
    auto running = themeTask(static_cast<ThemeMode>(mode));
    (void)running;
}

void SettingsPageModel::chooseLanguage(int language)
{
    if (language < 0 || language > 2)
        return;
    auto running = languageTask(static_cast<AppLanguage>(language));
    (void)running;
}

void SettingsPageModel::openCloudSync()
{
    auto running = cloudSyncTask();
    (void)running;
}

void SettingsPageModel::openGoogleLink()
{
    auto running = googleLinkTask();
    (void)running;
}

void SettingsPageModel::openHelp()
{
    auto running = helpTask();
    (void)running;
}

void SettingsPageModel::openSupport()
{
    auto running = supportTask();
    (void)running;
}

void SettingsPageModel::requestPasswordEmail()
{
    auto running = passwordEmailTask();
    (void)running;
}

void SettingsPageModel::requestDelete()
{
    auto running = deleteTask();
    (void)running;
}

void SettingsPageModel::requestResetIdentity()
{
    auto running = resetIdentityTask();
    (void)running;
}

void SettingsPageModel::requestResetDevice()
{
    auto running = resetDeviceTask();
    (void)running;
}

QCoro::Task<void> SettingsPageModel::themeTask(ThemeMode mode)
{
    return themeFlow(Self(this), mode);
}

QCoro::Task<void> SettingsPageModel::languageTask(AppLanguage language)
{
    return languageFlow(Self(this), language);
}

QCoro::Task<void> SettingsPageModel::cloudSyncTask()
{
    return cloudFlow(Self(this));
}

QCoro::Task<void> SettingsPageModel::googleLinkTask()
{
    return googleFlow(Self(this));
}

QCoro::Task<void> SettingsPageModel::helpTask()
{
    if (busy_)
        return pageFlow(Self(this), {}, nullptr);
    return pageFlow(Self(this), QStringLiteral("HelpPage"), new HelpPageModel(services_.site, inputs_.beforeDownloads));
}

QCoro::Task<void> SettingsPageModel::supportTask()
{
    if (busy_)
        return pageFlow(Self(this), {}, nullptr);
    SupportCenterModel::Dependencies deps;
    deps.diagnostics = inputs_.diagnostics;
    deps.beforeDownloads = inputs_.beforeDownloads;
    deps.site = services_.site;
    deps.clock = services_.clock;
    deps.clientFactory = services_.clientFactory;
    deps.loader = services_.releaseLoader;
    return pageFlow(Self(this), QStringLiteral("SupportCenterPage"), new SupportCenterModel(std::move(deps)));
}

QCoro::Task<void> SettingsPageModel::passwordEmailTask()
{
    return passwordEmailFlow(Self(this));
}

QCoro::Task<void> SettingsPageModel::deleteTask()
{
    return deleteFlow(Self(this));
}

QCoro::Task<void> SettingsPageModel::resetIdentityTask()
{
    return resetFlow(Self(this), QStringLiteral("reset-identity"), inputs_.onResetIdentity, kIdentityReset,
                     kIdentityFailed);
}

QCoro::Task<void> SettingsPageModel::resetDeviceTask()
{
    return resetFlow(Self(this), QStringLiteral("reset-device"), inputs_.onResetDevice, kDeviceReset, kDeviceFailed);
}

// Every flow: a first update, one awaited operation, a success or failure update made only while
// the page is still shown, and a last update that clears the busy flag whenever the model lives.

QCoro::Task<void> SettingsPageModel::themeFlow(Self self, ThemeMode mode)
{
    if (!alive(self) || self->busy_ || !self->inputs_.onChangeTheme)
        co_return;
    const auto change = self->inputs_.onChangeTheme;
    self->setBusy(true);
    self->setError({});
    std::exception_ptr failure;
    try {
        auto changing = change(mode);
        co_await std::move(changing);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive(self))
        co_return;
    if (self->shown()) {
        if (failure) {
            self->setError({QString::fromUtf8(kThemeFailed), {}});
        } else {
            self->mode_ = mode;
            self->warning_.clear();
        }
    }
    self->setBusy(false);
}

QCoro::Task<void> SettingsPageModel::languageFlow(Self self, AppLanguage language)
{
    if (!alive(self) || self->busy_)
        co_return;
    QPointer<AppLanguageScope> scope = self->languageScope();
    if (!scope)
        co_return;
    self->setBusy(true);
    self->setError({});
    bool failed = false;
    try {
        auto changing = scope->changeLanguage(language);
        co_await std::move(changing);
    } catch (...) {
        failed = true;
    }
    if (!alive(self))
        co_return;
    if (failed && self->shown())
        self->setError({QString::fromUtf8(kLanguageFailed), {}});
    self->setBusy(false);
}

QCoro::Task<void> SettingsPageModel::cloudFlow(Self self)
{
    if (!alive(self) || self->busy_ || !self->inputs_.onOpenCloudSync)
        co_return;
    const auto open = self->inputs_.onOpenCloudSync;
    self->setBusy(true);
    bool failed = false;
    try {
        auto opening = open();
        co_await std::move(opening);
    } catch (...) {
        failed = true;
    }
    if (!alive(self))
        co_return;
    if (failed && self->shown())
        self->setError({QString::fromUtf8(kCloudFailed), {}});
    self->setBusy(false);
}

QCoro::Task<void> SettingsPageModel::googleFlow(Self self)
{
    if (!alive(self) || self->busy_ || self->googleLinked_ || !self->inputs_.onLinkGoogle)
        co_return;
    self->setBusy(true);
    self->setError({});
    self->setNotice({});
    std::optional<QString> linked;
    try {
        if (!self->navigator_)
            throw StateError("google_link_page_missing");
        QObject* made = self->services_.googleLinkPage
            ? self->services_.googleLinkPage(self->inputs_.email, self->inputs_.onLinkGoogle)
            : new GoogleAccountLinkModel(QString::fromStdString(self->inputs_.email), self->inputs_.onLinkGoogle,
                                         self->navigator_.data());
        // The settings page owns the link page's model while that page is open.
        OwnedPage page(made, self.data());
        if (!page.get())
            throw StateError("google_link_page_missing");
        QPointer<PageNavigator> navigator = self->navigator_;
        auto pushed = navigator->push(QStringLiteral("GoogleAccountLinkPage"), page.get());
        const QVariant result = co_await std::move(pushed);
        if (result.isValid() && result.canConvert<QString>())
            linked = result.toString();
    } catch (...) {
        // Passed on: the page shows nothing for it.
    }
    if (!alive(self))
        co_return;
    if (linked && self->shown()) {
        self->googleLinked_ = true;
        self->setNotice({*linked, {}});
    }
    self->setBusy(false);
}

QCoro::Task<void> SettingsPageModel::pageFlow(Self self, QString component, QObject* model)
{
    OwnedPage owned(model, self.data());
    if (!alive(self) || !owned.get() || !self->navigator_)
        co_return;
    QPointer<PageNavigator> navigator = self->navigator_;
    try {
        auto pushed = navigator->push(component, owned.get());
        co_await std::move(pushed);
    } catch (...) {
        // The entry only opens its page; nothing of the settings page changes.
    }
}

QCoro::Task<void> SettingsPageModel::passwordEmailFlow(Self self)
{
    if (!alive(self) || self->busy_ || self->resetMail_ || !self->inputs_.onSendPasswordReset
        || !self->dialog_.isEmpty())
        co_return;
    const auto send = self->inputs_.onSendPasswordReset;
    self->resetMail_ = true;
    self->setError({});
    self->setNotice({});
    auto asked = self->ask(QStringLiteral("reset-mail"));
    const bool yes = co_await std::move(asked);
    if (!alive(self))
        co_return;
    if (!yes || !self->shown()) {
        self->resetMail_ = false;
        Q_EMIT self->stateChanged();
        co_return;
    }
    self->setBusy(true);
    std::exception_ptr failure;
    try {
        auto sending = send();
        co_await std::move(sending);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive(self))
        co_return;
    if (self->shown()) {
        if (failure)
            self->setError(failureMessage(failure, kResetMailFailed));
        else
            self->setNotice({QString::fromUtf8(kResetMailSent), {}});
    }
    self->resetMail_ = false;
    self->setBusy(false);
    Q_EMIT self->stateChanged();
}

QCoro::Task<void> SettingsPageModel::deleteFlow(Self self)
{
    if (!alive(self) || self->busy_ || !self->inputs_.onDeleteAccount || !self->dialog_.isEmpty())
        co_return;
    const bool withPassword = !self->inputs_.reauthProvider.has_value();
    // No characters at all; a password of spaces is still a password.
    if (withPassword && self->password_.isEmpty()) {
        self->setError({QString::fromUtf8(kPasswordMissing), {}});
        co_return;
    }
    const auto remove = self->inputs_.onDeleteAccount;
    auto asked = self->ask(QStringLiteral("delete"));
    const bool yes = co_await std::move(asked);
    if (!alive(self))
        co_return;
    if (!yes || !self->shown()) {
        self->setPassword({});
        co_return;
    }
    self->setBusy(true);
    self->setError({});
    std::string password = withPassword ? self->password_.toStdString() : std::string();
    std::exception_ptr failure;
    try {
        auto removing = remove(password);
        co_await std::move(removing);
    } catch (...) {
        failure = std::current_exception();
    }
    std::fill(password.begin(), password.end(), '\0');
    if (!alive(self))
        co_return;
    if (!failure) {
        self->setPassword({});
        // The account screen may already have closed every page above the workspace.
        if (self->navigator_ && self->navigator_->isTopmost(self.data()))
            self->navigator_->close(self.data());
    } else if (self->shown()) {
        self->setError(failureMessage(failure, kDeleteFailed));
    }
    if (!alive(self))
        co_return;
    self->setPassword({});
    self->setBusy(false);
}

QCoro::Task<void> SettingsPageModel::resetFlow(Self self, QString dialog, std::function<QCoro::Task<void>()> operation,
                                               const char* success, const char* failureText)
{
    if (!alive(self) || self->busy_ || !operation || !self->dialog_.isEmpty())
        co_return;
    auto asked = self->ask(std::move(dialog));
    const bool yes = co_await std::move(asked);
    if (!alive(self) || !yes || !self->shown())
        co_return;
    self->setBusy(true);
    self->setError({});
    self->setNotice({});
    bool failed = false;
    try {
        auto running = operation();
        co_await std::move(running);
    } catch (...) {
        failed = true;
    }
    if (!alive(self))
        co_return;
    if (self->shown()) {
        if (failed)
            self->setError({QString::fromUtf8(failureText), {}});
        else
            self->setNotice({QString::fromUtf8(success), {}});
    }
    self->setBusy(false);
}

} // namespace quenlo::ui
