// Sealed map file: "QNLSEAL1", one byte naming the key holder ('S' Secret Service, 'F' key file),
// a 12-byte nonce, the AES-256-GCM ciphertext of the encoded map and its 16-byte tag. The first
// nine bytes are authenticated too, so the key holder cannot be switched without notice.
#include "quenlo/platform/sealed_file_store.h"

#include "quenlo/platform/secure_store_map.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace quenlo::platform {

namespace {

constexpr char kMagic[] = "QNLSEAL1";
constexpr std::size_t kMagicSize = 8;
constexpr std::size_t kHeaderSize = kMagicSize + 1;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kKeySize = 32;
constexpr char kSourceSecretService = 'S';
constexpr char kSourceKeyFile = 'F';
// A map far beyond anything the application stores is refused rather than read into memory.
constexpr off_t kMaxMapFileSize = 64 * 1024 * 1024;

[[noreturn]] void failStore(const char* code)
{
    throw SecureStoreError(code);
}

[[noreturn]] void corrupt()
{
    throw SecureStoreFormatError("secure_store_corrupt");
}

std::shared_ptr<std::mutex> pathMutex(const std::string& path)
{
    static std::mutex registryMutex;
    static std::map<std::string, std::weak_ptr<std::mutex>> registry;
    std::lock_guard lock(registryMutex);
    auto& slot = registry[path];
    if (auto existing = slot.lock())
        return existing;
    auto made = std::make_shared<std::mutex>();
    slot = made;
    return made;
}

// Reads a whole file; nothing when it does not exist.
std::optional<std::string> readFile(const std::string& path, off_t limit)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return std::nullopt;
        failStore("secure_store_io_failed");
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        failStore("secure_store_io_failed");
    }
    if (st.st_size > limit) {
        ::close(fd);
        corrupt();
    }
    std::string data;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ::close(fd);
            failStore("secure_store_io_failed");
        }
        if (n == 0)
            break;
        data.append(buffer, static_cast<std::size_t>(n));
        if (static_cast<off_t>(data.size()) > limit) {
            ::close(fd);
            corrupt();
        }
    }
    ::close(fd);
    return data;
}

bool writeAll(int fd, const std::string& data)
{
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void syncDirectory(const std::string& path)
{
    const auto dir = std::filesystem::path(path).parent_path();
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

void ensureDirectory(const std::string& path)
{
    const auto dir = std::filesystem::path(path).parent_path();
    if (dir.empty())
        return;
    std::error_code ec;
    if (std::filesystem::is_directory(dir, ec))
        return;
    // Parents made here are private to the user as well.
    std::filesystem::path partial;
    for (const auto& part : dir) {
        partial /= part;
        if (std::filesystem::is_directory(partial, ec))
            continue;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
            failStore("secure_store_io_failed");
    }
}

// Writes data into a fresh 0600 temporary file beside target, flushes it and returns its path.
std::string writeTemporary(const std::string& target, const std::string& data)
{
    std::string name = target + ".tmp-XXXXXX";
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        failStore("secure_store_io_failed");
    bool ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, data) && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (!ok) {
        ::unlink(name.c_str());
        failStore("secure_store_io_failed");
    }
    return name;
}

void replaceFile(const std::string& target, const std::string& data)
{
    const std::string temp = writeTemporary(target, data);
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        ::unlink(temp.c_str());
        failStore("secure_store_io_failed");
    }
    syncDirectory(target);
}

std::string toHex(const unsigned char* data, std::size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 0x0F]);
    }
    return out;
}

std::optional<std::string> fromHex(std::string_view text)
{
    auto value = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return -1;
    };
    if (text.size() % 2 != 0)
        return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int hi = value(text[i]), lo = value(text[i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
    }
    return out;
}

// The key as stored (hex text, a line feed allowed at the end) to its 32 bytes.
std::optional<std::string> parseKeyText(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    auto key = fromHex(text);
    if (!key || key->size() != kKeySize)
        return std::nullopt;
    return key;
}

std::string freshKey()
{
    unsigned char bytes[kKeySize];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        failStore("secure_store_random_failed");
    std::string key(reinterpret_cast<const char*>(bytes), sizeof bytes);
    OPENSSL_cleanse(bytes, sizeof bytes);
    return key;
}

