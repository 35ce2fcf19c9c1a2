// Development command for the account's cloud data. Signs in with an e-mail address and password
// against the configured services (QUENLO_* settings or the settings file) and runs one command:
//
//   profile-set NICK [PHOTO]      store the local profile (the photo normalised as the program
//                                 does), then synchronise the profile document
//   profile-show [--photo-out F]  the local profile; the photo's bytes written to F
//   sync                          both mirrors (profile, control profiles)
//   resolve profile|controls local|cloud
//                                 settle a conflict of that mirror with that side
//   devices                       the phones' control settings documents
//   usage / usage-reset           the phones' merged usage (reset starts a new epoch)
//   delete-account                erase the cloud data, delete the account, erase the local records
//
// Options before the command: --email ADDRESS, --password TEXT (or "-" to read one line from
// standard input, which keeps it out of the process list), --store PATH (an encrypted store file
// of its own, sealed with a key file beside it; default: the program's own store).
// Prints one JSON line: the command's result, or {"error":"<code>"} with exit status 1; a usage
// error exits with 2.
#include "auth/account_cleanup.h"
#include "auth/firebase_auth_api.h"
#include "cloud/cloud_account_eraser.h"
#include "cloud/cloud_profile_sync.h"
#include "cloud/control_device_sync.h"
#include "cloud/local_account_erase.h"
#include "cloud/local_profile.h"
#include "cloud/profile_photo.h"
#include "cloud/usage_stats.h"
#include "core/app_config.h"
#include "core/storage/encrypted_store.h"
#include "core/json.h"

#include "quenlo/platform/sealed_file_store.h"
#include "quenlo/platform/secure_store.h"

#include <QCoreApplication>
#include <QFile>
#include <QTimer>

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

using namespace quenlo;

namespace {

struct Options {
    std::string email;
    std::string password;
    std::optional<std::string> storePath;
    std::vector<std::string> command;
};

int usage()
{
    std::fprintf(stderr,
                 "usage: quenlo-cloud-tool --email ADDRESS --password TEXT|- [--store PATH] COMMAND [ARGS]\n"
                 "commands: profile-set NICK [PHOTO], profile-show [--photo-out FILE], sync,\n"
                 "          resolve profile|controls local|cloud, devices, usage, usage-reset, delete-account\n");
    return 2;
}

std::optional<Options> parse(const QStringList& args)
{
    Options options;
    qsizetype i = 1;
    for (; i < args.size() && args[i].startsWith(QLatin1String("--")); i += 2) {
        if (i + 1 >= args.size())
            return std::nullopt;
        const std::string value = args[i + 1].toStdString();
        if (args[i] == QLatin1String("--email"))
            options.email = value;
        else if (args[i] == QLatin1String("--password"))
            options.password = value;
        else if (args[i] == QLatin1String("--store"))
            options.storePath = value;
        else
            return std::nullopt;
    }
    for (; i < args.size(); ++i)
        options.command.push_back(args[i].toStdString());
    if (options.email.empty() || options.password.empty() || options.command.empty())
        return std::nullopt;
    return options;
}

std::string_view changeName(cloud::MirrorChange change)
{
    switch (change) {
    case cloud::MirrorChange::unchanged: return "unchanged";
    case cloud::MirrorChange::uploaded: return "uploaded";
    case cloud::MirrorChange::downloaded: return "downloaded";
    case cloud::MirrorChange::conflict: return "conflict";
    }
    return "unchanged";
}

Json profileJson(const cloud::LocalProfile& profile)
{
    return Json{{"nickname", profile.nickname()},
                {"photoBytes", profile.photo() ? Json(profile.photo()->size()) : Json(nullptr)}};
}

Json usageJson(const cloud::CloudUsageResult& result)
{
    const cloud::UsageStats& s = result.stats;
    return Json{{"devices", result.devices}, {"mouse", s.mouse}, {"keyboard", s.keyboard}, {"mouseMs", s.mouseMs},
                {"keyboardMs", s.keyboardMs}, {"gamepadMs", s.gamepadMs}};
}

// The cloud is marked erased: nothing is synchronised (as the program's own sync refuses it).
QCoro::Task<void> refuseErased(cloud::FirestoreStore& store)
{
    auto reading = store.read(cloud::CloudAddress(cloud::CloudKind::state));
    std::optional<cloud::CloudSnapshot> state = co_await std::move(reading);
    if (state && state->epoch == std::string(cloud::kErasureEpoch))
        throw cloud::CloudFailure(cloud::CloudFailureCode::denied);
}

class Tool {
public:
    Tool(Options options, AuthServiceSettings authSettings, cloud::CloudSettings cloudSettings)
        : options_(std::move(options)), api_(std::move(authSettings)), cloudSettings_(std::move(cloudSettings))
    {
    }

