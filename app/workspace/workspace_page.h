#pragma once
// What the account page hands the workspace when it builds one: every field is fixed for the life
// of the workspace. A change of account or of mode (online/offline) builds a fresh workspace (see
// key()).
#include "auth/account_session.h"
#include "auth/firebase_auth_api.h"
#include "auth/remembered_session.h"
#include "core/settings/app_theme_store.h"
#include "remote/remote_ice_configuration.h"

#include <functional>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

namespace quenlo::workspace {

struct WorkspacePage {
    // The app's account service client; outlives the workspace.
    auth::FirebaseAuthApi* auth = nullptr;
    // The signed-in account; offline, the placeholder with the offline uid and e-mail (empty
    // token, not verified).
    auth::AccountSession session = auth::AccountSession::offlinePlaceholder({}, {});
    // Present exactly when the workspace runs offline.
    std::optional<auth::OfflineAccountIdentity> offlineIdentity;
    // A freshly refreshed, verified session of the same account.
    std::function<QCoro::Task<auth::AccountSession>()> connectionAccount;
    // Switches the account page to the stored offline account (replaces this workspace).
    std::function<QCoro::Task<void>()> onUseOffline;
    // Retries the online sign-in.
    std::function<QCoro::Task<void>()> onRetryOnline;
    // Links Google to a password account with the password; the notice text or nothing. Empty
    // when not offered (only online).
    std::function<QCoro::Task<std::optional<std::string>>(std::string password)> onLinkGoogle;
    // Sends the password-reset e-mail; empty when not offered (only online).
    std::function<QCoro::Task<void>()> onPasswordReset;
    // Signs out (the workspace does not await it).
    std::function<QCoro::Task<void>()> onLogout;
    // Deletes the account with the given password; empty when not offered.
    std::function<QCoro::Task<void>(std::string password)> onDeleteAccount;
    // "Google" for an account that signs in with Google only.
    std::optional<std::string> providerLabel;
    // The app root's theme state, handed on to the settings page.
    ThemeMode themeMode = ThemeMode::dark;
    // Saves the theme, then re-themes the app.
    std::function<QCoro::Task<void>(ThemeMode)> onThemeChanged;
    std::optional<std::string> themeWarning;
    bool themeReady = false;
    // Used by the screen-share flows.
    remote::RemoteIceConfiguration iceConfiguration;
    // The same fields as they are now: the theme and the account change without a new workspace
    // (a theme change, a Google link), so Settings reads them here when it opens. Empty: the
    // fields above are all there is.
    std::function<WorkspacePage()> current;

    bool offline() const { return offlineIdentity.has_value(); }
    // The account uid, a colon and "online" or "offline".
    std::string key() const { return session.uid() + (offline() ? ":offline" : ":online"); }
};

} // namespace quenlo::workspace