struct CipherContext {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

std::string seal(const std::string& key, char source, const std::string& plain)
{
    std::string out(kMagic, kMagicSize);
    out.push_back(source);
    unsigned char nonce[kNonceSize];
    if (RAND_bytes(nonce, sizeof nonce) != 1)
        failStore("secure_store_random_failed");
    out.append(reinterpret_cast<const char*>(nonce), sizeof nonce);
    CipherContext c;
    int len = 0;
    std::string cipher(plain.size(), '\0');
    auto* k = reinterpret_cast<const unsigned char*>(key.data());
    auto* header = reinterpret_cast<const unsigned char*>(out.data());
    bool ok = c.ctx && EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1
        && EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1
        && EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, k, nonce) == 1
        && EVP_EncryptUpdate(c.ctx, nullptr, &len, header, kHeaderSize) == 1;
    if (ok && !plain.empty())
        ok = EVP_EncryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(cipher.data()), &len,
                               reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()))
            == 1;
    unsigned char tag[kTagSize];
    ok = ok && EVP_EncryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(cipher.data()), &len) == 1
        && EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, tag) == 1;
    if (!ok)
        failStore("secure_store_seal_failed");
    out += cipher;
    out.append(reinterpret_cast<const char*>(tag), sizeof tag);
    return out;
}

std::string unseal(const std::string& key, const std::string& sealed)
{
    const std::size_t cipherSize = sealed.size() - kHeaderSize - kNonceSize - kTagSize;
    auto* bytes = reinterpret_cast<const unsigned char*>(sealed.data());
    const unsigned char* nonce = bytes + kHeaderSize;
    const unsigned char* cipher = nonce + kNonceSize;
    unsigned char tag[kTagSize];
    std::memcpy(tag, cipher + cipherSize, kTagSize);
    CipherContext c;
    int len = 0;
    std::string plain(cipherSize, '\0');
    bool ok = c.ctx && EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1
        && EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1
        && EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()), nonce) == 1
        && EVP_DecryptUpdate(c.ctx, nullptr, &len, bytes, kHeaderSize) == 1;
    if (ok && cipherSize > 0)
        ok = EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(plain.data()), &len, cipher,
                               static_cast<int>(cipherSize))
            == 1;
    ok = ok && EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1
        && EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(plain.data()), &len) == 1;
    if (!ok) {
        OPENSSL_cleanse(plain.data(), plain.size());
        corrupt(); // damaged, or sealed with another key
    }
    return plain;
}

// Keys the Secret Service gave, per keeper and map path, kept while the keeper lives. The weak
// pointer tells a keeper that died from a new one made at the same address.
class RememberedKeys {
public:
    std::optional<std::string> find(const std::shared_ptr<SecretKeyKeeper>& keeper, const std::string& mapPath)
    {
        std::lock_guard lock(mutex_);
        prune();
        auto it = entries_.find(keeper.get());
        if (it == entries_.end())
            return std::nullopt;
        auto key = it->second.keys.find(mapPath);
        return key == it->second.keys.end() ? std::nullopt : std::optional(key->second);
    }
    void remember(const std::shared_ptr<SecretKeyKeeper>& keeper, const std::string& mapPath, const std::string& key)
    {
        std::lock_guard lock(mutex_);
        prune();
        auto& entry = entries_[keeper.get()];
        entry.keeper = keeper;
        entry.keys[mapPath] = key;
    }
    void forget(const std::shared_ptr<SecretKeyKeeper>& keeper, const std::string& mapPath)
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(keeper.get());
        if (it == entries_.end())
            return;
        auto key = it->second.keys.find(mapPath);
        if (key != it->second.keys.end()) {
            OPENSSL_cleanse(key->second.data(), key->second.size());
            it->second.keys.erase(key);
        }
    }

private:
    struct Entry {
        std::weak_ptr<SecretKeyKeeper> keeper;
        std::map<std::string, std::string> keys;
    };
    void prune()
    {
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (it->second.keeper.expired()) {
                for (auto& [path, key] : it->second.keys)
                    OPENSSL_cleanse(key.data(), key.size());
                it = entries_.erase(it);
            } else {
                ++it;
            }
        }
    }
    std::mutex mutex_;
    std::map<const SecretKeyKeeper*, Entry> entries_;
};

RememberedKeys& rememberedKeys()
{
    static RememberedKeys* keys = new RememberedKeys(); // never destroyed: stores may outlive statics
    return *keys;
}

} // namespace