    QCoro::Task<Json> run()
    {
        auto signingIn = api_.signIn(options_.email, options_.password);
        session_.emplace(co_await std::move(signingIn));
        scope_ = api_.persistenceKey();
        const std::string uid = session_->uid();
        std::unique_ptr<platform::SecureStore> port;
        if (options_.storePath)
            port = std::make_unique<platform::SealedFileStore>(
                platform::SealedFileStoreOptions{*options_.storePath, {}, nullptr});
        else
            port = platform::openUserSecureStore();
        encrypted_ = std::make_unique<PortEncryptedStore>(std::move(port));
        vault_ = std::make_unique<ControlSettingsVault>(*encrypted_, scope_, uid);
        auth::AccountSession held = *session_;
        store_ = std::make_shared<cloud::FirestoreStore>(
            cloudSettings_,
            [held]() -> QCoro::Task<auth::AccountSession> {
                auth::AccountSession copy = held;
                co_return copy;
            },
            uid);

        const std::vector<std::string>& c = options_.command;
        const std::string& name = c[0];
        if (name == "profile-set" && (c.size() == 2 || c.size() == 3)) {
            auto setting = profileSet(c[1], c.size() == 3 ? std::optional<std::string>(c[2]) : std::nullopt);
            co_return co_await std::move(setting);
        }
        if (name == "profile-show" && (c.size() == 1 || (c.size() == 3 && c[1] == "--photo-out"))) {
            auto showing = profileShow(c.size() == 3 ? std::optional<std::string>(c[2]) : std::nullopt);
            co_return co_await std::move(showing);
        }
        if (name == "sync" && c.size() == 1) {
            auto syncing = sync();
            co_return co_await std::move(syncing);
        }
        if (name == "resolve" && c.size() == 3 && (c[1] == "profile" || c[1] == "controls")
            && (c[2] == "local" || c[2] == "cloud")) {
            auto resolving = resolve(c[1] == "profile", c[2] == "local");
            co_return co_await std::move(resolving);
        }
        if (name == "devices" && c.size() == 1) {
            auto listing = devices();
            co_return co_await std::move(listing);
        }
        if ((name == "usage" || name == "usage-reset") && c.size() == 1) {
            auto reading = name == "usage" ? cloud::readCloudUsage(*store_) : cloud::resetCloudUsage(*store_);
            cloud::CloudUsageResult result = co_await std::move(reading);
            co_return usageJson(result);
        }
        if (name == "delete-account" && c.size() == 1) {
            auto deleting = deleteAccount();
            co_return co_await std::move(deleting);
        }
        throw StateError("usage");
    }

    void close()
    {
        if (store_)
            store_->close();
    }

private:
    QCoro::Task<Json> profileSet(std::string nickname, std::optional<std::string> photoPath)
    {
        std::optional<QByteArray> photo;
        if (photoPath) {
            auto normalising = cloud::normalizeWindowsPhotoFile(QString::fromStdString(*photoPath));
            photo = co_await std::move(normalising);
        }
        const cloud::LocalProfile next(nickname, photo);
        cloud::LocalProfileStore profiles(*vault_, scope_, session_->uid());
        auto loading = profiles.load();
        const cloud::LocalProfile current = co_await std::move(loading);
        auto saving = profiles.saveIfUnchanged(current, next);
        if (!co_await std::move(saving))
            throw cloud::CloudFailure(cloud::CloudFailureCode::conflict);
        cloud::CloudProfileSync sync(store_, *vault_, scope_, session_->uid());
        auto checking = refuseErased(*store_);
        co_await std::move(checking);
        auto syncing = sync.profile().sync();
        const auto result = co_await std::move(syncing);
        Json line = profileJson(next);
        line["profile"] = changeName(result.change);
        co_return line;
    }

    QCoro::Task<Json> profileShow(std::optional<std::string> photoOut)
    {
        cloud::LocalProfileStore profiles(*vault_, scope_, session_->uid());
        auto loading = profiles.load();
        const cloud::LocalProfile profile = co_await std::move(loading);
        if (photoOut && profile.photo()) {
            QFile file(QString::fromStdString(*photoOut));
            if (!file.open(QIODevice::WriteOnly) || file.write(*profile.photo()) != profile.photo()->size())
                throw StateError("photo_out_unwritable");
        }
        co_return profileJson(profile);
    }

