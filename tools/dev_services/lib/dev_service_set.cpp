#include "dev_service_set.h"

#include "core/random_id.h"
#include "data_file.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <algorithm>
#include <stdexcept>

namespace quenlo::devsvc {

const std::vector<Setting>& accountSettings()
{
    static const std::vector<Setting> settings = {Setting::webApiKey,         Setting::accountServiceUrl,
                                                  Setting::tokenServiceUrl,   Setting::googleProviderId,
                                                  Setting::documentServiceUrl, Setting::cloudProjectId};
    return settings;
}

std::vector<std::string> givenAccountSettings(const AppConfig& config)
{
    std::vector<std::string> given;
    for (Setting setting : accountSettings()) {
        const std::string name(settingInfo(setting).envName);
        // A refused value was still given: the program reports it, and nothing is put in its place.
        const bool missing = std::any_of(config.problems().begin(), config.problems().end(), [&](const auto& problem) {
            return problem.setting == name && problem.reason == "missing";
        });
        if (!missing)
            given.push_back(name);
    }
    for (const auto& problem : config.problems())
        if (problem.reason == "unreadable_file")
            given.push_back(problem.setting);
    return given;
}

QString defaultDataFolder()
{
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty())
        base = QDir::homePath() + QStringLiteral("/.local/share");
    return base + QStringLiteral("/quenlo/dev-services");
}

std::string developmentApiKey(const QString& path)
{
    // The program derives its storage scope from the web API key: a key made anew for every run
    // would leave the previous run's sign-in, settings, trusted phones and host identity behind.
    if (auto stored = readDataFile(path)) {
        const auto key = stored->find("webApiKey");
        if (key == stored->end() || !key->is_string() || !isRandomId(key->get<std::string>()))
            throw DataFileError(path.toStdString() + " is damaged (not the JSON this service writes)");
        return key->get<std::string>();
    }
    std::string key = randomId();
    writeDataFile(path, Json{{"webApiKey", key}});
    return key;
}

DevServiceSet::DevServiceSet(QString dataFolder, std::function<void(const std::string&)> notice)
    : folder_(std::move(dataFolder))
{
    if (!QDir().mkpath(folder_)
        || !QFile::setPermissions(folder_, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner))
        throw DataFileError("cannot create " + folder_.toStdString());
    lock_ = std::make_unique<QLockFile>(folder_ + "/" + kLockFileName);
    lock_->setStaleLockTime(0);
    if (!lock_->tryLock(0))
        throw std::runtime_error("another run is using the development services of " + folder_.toStdString());
    apiKey_ = developmentApiKey(folder_ + "/" + kApiKeyFileName);
    accounts_ = std::make_unique<LocalAccountService>(
        apiKey_, std::string(), LocalAccountService::developmentOptions(folder_ + "/" + kAccountsFileName, std::move(notice)));
    documents_ = std::make_unique<LocalDocumentService>(*accounts_, kDevProjectId,
                                                        LocalDocumentService::developmentOptions(folder_ + "/" + kDocumentsFileName));
    if (!accounts_->http().listening() || !documents_->http().listening())
        throw std::runtime_error("no free port on 127.0.0.1");
    Json settings = Json::object();
    for (const auto& [name, value] : environment())
        for (const auto& info : allSettings())
            if (info.envName == name)
                settings[std::string(info.fileKey)] = value;
    writeDataFile(settingsFile(), settings);
}

DevServiceSet::~DevServiceSet()
{
    QFile::remove(settingsFile());
}

std::vector<std::pair<std::string, std::string>> DevServiceSet::environment() const
{
    return {
        {"QUENLO_WEB_API_KEY", apiKey_},
        {"QUENLO_ACCOUNT_SERVICE_URL", accounts_->baseUrl()},
        {"QUENLO_TOKEN_SERVICE_URL", accounts_->baseUrl()},
        {"QUENLO_GOOGLE_PROVIDER_ID", LocalAccountService::kGoogleProviderId},
        {"QUENLO_DOCUMENT_SERVICE_URL", documents_->http().baseUrl()},
        {"QUENLO_CLOUD_PROJECT_ID", kDevProjectId},
    };
}

QString DevServiceSet::settingsFile() const
{
    return folder_ + "/" + kSettingsFileName;
}

std::string DevServiceSet::banner() const
{
    const std::string folder = folder_.toStdString();
    return "==================================================================\n"
           " Quenlo local development services\n"
           " The accounts here are local test accounts on this computer only:\n"
           " they are not accounts of the hosted service and reach no one else.\n"
           "==================================================================\n"
           " account service:  " + accounts_->baseUrl() + "\n"
           " document service: " + documents_->http().baseUrl() + "\n"
           " data:             " + folder + "\n"
           " E-mail verification and password reset links are printed here.\n"
           " Other tools (phone simulator): QUENLO_CONFIG_FILE=" + settingsFile().toStdString() + "\n";
}

} // namespace quenlo::devsvc