struct SealedFileStore::Impl {
    std::string mapPath;
    std::string keyFilePath;
    std::shared_ptr<SecretKeyKeeper> keeper;
    std::shared_ptr<std::mutex> mutex;
    SealingKeySource source = SealingKeySource::None;

    struct Loaded {
        storemap::Map map;
        std::string key;   // empty when the map file does not exist yet
        char source = 0;
    };

    std::optional<std::string> readKeyFile()
    {
        struct stat st {};
        if (::stat(keyFilePath.c_str(), &st) == 0 && (st.st_mode & 077) != 0)
            ::chmod(keyFilePath.c_str(), 0600); // never leave the key readable by others
        auto text = readFile(keyFilePath, 4096);
        if (!text)
            return std::nullopt;
        auto key = parseKeyText(*text);
        if (!key)
            failStore("secure_store_key_unavailable");
        return key;
    }

    // The key that sealed the map; `remembered` tells whether it came from memory rather than
    // from the keeper just now.
    std::string keyFor(char holder, bool* remembered = nullptr)
    {
        if (remembered)
            *remembered = false;
        if (holder == kSourceSecretService) {
            if (!keeper)
                failStore("secure_store_key_unavailable");
            if (auto known = rememberedKeys().find(keeper, mapPath)) {
                if (remembered)
                    *remembered = true;
                return *known;
            }
            auto text = keeper->lookup(mapPath);
            auto key = text ? parseKeyText(*text) : std::nullopt;
            if (!key)
                failStore("secure_store_key_unavailable");
            rememberedKeys().remember(keeper, mapPath, *key);
            return *key;
        }
        auto key = readKeyFile();
        if (!key)
            failStore("secure_store_key_unavailable");
        return *key;
    }

    Loaded load()
    {
        Loaded loaded;
        auto data = readFile(mapPath, kMaxMapFileSize);
        if (!data)
            return loaded;
        if (data->size() < kHeaderSize + kNonceSize + kTagSize || data->compare(0, kMagicSize, kMagic) != 0)
            corrupt();
        const char holder = (*data)[kMagicSize];
        if (holder != kSourceSecretService && holder != kSourceKeyFile)
            corrupt();
        loaded.source = holder;
        source = holder == kSourceSecretService ? SealingKeySource::SecretService : SealingKeySource::KeyFile;
        bool remembered = false;
        loaded.key = keyFor(holder, &remembered);
        std::string plain;
        try {
            plain = unseal(loaded.key, *data);
        } catch (const SecureStoreFormatError&) {
            if (!remembered)
                throw;
            // Another process sealed the map anew under a fresh key: ask the service once more.
            rememberedKeys().forget(keeper, mapPath);
            loaded.key = keyFor(holder);
            plain = unseal(loaded.key, *data);
        }
        auto map = storemap::decode(plain);
        OPENSSL_cleanse(plain.data(), plain.size());
        if (!map)
            corrupt();
        loaded.map = std::move(*map);
        return loaded;
    }

    // A key for a map that does not exist yet: the Secret Service when it answers, else the file.
    void chooseKey(Loaded& loaded)
    {
        if (keeper && keeper->reachable()) {
            try {
                auto existing = keeper->lookup(mapPath);
                std::optional<std::string> key = existing ? parseKeyText(*existing) : std::nullopt;
                if (!key) {
                    std::string made = freshKey();
                    keeper->store(mapPath, toHex(reinterpret_cast<const unsigned char*>(made.data()), made.size()));
                    key = made;
                }
                rememberedKeys().remember(keeper, mapPath, *key);
                loaded.key = *key;
                loaded.source = kSourceSecretService;
                return;
            } catch (const SecureStoreError&) {
                // The service went away between the two questions: keep the key in the file.
            }
        }
        auto key = readKeyFile();
        if (!key) {
            std::string made = freshKey();
            ensureDirectory(keyFilePath);
            const std::string temp =
                writeTemporary(keyFilePath, toHex(reinterpret_cast<const unsigned char*>(made.data()), made.size()) + "\n");
            // link() refuses to replace: a key file made meanwhile by another process wins.
            const bool linked = ::link(temp.c_str(), keyFilePath.c_str()) == 0;
            const int linkErrno = errno;
            ::unlink(temp.c_str());
            if (!linked) {
                if (linkErrno != EEXIST)
                    failStore("secure_store_io_failed");
                key = readKeyFile();
                if (!key)
                    failStore("secure_store_key_unavailable");
            } else {
                syncDirectory(keyFilePath);
                key = made;
            }
        }
        loaded.key = *key;
        loaded.source = kSourceKeyFile;
    }

