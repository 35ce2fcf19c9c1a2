#pragma once
// The local development services as the run command starts them: the account service and the
// document service on free loopback ports, their data in owner-only files of one data folder, the
// folder's own web API key (made on its first start, kept with the accounts), and the settings that point one program at them. Only one
// start may use a data folder at a time (a lock file in it), so two runs never overwrite each
// other's accounts.
#include "core/app_config.h"
#include "local_account_service.h"
#include "local_document_service.h"

#include <QLockFile>
#include <QString>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quenlo::devsvc {

// The project identifier of the local document service.
inline constexpr const char* kDevProjectId = "quenlo-dev";
inline constexpr const char* kAccountsFileName = "accounts.json";
inline constexpr const char* kDocumentsFileName = "documents.json";
// The settings of the running services for other development tools (QUENLO_CONFIG_FILE); removed
// when the services stop.
inline constexpr const char* kSettingsFileName = "settings.json";
inline constexpr const char* kLockFileName = "dev-services.lock";
// The folder's web API key, made once: the program keys its stored state by it.
inline constexpr const char* kApiKeyFileName = "web-api-key.json";

// The settings that decide whether a run gets the local services: any of them given by the user.
const std::vector<Setting>& accountSettings();
// The account settings the user gave (environment names), as the program reads its settings; the
// settings file's path too when that file cannot be read (whatever it holds is then unknown).
std::vector<std::string> givenAccountSettings(const AppConfig& config);

// The web API key kept in the file at path, made (0600) when there is none; throws DataFileError
// for a file that does not hold one.
std::string developmentApiKey(const QString& path);

// <user data folder>/quenlo/dev-services
QString defaultDataFolder();

class DevServiceSet {
public:
    // Throws DataFileError (a damaged data file) or std::runtime_error (folder in use, no port).
    DevServiceSet(QString dataFolder, std::function<void(const std::string&)> notice);
    ~DevServiceSet();
    DevServiceSet(const DevServiceSet&) = delete;
    DevServiceSet& operator=(const DevServiceSet&) = delete;

    // Environment name and value of each setting a program needs to use these services.
    std::vector<std::pair<std::string, std::string>> environment() const;
    // The banner printed on start.
    std::string banner() const;
    QString settingsFile() const;
    LocalAccountService& accounts() { return *accounts_; }
    LocalDocumentService& documents() { return *documents_; }

private:
    QString folder_;
    std::unique_ptr<QLockFile> lock_;
    std::string apiKey_;
    std::unique_ptr<LocalAccountService> accounts_;
    std::unique_ptr<LocalDocumentService> documents_;
};

} // namespace quenlo::devsvc
