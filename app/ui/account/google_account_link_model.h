#pragma once
// The page that links Google sign-in to an account that signs in with e-mail and password. The
// user types the current password and ticks the consent box; the page then runs the account
// screen's Google link (the password is checked by the account service, then the user picks a
// Google account in the browser). On success the page closes itself with a confirmation text
// (a Turkish key of the text table) as its result, which the settings page shows; on failure it
// stays open with one message and an empty password field. The page stores nothing.
//
// The model is pushed on a PageNavigator as "GoogleAccountLinkPage"; it does not own the
// navigator. System back and "Vazgeç" are refused while the link runs.
#ifndef Q_MOC_RUN
#include <qcoro/qcorotask.h>
#endif

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>
#include <string>

namespace quenlo::ui {

class PageNavigator;

class GoogleAccountLinkModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the settings page")
    // The account's e-mail address, shown on the page.
    Q_PROPERTY(QString email READ email CONSTANT)
    // The "Mevcut şifre" field (the view binds both ways).
    Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY changed)
    Q_PROPERTY(bool consent READ consent WRITE setConsent NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool done READ done NOTIFY changed)
    // The link button's condition: not busy, not done, consent given, at least one character typed.
    Q_PROPERTY(bool canLink READ canLink NOTIFY changed)
    // The message line: a Turkish text (empty: none) and, for an account failure, its English text
    // (the view looks every other text up in the English table).
    Q_PROPERTY(QString message READ message NOTIFY changed)
    Q_PROPERTY(QString messageEnglish READ messageEnglish NOTIFY changed)
    // The navigator the page is on (the view's back arrow calls its back()).
    Q_PROPERTY(QObject* navigator READ navigatorObject CONSTANT)
public:
    // Gives a notice text, or nothing on full success. Fails with auth::AuthFailure or anything else.
    using LinkGoogle = std::function<QCoro::Task<std::optional<std::string>>(std::string password)>;

    static constexpr const char* kLinked =
        "Google hesabı bağlandı. Mevcut profiliniz ve istatistikleriniz korunuyor.";
    static constexpr const char* kLinkFailed = "Google hesabı bağlanamadı. Mevcut giriş yönteminizi kullanın.";

    GoogleAccountLinkModel(QString email, LinkGoogle onLinkGoogle, PageNavigator* navigator,
                           QObject* parent = nullptr);
    ~GoogleAccountLinkModel() override;

    QString email() const { return email_; }
    QString password() const { return password_; }
    void setPassword(const QString& text);
    bool consent() const { return consent_; }
    void setConsent(bool consent);
    bool busy() const { return busy_; }
    bool done() const { return done_; }
    bool canLink() const;
    QString message() const { return message_; }
    QString messageEnglish() const { return messageEnglish_; }
    QObject* navigatorObject() const;

    // "Doğrula ve Google hesabını seç": does nothing unless canLink().
    Q_INVOKABLE void link();
    // "Vazgeç": closes the page without a result (not while busy).
    Q_INVOKABLE void cancel();
    // System back (asked by the navigator): refused while busy or about to close with a result.
    Q_INVOKABLE bool requestClose();

    // link(), awaitable: ends when the link's outcome has been applied to the page (the close
    // after a success follows one event-loop turn later).
    QCoro::Task<void> linkTask();

Q_SIGNALS:
    void changed();

private:
    static QCoro::Task<void> run(QPointer<GoogleAccountLinkModel> self, LinkGoogle link, std::string password);
    static void closeWithResult(QPointer<GoogleAccountLinkModel> self, QString result);
    bool shown() const;
    void releasePassword();

    QString email_;
    LinkGoogle onLinkGoogle_;
    QPointer<PageNavigator> navigator_;
    QString password_;
    bool consent_ = false;
    bool busy_ = false;
    bool done_ = false;
    QString message_;
    QString messageEnglish_;
};

} // namespace quenlo::ui