    QCoro::Task<Json> sync()
    {
        cloud::CloudProfileSync sync(store_, *vault_, scope_, session_->uid());
        auto checking = refuseErased(*store_);
        co_await std::move(checking);
        auto profileRun = sync.profile().sync();
        const auto profile = co_await std::move(profileRun);
        auto controlsRun = sync.controls().sync();
        const auto controls = co_await std::move(controlsRun);
        co_return Json{{"profile", changeName(profile.change)}, {"controls", changeName(controls.change)}};
    }

    QCoro::Task<Json> resolve(bool profile, bool useLocal)
    {
        cloud::CloudProfileSync sync(store_, *vault_, scope_, session_->uid());
        auto checking = refuseErased(*store_);
        co_await std::move(checking);
        std::string change;
        if (profile) {
            auto running = sync.profile().sync();
            auto result = co_await std::move(running);
            if (result.change == cloud::MirrorChange::conflict) {
                auto resolving = sync.profile().resolve(result, useLocal);
                result = co_await std::move(resolving);
            }
            change = changeName(result.change);
        } else {
            auto running = sync.controls().sync();
            auto result = co_await std::move(running);
            if (result.change == cloud::MirrorChange::conflict) {
                auto resolving = sync.controls().resolve(result, useLocal);
                result = co_await std::move(resolving);
            }
            change = changeName(result.change);
        }
        co_return Json{{profile ? "profile" : "controls", change}};
    }

    QCoro::Task<Json> devices()
    {
        cloud::ControlDeviceSync sync(store_);
        auto listing = sync.list();
        const auto snapshots = co_await std::move(listing);
        Json list = Json::array();
        for (const auto& s : snapshots) {
            const auto& r = s.record;
            list.push_back(Json{{"id", *s.snapshot.address.device()},
                                {"name", r.name()},
                                {"current", r.current().name()},
                                {"offer", r.offer() ? Json(r.offer()->id) : Json(nullptr)},
                                {"resolution", r.resolution() ? r.resolution()->toJson() : Json(nullptr)}});
        }
        co_return Json{{"devices", list}};
    }

    QCoro::Task<Json> deleteAccount()
    {
        auto deleting = api_.deleteAccount(*session_, options_.password,
                                           auth::cloudAccountCleanup(cloud::firestoreEraserFactory(cloudSettings_)));
        co_await std::move(deleting);
        auto erasing = cloud::eraseLocalAccount(*encrypted_, scope_, session_->uid());
        const bool erased = co_await std::move(erasing);
        co_return Json{{"account", "deleted"}, {"local", erased ? "erased" : "partly_erased"}};
    }

    Options options_;
    auth::FirebaseAuthApi api_;
    cloud::CloudSettings cloudSettings_;
    std::optional<auth::AccountSession> session_;
    std::string scope_;
    std::unique_ptr<PortEncryptedStore> encrypted_;
    std::unique_ptr<ControlSettingsVault> vault_;
    std::shared_ptr<cloud::FirestoreStore> store_;
};

void printLine(const Json& line)
{
    std::printf("%s\n", dumpJson(line).c_str());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    std::optional<Options> options = parse(app.arguments());
    if (!options)
        return usage();
    if (options->password == "-") {
        std::string line;
        std::getline(std::cin, line);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        options->password = line;
        if (options->password.empty())
            return usage();
    }
    const AppConfig config = AppConfig::load();
    auto authSettings = config.authServiceSettings();
    auto documentUrl = config.value(Setting::documentServiceUrl);
    auto projectId = config.value(Setting::cloudProjectId);
    if (!authSettings) {
        printLine(Json{{"error", "auth_not_configured"}});
        return 1;
    }
    if (!documentUrl || !projectId) {
        printLine(Json{{"error", "cloud_not_configured"}});
        return 1;
    }

    int status = 1;
    Tool tool(std::move(*options), *authSettings, cloud::CloudSettings{*documentUrl, *projectId});
    auto run = [&]() -> QCoro::Task<void> {
        Json line;
        try {
            auto running = tool.run();
            line = co_await std::move(running);
            status = 0;
        } catch (const QuenloError& e) {
            line = Json{{"error", e.code() == "usage" ? "usage" : e.code()}};
            status = e.code() == "usage" ? 2 : 1;
        } catch (const std::exception&) {
            line = Json{{"error", "failed"}};
        }
        tool.close();
        printLine(line);
        QCoreApplication::exit(status);
    };
    QTimer::singleShot(0, &app, [&]() {
        auto task = run();
        (void)task;
    });
    app.exec();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return status;
}
