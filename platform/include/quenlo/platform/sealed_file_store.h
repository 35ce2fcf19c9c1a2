#pragma once
// The Linux encrypted store: one map file (mode 0600) sealed with AES-256-GCM. The 256-bit key
// lives in the desktop's Secret Service (libsecret) when one is reachable, otherwise in a key file
// (mode 0600) beside the map. The map file records which of the two sealed it, so a store whose
// Secret Service is away later fails with "secure_store_key_unavailable" instead of starting over
// with a fresh key. Writes go to a temporary file that is flushed and renamed over the map; every
// operation of every instance on one map path is serialised inside the process.
//
// A key the Secret Service gave is remembered for as long as its keeper lives (the libsecret
// keeper: the whole process), so only the first read or write of a map asks the service; a locked
// keyring is asked (and may prompt) once, not on every operation. A map sealed by the Secret
// Service never falls back to a key file, whatever the service answers later.
#include "quenlo/platform/secure_store.h"

#include <memory>
#include <optional>
#include <string>

namespace quenlo::platform {

// Where the sealing key may be kept besides the key file. The default talks to the Secret Service
// over D-Bus through libsecret; tests hand in their own.
class SecretKeyKeeper {
public:
    virtual ~SecretKeyKeeper() = default;
    // Whether a Secret Service answers now. Cheap enough to ask once per store.
    virtual bool reachable() = 0;
    // The secret stored for this map, nothing when none is stored. Throws SecureStoreError
    // ("secure_store_key_unavailable") when the service cannot be asked.
    virtual std::optional<std::string> lookup(const std::string& mapPath) = 0;
    // Stores the secret for this map. Throws SecureStoreError on failure.
    virtual void store(const std::string& mapPath, const std::string& secret) = 0;
};

// The Secret Service through libsecret ("org.freedesktop.secrets"); each call is bounded in time.
// The same keeper for the whole process.
std::shared_ptr<SecretKeyKeeper> libsecretKeyKeeper();

enum class SealingKeySource {
    None,          // no key chosen yet (nothing has been stored)
    SecretService, // key held by the Secret Service
    KeyFile,       // key held in the 0600 key file beside the map
};

struct SealedFileStoreOptions {
    std::string mapPath;
    // Empty: mapPath + ".key".
    std::string keyFilePath;
    // Null: the key file only.
    std::shared_ptr<SecretKeyKeeper> keeper;
};

class SealedFileStore final : public SecureStore {
public:
    explicit SealedFileStore(SealedFileStoreOptions options);
    ~SealedFileStore() override;

    std::optional<std::string> read(const std::string& key) override;
    void write(const std::string& key, const std::string& value) override;
    void remove(const std::string& key) override;
    std::string protectionSummary() const override;

    // Which key seals the map now (None until the map exists or its key was chosen).
    SealingKeySource keySource() const;
    const std::string& mapPath() const;
    const std::string& keyFilePath() const;

    // The usual place: $XDG_DATA_HOME/quenlo/secure-store.bin (~/.local/share/quenlo/...).
    static std::string defaultMapPath();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace quenlo::platform
