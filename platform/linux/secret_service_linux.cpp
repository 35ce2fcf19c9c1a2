// The Secret Service side of the sealed store: the sealing key as one libsecret password item
// per map file. Every call is bounded in time so an unanswered D-Bus request cannot hang the
// program; a locked keyring may still show its own unlock prompt within that time.
#include "quenlo/platform/sealed_file_store.h"

#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <sys/stat.h>
#include <thread>

namespace quenlo::platform {

namespace {

constexpr auto kCallLimit = std::chrono::seconds(20);
constexpr const char* kSchemaName = "org.quenlo.SecureStoreKey";
constexpr const char* kLabel = "Quenlo secure store key";

const SecretSchema* schema()
{
    static const SecretSchema s = [] {
        SecretSchema v{};
        v.name = kSchemaName;
        v.flags = SECRET_SCHEMA_NONE;
        v.attributes[0].name = "store";
        v.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        return v;
    }();
    return &s;
}

// Runs call(cancellable) and cancels it when it has not returned within the limit.
template <typename F>
auto bounded(F call)
{
    GCancellable* cancellable = g_cancellable_new();
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock lock(m);
        if (!cv.wait_for(lock, kCallLimit, [&] { return done; }))
            g_cancellable_cancel(cancellable);
    });
    auto result = call(cancellable);
    {
        std::lock_guard lock(m);
        done = true;
    }
    cv.notify_all();
    watchdog.join();
    g_object_unref(cancellable);
    return result;
}

bool sessionBusConfigured()
{
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address)
        return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime)
        return false;
    struct stat st {};
    return ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

class LibsecretKeeper final : public SecretKeyKeeper {
public:
    bool reachable() override
    {
        if (!sessionBusConfigured())
            return false;
        try {
            (void)lookup("quenlo-reachability-probe");
            return true;
        } catch (const SecureStoreError&) {
            return false;
        }
    }

    std::optional<std::string> lookup(const std::string& mapPath) override
    {
        GError* error = nullptr;
        gchar* secret = bounded([&](GCancellable* c) {
            return secret_password_lookup_sync(schema(), c, &error, "store", mapPath.c_str(), nullptr);
        });
        if (error) {
            g_error_free(error);
            if (secret)
                secret_password_free(secret);
            throw SecureStoreError("secure_store_key_unavailable");
        }
        if (!secret)
            return std::nullopt;
        std::string value(secret);
        secret_password_free(secret);
        return value;
    }

    void store(const std::string& mapPath, const std::string& secretText) override
    {
        GError* error = nullptr;
        gboolean ok = bounded([&](GCancellable* c) {
            return secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, kLabel, secretText.c_str(), c,
                                              &error, "store", mapPath.c_str(), nullptr);
        });
        if (error)
            g_error_free(error);
        if (!ok)
            throw SecureStoreError("secure_store_key_unavailable");
    }
};

} // namespace

std::shared_ptr<SecretKeyKeeper> libsecretKeyKeeper()
{
    // One keeper per process: the stores remember the keys it gave for as long as it lives.
    static const std::shared_ptr<SecretKeyKeeper> keeper = std::make_shared<LibsecretKeeper>();
    return keeper;
}

} // namespace quenlo::platform
