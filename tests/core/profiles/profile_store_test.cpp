// The profile store, the two read-only settings stores and the vault's apply on the real Linux
// file store: revision checks, copies and their names, the 20-profile cap, one queue shared by
// both vaults of the encrypted store, failures that block nothing, and a restart.
#include "core/settings/control_profiles_store.h"
#include "core/settings/control_settings_vault.h"
#include "core/storage/encrypted_store.h"
#include "core/errors.h"
#include "core/storage/session_vault.h"
#include "core/storage/storage_keys.h"
#include "core/text.h"
#include "fakes/fake_encrypted_store.h"
#include "profile_test_support.h"
#include "support/run_task.h"

#include "quenlo/platform/sealed_file_store.h"

#include <QLocale>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <limits>

namespace quenlo {
namespace {

using test::formatCode;
using test::indexId;
using test::runTask;
using test::sampleProfile;
using test::StoreOp;

// The sealed map file in a temporary folder, behind the application's store interface. Every
// operation finishes on a later turn of the event loop, so operations started together really
// interleave at their awaits; the next operations on a key can be made to fail; every operation
// is logged.
class FileBackedStore final : public EncryptedStore {
public:
    explicit FileBackedStore(const std::string& mapPath)
        : port_(std::make_unique<platform::SealedFileStore>(platform::SealedFileStoreOptions{mapPath, {}, nullptr}))
    {
    }

    QCoro::Task<std::optional<std::string>> read(std::string key) override
    {
        auto gate = enter(StoreOp::read, key);
        co_await std::move(gate);
        auto pending = port_.read(std::move(key));
        co_return co_await std::move(pending);
    }
    QCoro::Task<void> write(std::string key, std::string value) override
    {
        auto gate = enter(StoreOp::write, key);
        co_await std::move(gate);
        auto done = port_.write(std::move(key), std::move(value));
        co_await std::move(done);
    }
    QCoro::Task<void> remove(std::string key) override
    {
        auto gate = enter(StoreOp::remove, key);
        co_await std::move(gate);
        auto done = port_.remove(std::move(key));
        co_await std::move(done);
    }

    void failNext(StoreOp op, std::string key) { failures_.push_back({op, std::move(key)}); }
    // What is stored now, read straight from the file.
    std::optional<std::string> value(const std::string& key) { return port_.port().read(key); }
    void set(const std::string& key, const std::string& text) { port_.port().write(key, text); }
    std::size_t count(StoreOp op, const std::string& key) const
    {
        std::size_t n = 0;
        for (const auto& [o, k] : log)
            n += o == op && k == key;
        return n;
    }

    std::vector<std::pair<StoreOp, std::string>> log;

private:
    QCoro::Task<void> enter(StoreOp op, std::string key)
    {
        log.emplace_back(op, key);
        auto turn = test::nextTurn();
        co_await std::move(turn);
        for (auto it = failures_.begin(); it != failures_.end(); ++it) {
            if (it->first == op && it->second == key) {
                failures_.erase(it);
                throw StateError("secure_store_io_failed");
            }
        }
    }

    PortEncryptedStore port_;
    std::vector<std::pair<StoreOp, std::string>> failures_;
};

class ProfileStoreTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    const std::string prefix = accountScopeString("web-api-key");
    const std::string uid = "uid-1";
    std::unique_ptr<FileBackedStore> store = open();
    std::unique_ptr<SecureSessionVault> secure = std::make_unique<SecureSessionVault>(*store);
    std::unique_ptr<ControlSettingsVault> settings = std::make_unique<ControlSettingsVault>(*store, prefix, uid);
    ControlProfilesStore screens{*secure, prefix, uid}; // the profile pages' store
    ControlProfilesStore sync{*settings, prefix, uid};  // the cloud synchronisation's store

    std::unique_ptr<FileBackedStore> open()
    {
        return std::make_unique<FileBackedStore>(dir.filePath("secure-store.bin").toStdString());
    }

    const std::string& key() const { return screens.key(); }

    static std::vector<ControlProfile> named(std::initializer_list<std::string> names, int firstId = 0)
    {
        std::vector<ControlProfile> out;
        for (const auto& name : names)
            out.push_back(sampleProfile(indexId(firstId++), name));
        return out;
    }

