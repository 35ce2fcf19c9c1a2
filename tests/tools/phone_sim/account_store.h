#pragma once
// The account's document store as the computer reaches it: signed in to the local development
// services with the settings file they wrote, for tests that read what a phone published.
#include "auth/firebase_auth_api.h"
#include "cloud/firestore_store.h"
#include "core/app_config.h"
#include "support/run_task.h"

#include <QFile>
#include <QString>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace quenlo::phonesim::test {

// Null (with the test failed) when the settings file cannot be read or names no account service.
inline std::unique_ptr<cloud::FirestoreStore> signedInStore(const QString& settingsPath, const std::string& email,
                                                            const std::string& password)
{
    QFile settingsFile(settingsPath);
    if (!settingsFile.open(QIODevice::ReadOnly)) {
        ADD_FAILURE() << "cannot read " << settingsPath.toStdString();
        return nullptr;
    }
    const AppConfig config = AppConfig::fromSources([](std::string_view) { return std::optional<std::string>(); },
                                                    settingsFile.readAll().toStdString(), settingsPath.toStdString());
    if (!config.authServiceSettings()) {
        ADD_FAILURE() << "the settings file names no account service";
        return nullptr;
    }
    auth::FirebaseAuthApi accounts(*config.authServiceSettings());
    const auth::AccountSession session = quenlo::test::runTask(accounts.signIn(email, password));
    return std::make_unique<cloud::FirestoreStore>(
        cloud::CloudSettings{config.value(Setting::documentServiceUrl).value_or(""),
                             config.value(Setting::cloudProjectId).value_or("")},
        [session]() -> QCoro::Task<auth::AccountSession> {
            auth::AccountSession copy = session;
            co_return copy;
        },
        session.uid());
}

} // namespace quenlo::phonesim::test