    void save(Loaded& loaded)
    {
        if (loaded.key.empty())
            chooseKey(loaded);
        std::string plain = storemap::encode(loaded.map);
        std::string sealed = seal(loaded.key, loaded.source, plain);
        OPENSSL_cleanse(plain.data(), plain.size());
        ensureDirectory(mapPath);
        replaceFile(mapPath, sealed);
        source = loaded.source == kSourceSecretService ? SealingKeySource::SecretService : SealingKeySource::KeyFile;
    }
};

SealedFileStore::SealedFileStore(SealedFileStoreOptions options) : impl_(std::make_unique<Impl>())
{
    std::error_code ec;
    auto absolute = std::filesystem::absolute(options.mapPath, ec);
    impl_->mapPath = ec ? options.mapPath : absolute.lexically_normal().string();
    impl_->keyFilePath = options.keyFilePath.empty() ? impl_->mapPath + ".key" : options.keyFilePath;
    impl_->keeper = std::move(options.keeper);
    impl_->mutex = pathMutex(impl_->mapPath);
}

SealedFileStore::~SealedFileStore() = default;

std::optional<std::string> SealedFileStore::read(const std::string& key)
{
    std::lock_guard lock(*impl_->mutex);
    auto loaded = impl_->load();
    auto it = loaded.map.find(key);
    if (it == loaded.map.end())
        return std::nullopt;
    return it->second;
}

void SealedFileStore::write(const std::string& key, const std::string& value)
{
    std::lock_guard lock(*impl_->mutex);
    auto loaded = impl_->load();
    loaded.map[key] = value;
    impl_->save(loaded);
}

void SealedFileStore::remove(const std::string& key)
{
    std::lock_guard lock(*impl_->mutex);
    auto loaded = impl_->load();
    if (loaded.map.erase(key) == 0)
        return;
    impl_->save(loaded);
}

std::string SealedFileStore::protectionSummary() const
{
    switch (keySource()) {
    case SealingKeySource::SecretService:
        return "sealed file (AES-256-GCM), key in the Secret Service";
    case SealingKeySource::KeyFile:
        return "sealed file (AES-256-GCM), key in a private key file beside it";
    case SealingKeySource::None:
        break;
    }
    return "sealed file (AES-256-GCM), key not chosen yet";
}

SealingKeySource SealedFileStore::keySource() const
{
    std::lock_guard lock(*impl_->mutex);
    if (impl_->source == SealingKeySource::None) {
        // Before the first operation the map's header tells which key sealed it.
        try {
            auto data = readFile(impl_->mapPath, kMaxMapFileSize);
            if (data && data->size() > kMagicSize && data->compare(0, kMagicSize, kMagic) == 0) {
                if ((*data)[kMagicSize] == kSourceSecretService)
                    impl_->source = SealingKeySource::SecretService;
                else if ((*data)[kMagicSize] == kSourceKeyFile)
                    impl_->source = SealingKeySource::KeyFile;
            }
        } catch (const SecureStoreError&) {
        }
    }
    return impl_->source;
}

const std::string& SealedFileStore::mapPath() const
{
    return impl_->mapPath;
}

const std::string& SealedFileStore::keyFilePath() const
{
    return impl_->keyFilePath;
}

std::string SealedFileStore::defaultMapPath()
{
    // Each way of finding the folder makes its own string: g++ 12 at -O2 takes the assignment of
    // the one-character "." to a string declared before for two copies that may overlap.
    const std::string base = [] {
        if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/')
            return std::string(data);
        if (const char* home = std::getenv("HOME"); home && *home)
            return std::string(home) + "/.local/share";
        return std::string(".");
    }();
    return base + "/quenlo/secure-store.bin";
}

std::unique_ptr<SecureStore> openUserSecureStore()
{
    SealedFileStoreOptions options;
    options.mapPath = SealedFileStore::defaultMapPath();
    // QUENLO_SECURE_STORE_KEY=file keeps the key in the file even on a desktop with a keyring.
    const char* policy = std::getenv("QUENLO_SECURE_STORE_KEY");
    if (!(policy && std::string(policy) == "file"))
        options.keeper = libsecretKeyKeeper();
    return std::make_unique<SealedFileStore>(std::move(options));
}

} // namespace quenlo::platform