    static std::vector<std::string> namesOf(const ControlProfileCollection& c)
    {
        std::vector<std::string> out;
        for (const auto& p : c.profiles())
            out.push_back(p.name());
        return out;
    }

    template <typename T>
    std::string codeOf(QCoro::Task<T> task)
    {
        return formatCode([&] { runTask(std::move(task)); });
    }
};

TEST_F(ProfileStoreTest, SaveNeedsTheStoredRevision)
{
    EXPECT_EQ(key(), prefix + ".controlProfiles." + accountKeySuffix(uid));
    const auto empty = runTask(screens.load());
    EXPECT_EQ(empty.revision(), 0);
    EXPECT_TRUE(empty.profiles().empty());

    const auto first = runTask(screens.save(named({"Oyun"}), 0));
    EXPECT_EQ(first.revision(), 1) << "the first save of an account stores revision 1";
    EXPECT_EQ(store->value(key()), first.encode());
    for (std::int64_t r = 1; r < 4; ++r)
        runTask(screens.save(named({"Oyun", "Ofis " + std::to_string(r)}), r));

    const auto before = store->value(key());
    const auto writes = store->count(StoreOp::write, key());
    EXPECT_THROW(runTask(screens.save(named({"Yarış"}), 3)), ControlProfileConflict) << "revision 4 is stored";
    EXPECT_EQ(store->value(key()), before) << "a conflict writes nothing";
    EXPECT_EQ(store->count(StoreOp::write, key()), writes);

    const auto fifth = runTask(screens.save(named({"Yarış"}), 4));
    EXPECT_EQ(fifth.revision(), 5);
    EXPECT_EQ(runTask(sync.load()), fifth) << "the other vault reads the same record";

    runTask(sync.erase());
    EXPECT_FALSE(store->value(key()));
    EXPECT_EQ(runTask(screens.load()).revision(), 0);
}

TEST_F(ProfileStoreTest, RefusedSavesReachNothing)
{
    std::vector<ControlProfile> twentyOne;
    for (int i = 0; i < 21; ++i)
        twentyOne.push_back(sampleProfile(indexId(i), "P" + std::to_string(i)));
    constexpr std::int64_t top = std::numeric_limits<std::int64_t>::max();
    const struct {
        std::vector<ControlProfile> profiles;
        std::int64_t expected;
        std::string code;
    } cases[] = {
        {named({"Oyun"}), -1, "invalid_profile_revision"},
        {named({"Oyun"}), -5, "invalid_profile_revision"},
        {twentyOne, -1, "invalid_profile_revision"},
        {named({"Oyun"}), std::numeric_limits<std::int64_t>::min(), "invalid_profile_revision"},
        {twentyOne, 0, "invalid_control_profiles"},
        {named({"Oyun", "OYUN"}), 0, "invalid_control_profiles"},
        {named({"Oyun"}), top, "invalid_control_profiles"}, // no revision after it
    };
    for (const auto& c : cases)
        EXPECT_EQ(codeOf(screens.save(c.profiles, c.expected)), c.code) << c.expected;
    EXPECT_TRUE(store->log.empty()) << "refused before anything was queued";

    // A stored revision at the top of the range is read, but nothing can follow it.
    const std::string atTop = R"({"v":1,"revision":9223372036854775807,"profiles":[]})";
    store->set(key(), atTop);
    EXPECT_EQ(runTask(screens.load()).revision(), top);
    EXPECT_EQ(codeOf(screens.saveCopy(sampleProfile(indexId(1), "Oyun"))), "invalid_control_profiles");
    EXPECT_EQ(codeOf(screens.save(named({"Oyun"}), top)), "invalid_control_profiles");
    EXPECT_EQ(store->value(key()), atTop);

    // Beyond signed 64 bits: unreadable, and every queued operation that reads it fails.
    const std::string beyond = R"({"v":1,"revision":9223372036854775808,"profiles":[]})";
    store->set(key(), beyond);
    EXPECT_EQ(codeOf(screens.load()), "invalid_control_profiles");
    EXPECT_EQ(codeOf(sync.save(named({"Oyun"}), 0)), "invalid_control_profiles");
    EXPECT_EQ(codeOf(sync.saveCopy(sampleProfile(indexId(1), "Oyun"))), "invalid_control_profiles");
    EXPECT_EQ(store->value(key()), beyond);
    EXPECT_EQ(store->count(StoreOp::write, key()), 0u);
}

TEST_F(ProfileStoreTest, CopiesGetAFreshIdAndTheFirstFreeName)
{
    const ControlProfile oyun(indexId(1), "Oyun", MouseSettings(2.0, 1.0, true), TextKeyboardLayout::turkishF,
                              KeyboardAppearance::light, SoundPreferences(ControlSound::soft, ControlSound::soft, 0.5, 0.25),
                              GamepadPreferences({.deadZone = 0.2}));
    runTask(screens.save({oyun, sampleProfile(indexId(2), "oyun kopya")}, 0));
    const ControlProfile copy = runTask(sync.saveCopy(oyun));
    EXPECT_EQ(copy.name(), "Oyun kopya 2");
    EXPECT_TRUE(isLowerHex(copy.id(), 32));
    EXPECT_NE(copy.id(), oyun.id());
    EXPECT_EQ(ControlProfile::fromJson(Json(copy.toJson())), copy);
    EXPECT_EQ(copy.mouse(), oyun.mouse());
    EXPECT_EQ(copy.layout(), oyun.layout());
    EXPECT_EQ(copy.appearance(), oyun.appearance());
    EXPECT_EQ(copy.sounds(), oyun.sounds());
    EXPECT_EQ(copy.gamepad(), oyun.gamepad());
    const auto stored = runTask(screens.load());
    EXPECT_EQ(stored.revision(), 2);
    EXPECT_EQ(namesOf(stored), (std::vector<std::string>{"Oyun", "oyun kopya", "Oyun kopya 2"}));
    EXPECT_EQ(stored.profiles().back(), copy);
    const ControlProfile again = runTask(screens.saveCopy(oyun));
    EXPECT_EQ(again.name(), "Oyun kopya 3");
    EXPECT_NE(again.id(), copy.id());
}

TEST_F(ProfileStoreTest, LongNamesAreShortenedToFitTheSuffix)
{
    const std::string long32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";
    ASSERT_EQ(long32.size(), 32u);
    const ControlProfile original = sampleProfile(indexId(0), long32);
    runTask(screens.save({original}, 0));
    std::vector<std::string> names;
    for (int n = 1; n <= 10; ++n)
        names.push_back(runTask(screens.saveCopy(original)).name());
    EXPECT_EQ(names[0], long32.substr(0, 26) + " kopya");
    for (int n = 2; n <= 9; ++n)
        EXPECT_EQ(names[static_cast<std::size_t>(n - 1)], long32.substr(0, 24) + " kopya " + std::to_string(n));
    EXPECT_EQ(names[9], long32.substr(0, 23) + " kopya 10");
    EXPECT_EQ(runTask(screens.load()).revision(), 11);

    // A character outside the BMP is dropped whole, never split into half a pair.
    const std::string pad = "\xF0\x9F\x8E\xAE";
    std::string wide = "a";
    for (int i = 0; i < 15; ++i)
        wide += pad; // 31 code units
    std::string kept = "a";
    for (int i = 0; i < 12; ++i)
        kept += pad; // 25 code units: 27 would not fit with " kopya"
    const ControlProfile emoji = sampleProfile(indexId(50), wide);
    runTask(screens.save(runTask(screens.load()).profiles(), 11));
    EXPECT_EQ(runTask(screens.saveCopy(emoji)).name(), kept + " kopya");
}

TEST_F(ProfileStoreTest, CopyNamesFoldWithoutTheTurkishLocale)
{
    const QLocale previous;
    QLocale::setDefault(QLocale(QLocale::Turkish, QLocale::Turkey));
    const auto isi = sampleProfile(indexId(1), "ISI");
    runTask(screens.save({isi, sampleProfile(indexId(2), "ısı"), sampleProfile(indexId(3), "ısı kopya")}, 0));
    EXPECT_EQ(runTask(screens.saveCopy(isi)).name(), "ISI kopya");
    EXPECT_EQ(runTask(screens.saveCopy(isi)).name(), "ISI kopya 2");
    QLocale::setDefault(previous);
}

TEST_F(ProfileStoreTest, TheTwentyFirstProfileIsRefused)
{
    std::vector<ControlProfile> twenty;
    for (int i = 0; i < 20; ++i)
        twenty.push_back(sampleProfile(indexId(i), "Profil " + std::to_string(i)));
    runTask(screens.save(twenty, 0));
    const auto before = store->value(key());
    EXPECT_EQ(codeOf(sync.saveCopy(twenty[0])), "invalid_control_profiles");
    auto more = twenty;
    more.push_back(sampleProfile(indexId(20), "Yirmi bir"));
    EXPECT_EQ(codeOf(screens.save(more, 1)), "invalid_control_profiles");
    EXPECT_EQ(store->value(key()), before);
    EXPECT_EQ(store->count(StoreOp::write, key()), 1u);
}

TEST_F(ProfileStoreTest, BothVaultsShareOneQueue)
{
    runTask(screens.save(named({"Oyun"}), 0));
    const auto base = runTask(sync.load());
    ASSERT_EQ(base.revision(), 1);
    store->log.clear();

    // Started in one turn of the event loop, on the two vaults: the profile pages add "Ofis",
    // the sync adds "Yarış", both from revision 1, and each side also copies "Oyun".
    auto fromScreens = screens.save(named({"Oyun", "Ofis"}), 1);
    auto fromSync = sync.save(named({"Oyun", "Yarış"}, 10), 1);
    auto copyBySync = sync.saveCopy(base.profiles()[0]);
    auto copyByScreens = screens.saveCopy(base.profiles()[0]);
    EXPECT_EQ(runTask(std::move(fromScreens)).revision(), 2);
    EXPECT_THROW(runTask(std::move(fromSync)), ControlProfileConflict);
    EXPECT_EQ(runTask(std::move(copyBySync)).name(), "Oyun kopya");
    EXPECT_EQ(runTask(std::move(copyByScreens)).name(), "Oyun kopya 2");

    // Each operation read only after the one before had written.
    const std::vector<std::pair<StoreOp, std::string>> expected = {
        {StoreOp::read, key()}, {StoreOp::write, key()}, // pages' save
        {StoreOp::read, key()},                          // sync's save: conflict
        {StoreOp::read, key()}, {StoreOp::write, key()}, // sync's copy
        {StoreOp::read, key()}, {StoreOp::write, key()}, // pages' copy
    };
    EXPECT_EQ(store->log, expected);
    EXPECT_EQ(store->storageScope().queue<ControlProfilesStore>().activeKeys(), 0u);

    // The losing side reloads and saves again: nothing is lost.
    const auto now = runTask(sync.load());
    EXPECT_EQ(now.revision(), 4);
    auto merged = now.profiles();
    merged.push_back(sampleProfile(indexId(10), "Yarış"));
    runTask(sync.save(merged, now.revision()));
    EXPECT_EQ(namesOf(runTask(screens.load())),
              (std::vector<std::string>{"Oyun", "Ofis", "Oyun kopya", "Oyun kopya 2", "Yarış"}));

    // An erase queued behind a save runs after it.
    auto save = screens.save(named({"Son"}), 5);
    auto erase = sync.erase();
    runTask(std::move(save));
    runTask(std::move(erase));
    EXPECT_FALSE(store->value(key()));
}

TEST_F(ProfileStoreTest, AFailedWriteBlocksNothing)
{
    store->failNext(StoreOp::write, key());
    auto failing = screens.save(named({"Oyun"}), 0);
    auto next = sync.save(named({"Ofis"}), 0);
    EXPECT_EQ(formatCode([&] {
                  try {
                      runTask(std::move(failing));
                  } catch (const StateError& e) {
                      throw FormatError("state:" + e.code());
                  }
              }),
              "state:secure_store_io_failed");
    EXPECT_EQ(runTask(std::move(next)).revision(), 1) << "the failed save wrote nothing, so revision 0 still held";

    store->failNext(StoreOp::read, key());
    EXPECT_THROW(runTask(screens.saveCopy(sampleProfile(indexId(3), "Ofis"))), StateError);
    EXPECT_EQ(runTask(sync.saveCopy(sampleProfile(indexId(3), "Ofis"))).name(), "Ofis kopya");
    store->failNext(StoreOp::remove, key());
    EXPECT_THROW(runTask(sync.erase()), StateError);
    EXPECT_EQ(runTask(screens.load()).revision(), 2);
    EXPECT_EQ(store->storageScope().queue<ControlProfilesStore>().activeKeys(), 0u);
}

TEST_F(ProfileStoreTest, AppliedSettingsSurviveARestart)
{
    MouseSettingsStore mouseStore(*settings, prefix, uid);
    GamepadPreferencesStore gamepadStore(*settings, prefix, uid);
    EXPECT_EQ(runTask(mouseStore.load()), MouseSettings());
    EXPECT_EQ(runTask(gamepadStore.load()), GamepadPreferences());
    EXPECT_EQ(mouseStore.key(), prefix + ".mouse." + accountKeySuffix(uid));
    EXPECT_EQ(gamepadStore.key(), prefix + ".gamepad." + accountKeySuffix(uid));

    // Before any apply the settings live under their own keys.
    runTask(settings->write(mouseStore.key(), MouseSettings(0.5, 0.5, false).encode()));
    EXPECT_EQ(runTask(mouseStore.load()), MouseSettings(0.5, 0.5, false));

    const ControlProfile profile(
        indexId(7), "Oyun", MouseSettings(2.5, 0.75, true, {{"back", KeyChord{"Alt", "ArrowLeft"}}}), TextKeyboardLayout::englishQ,
        KeyboardAppearance::contrast, SoundPreferences(ControlSound::crisp, ControlSound::mechanical, 0.3, 1.0),
        GamepadPreferences({.skin = PadSkin::symbols, .sensitivity = 1.5, .buttonMapping = {{PadButton::a, PadButton::b}},
                            .keyboardMapping = {{PadButton::start, KeyChord{"Escape"}}}}));
    runTask(screens.save({profile}, 0));
    runTask(settings->apply(profile));

    // Restart: every object goes, the file stays.
    settings.reset();
    secure.reset();
    store = open();
    ControlSettingsVault vault(*store, prefix, uid);
    SecureSessionVault plain(*store);
    EXPECT_EQ(runTask(MouseSettingsStore(vault, prefix, uid).load()), profile.mouse());
    EXPECT_EQ(runTask(GamepadPreferencesStore(vault, prefix, uid).load()), profile.gamepad());
    EXPECT_EQ(runTask(vault.read(accountStorageKey(prefix, store_name::sounds, uid))), profile.sounds().encode());
    EXPECT_EQ(runTask(vault.read(accountStorageKey(prefix, store_name::keyboardLayout, uid))),
              R"({"v":1,"layout":"englishQ"})");
    EXPECT_EQ(runTask(vault.read(accountStorageKey(prefix, store_name::keyboardAppearance, uid))),
              R"({"v":1,"theme":"contrast"})");
    const auto profiles = runTask(ControlProfilesStore(plain, prefix, uid).load());
    ASSERT_EQ(profiles.profiles().size(), 1u);
    EXPECT_EQ(profiles.profiles()[0], profile);
    EXPECT_EQ(profiles.revision(), 1);
}

TEST_F(ProfileStoreTest, SettingsStoresPassFailuresOn)
{
    MouseSettingsStore mouseStore(*settings, prefix, uid);
    GamepadPreferencesStore gamepadStore(*settings, prefix, uid);
    store->set(gamepadStore.key(), R"({"v":2,"skin":"letters","deadZone":0.12,"buttons":{}})");
    EXPECT_EQ(codeOf(gamepadStore.load()), "invalid_gamepad_mapping");
    store->set(mouseStore.key(), R"({"v":1,"pointer":9.0,"scroll":1.0,"reverse":false})");
    EXPECT_EQ(codeOf(mouseStore.load()), "invalid_mouse_settings");
    // An unreadable combined record fails both.
    store->set(settings->key(), R"({"v":2,"values":{}})");
    EXPECT_EQ(codeOf(mouseStore.load()), "invalid_control_settings");
    EXPECT_EQ(codeOf(gamepadStore.load()), "invalid_control_settings");
    EXPECT_EQ(codeOf(settings->apply(sampleProfile(indexId(1), "Oyun"))), "invalid_control_settings");
    EXPECT_EQ(store->value(settings->key()), R"({"v":2,"values":{}})");
}

} // namespace
} // namespace quenlo
