// Key forms, the control-settings vault with its combined record and serial queue, the theme
// record, and the storage scope that orders store operations.
#include "core/settings/app_theme_store.h"
#include "core/settings/control_profile.h"
#include "core/settings/control_settings_vault.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/storage/session_vault.h"
#include "core/storage/storage_keys.h"
#include "fakes/fake_encrypted_store.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

namespace quenlo {
namespace {

using test::FakeEncryptedStore;
using test::runTask;
using test::StoreOp;

// SHA-256("abc") and SHA-256("uid-1"), computed independently.
constexpr const char* kShaAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(StorageKeys, Forms)
{
    const std::string p = accountScopeString("abc");
    EXPECT_EQ(p, std::string("quenlo.auth.v1.") + kShaAbc);
    EXPECT_EQ(appWideStorageKey(p, app_record::appTheme), p + ".appTheme");
    const std::string key = accountStorageKey(p, store_name::profile, "abc");
    EXPECT_EQ(key, p + ".profile." + kShaAbc);
    // The uid never appears in the clear.
    const std::string uid = "Secret-Uid-42";
    const std::string k2 = accountStorageKey(p, store_name::trustedDevicesHost, uid);
    EXPECT_EQ(k2.find(uid), std::string::npos);
    EXPECT_EQ(k2.rfind(p + ".trustedDevices.host.", 0), 0u);
    EXPECT_EQ(k2.size(), p.size() + std::string(".trustedDevices.host.").size() + 64);
    // A different web API key moves every record.
    EXPECT_NE(accountStorageKey(accountScopeString("abd"), store_name::profile, "abc"), key);
}

TEST(StorageScope, SharedByEncryptedStoreVaultsOnly)
{
    FakeEncryptedStore store, other;
    SecureSessionVault secure(store);
    ControlSettingsVault settings(store, accountScopeString("k"), "u");
    SecureSessionVault elsewhere(other);
    EXPECT_EQ(&sessionVaultStorageScope(secure), &sessionVaultStorageScope(settings));
    EXPECT_EQ(&sessionVaultStorageScope(secure), &store.storageScope());
    EXPECT_NE(&sessionVaultStorageScope(elsewhere), &sessionVaultStorageScope(secure));

    struct PlainVault final : SessionVault {
        QCoro::Task<std::optional<std::string>> read(std::string) override { co_return std::nullopt; }
        QCoro::Task<void> write(std::string, std::string) override { co_return; }
        QCoro::Task<void> remove(std::string) override { co_return; }
    } a, b;
    EXPECT_NE(&sessionVaultStorageScope(a), &sessionVaultStorageScope(b));

    auto s1 = store.storageScope().shared<int>("P");
    auto s2 = store.storageScope().shared<int>("P");
    auto s3 = store.storageScope().shared<int>("Q");
    EXPECT_EQ(s1.get(), s2.get());
    EXPECT_NE(s1.get(), s3.get());
    auto& gens = store.storageScope().generations<ControlSettingsVault>();
    EXPECT_EQ(gens.current("k"), 0u);
    EXPECT_EQ(gens.raise("k"), 1u);
    EXPECT_EQ(store.storageScope().generations<ControlSettingsVault>().current("k"), 1u);
    EXPECT_EQ(store.storageScope().generations<SecureSessionVault>().current("k"), 0u);
}

class ControlSettingsVaultTest : public ::testing::Test {
protected:
    const std::string scope = accountScopeString("web-api-key");
    FakeEncryptedStore store;
    ControlSettingsVault vault{store, scope, "uid-1"};
    const std::string mouse = accountStorageKey(scope, store_name::mouse, "uid-1");
    const std::string sounds = accountStorageKey(scope, store_name::sounds, "uid-1");
    const std::string gamepad = accountStorageKey(scope, store_name::gamepad, "uid-1");

    std::string recordWith(const Json& values) { return dumpJson(Json{{"v", 1}, {"values", values}}); }

    ControlProfile profile()
    {
        return ControlProfile(std::string(32, 'a'), "Oyun", MouseSettings(3.0, 1.0, false), TextKeyboardLayout::turkishF,
                              KeyboardAppearance::contrast, SoundPreferences(ControlSound::soft, ControlSound::silent),
                              GamepadPreferences({.invertRightY = true}));
    }
};

TEST_F(ControlSettingsVaultTest, KeyAndFields)
{
    EXPECT_EQ(vault.key(), accountStorageKey(scope, store_name::controlSettings, "uid-1"));
    const std::array<std::string, 5> expected{mouse, accountStorageKey(scope, store_name::keyboardLayout, "uid-1"),
                                              accountStorageKey(scope, store_name::keyboardAppearance, "uid-1"),
                                              sounds, gamepad};
    EXPECT_EQ(vault.fields(), expected);
}

TEST_F(ControlSettingsVaultTest, WithoutRecordSettingsLiveUnderTheirOwnKeys)
{
    runTask(vault.write(mouse, "m1"));
    EXPECT_EQ(store.value(mouse), "m1");
    EXPECT_FALSE(store.value(vault.key())) << "a write creates no combined record";
    EXPECT_EQ(runTask(vault.read(mouse)), "m1");
    runTask(vault.remove(mouse));
    EXPECT_FALSE(store.value(mouse));
    EXPECT_FALSE(runTask(vault.read(mouse)));
}

TEST_F(ControlSettingsVaultTest, ApplyWritesOneRecordInFieldOrderAndReadsPreferIt)
{
    store.set(mouse, "old-mouse");
    runTask(vault.apply(profile()));
    const auto& f = vault.fields();
    const std::string mouseText = R"({"v":1,"pointer":3.0,"scroll":1.0,"reverse":false})";
    const std::string gamepadText = R"({"v":3,"skin":"letters","deadZone":0.12,"buttons":{},"sensitivity":1.0,)"
                                    R"("invertLeftY":false,"invertRightY":true})";
    const std::string expected = dumpJson(Json{
        {"v", 1},
        {"values",
         Json{{f[0], mouseText},
              {f[1], R"({"v":1,"layout":"turkishF"})"},
              {f[2], R"({"v":1,"theme":"contrast"})"},
              {f[3], R"({"v":1,"mouse":"soft","keyboard":"silent"})"},
              {f[4], gamepadText}}}});
    EXPECT_EQ(store.value(vault.key()), expected);
    EXPECT_EQ(store.value(mouse), "old-mouse") << "separate keys are left alone";
    EXPECT_EQ(runTask(vault.read(mouse)), mouseText);

    // Writes and deletes of a settings key now go to the record.
    runTask(vault.write(mouse, "m2"));
    EXPECT_EQ(runTask(vault.read(mouse)), "m2");
    EXPECT_EQ(store.value(mouse), "old-mouse");
    runTask(vault.remove(mouse));
    EXPECT_FALSE(runTask(vault.read(mouse)));
    EXPECT_FALSE(store.value(mouse)) << "delete also removes the separate key";
    EXPECT_TRUE(parseJsonStrict(*store.value(vault.key()))["values"][mouse].is_null());

    runTask(vault.erase());
    EXPECT_FALSE(store.value(vault.key()));
}

TEST_F(ControlSettingsVaultTest, NullInRecordHidesSeparateKey)
{
    store.set(vault.key(), recordWith(Json{{mouse, nullptr}}));
    store.set(mouse, "stale");
    EXPECT_FALSE(runTask(vault.read(mouse)));
    // A member the record lacks falls back to the separate key.
    store.set(sounds, "separate-sounds");
    EXPECT_EQ(runTask(vault.read(sounds)), "separate-sounds");
    // A write of a key the record lacks adds it at the end.
    runTask(vault.write(gamepad, "g"));
    auto record = parseJsonStrict(*store.value(vault.key()));
    ASSERT_EQ(record["values"].size(), 2u);
    EXPECT_EQ(record["values"].begin().key(), mouse);
    EXPECT_EQ(std::next(record["values"].begin()).key(), gamepad);
}

TEST_F(ControlSettingsVaultTest, UnreadableRecordFailsEverySettingsOperation)
{
    const std::string other = scope + ".profile.x";
    const std::vector<std::string> bad = {
        recordWith(Json{{"elsewhere", "x"}}),                          // key outside the five
        recordWith(Json{{mouse, 5}}),                                  // number as a value
        dumpJson(Json{{"v", 1}, {"values", Json::object()}, {"x", 1}}), // extra top-level key
        dumpJson(Json{{"v", 2}, {"values", Json::object()}}),
        R"({"v":1.0,"values":{}})",
        R"({"v":1,"values":[]})",
    };
    for (const auto& text : bad) {
        SCOPED_TRACE(text);
        store.set(vault.key(), text);
        store.clearCalls();
        auto expectInvalid = [&](auto task) {
            try {
                runTask(std::move(task));
                ADD_FAILURE() << "accepted";
            } catch (const FormatError& e) {
                EXPECT_EQ(e.code(), "invalid_control_settings");
            }
        };
        expectInvalid(vault.read(mouse));
        expectInvalid(vault.write(mouse, "x"));
        expectInvalid(vault.remove(mouse));
        expectInvalid(vault.apply(profile()));
        EXPECT_EQ(store.value(vault.key()), text) << "the record is never repaired";
        EXPECT_EQ(store.count(StoreOp::write, vault.key()), 0u);
        // Keys outside the five keep working.
        runTask(vault.write(other, "fine"));
        EXPECT_EQ(runTask(vault.read(other)), "fine");
    }
    // A text that is not JSON fails with the decoder's own error.
    store.set(vault.key(), "{not json");
    try {
        runTask(vault.read(mouse));
        ADD_FAILURE() << "accepted";
    } catch (const FormatError& e) {
        EXPECT_EQ(e.code(), "invalid_json");
    }
}

TEST_F(ControlSettingsVaultTest, RecordLengthLimit)
{
    // Pad the record with a long value so that its text is exactly the limit.
    auto sized = [&](std::size_t total) {
        const std::string base = recordWith(Json{{mouse, ""}});
        return recordWith(Json{{mouse, std::string(total - base.size(), 'a')}});
    };
    store.set(vault.key(), sized(8192));
    ASSERT_EQ(store.value(vault.key())->size(), 8192u);
    EXPECT_EQ(runTask(vault.read(mouse))->size(), 8192u - recordWith(Json{{mouse, ""}}).size());
    store.set(vault.key(), sized(8193));
    EXPECT_THROW(runTask(vault.read(mouse)), FormatError);
}

TEST_F(ControlSettingsVaultTest, WritesToOneKeySerialiseEvenAfterAFailure)
{
    store.set(vault.key(), recordWith(Json::object()));
    store.setDeferred(true);
    // The first write's record write fails; the second must still run, and only after it.
    store.holdNext(StoreOp::write, vault.key());
    store.fail({StoreOp::write, vault.key(), 1, "secure_store_io_failed"});
    auto first = vault.write(mouse, "first");
    auto second = vault.write(mouse, "second");
    test::pumpUntil([&] { return store.heldCount() == 1; });
    // While the first is held, the second has not even read the record.
    EXPECT_EQ(store.count(StoreOp::read, vault.key()), 1u);
    store.releaseHeld();
    EXPECT_THROW(runTask(std::move(first)), StateError);
    runTask(std::move(second));
    EXPECT_EQ(runTask(vault.read(mouse)), "second");
    EXPECT_EQ(store.storageScope().queue<ControlSettingsVault>().activeKeys(), 0u) << "finished keys leave the queue";
}

TEST_F(ControlSettingsVaultTest, BackToBackWritesEndWithTheSecondValue)
{
    store.set(vault.key(), recordWith(Json::object()));
    store.setDeferred(true);
    ControlSettingsVault twin(store, scope, "uid-1"); // another instance shares the queue
    auto a = vault.write(mouse, "a");
    auto b = twin.write(sounds, "b");
    auto c = vault.write(mouse, "c");
    runTask(std::move(a));
    runTask(std::move(b));
    runTask(std::move(c));
    auto values = parseJsonStrict(*store.value(vault.key()))["values"];
    EXPECT_EQ(values[mouse], "c");
    EXPECT_EQ(values[sounds], "b") << "no update lost between interleaved writers";
}

TEST_F(ControlSettingsVaultTest, StoreFailuresPassUnchanged)
{
    store.fail({StoreOp::read, vault.key(), 1, "secure_store_key_unavailable"});
    try {
        runTask(vault.read(mouse));
        ADD_FAILURE() << "accepted";
    } catch (const StateError& e) {
        EXPECT_EQ(e.code(), "secure_store_key_unavailable");
    }
}

TEST(AppThemeStore, LoadAndSave)
{
    FakeEncryptedStore store;
    SecureSessionVault vault(store);
    const std::string scope = accountScopeString("k");
    AppThemeStore themes(vault, scope);
    EXPECT_EQ(themes.key(), scope + ".appTheme");
    EXPECT_EQ(runTask(themes.load()), ThemeMode::dark);
    runTask(themes.save(ThemeMode::light));
    EXPECT_EQ(store.value(themes.key()), R"({"v":1,"mode":"light"})");
    EXPECT_EQ(runTask(themes.load()), ThemeMode::light);
    runTask(themes.save(ThemeMode::system));
    EXPECT_EQ(runTask(themes.load()), ThemeMode::system);

    struct Case {
        std::string text;
        std::string code;
    } cases[] = {
        {R"({"v":2,"mode":"light"})", "invalid_theme"},
        {R"({"v":1,"mode":"light","x":1})", "invalid_theme"},
        {R"({"v":1,"mode":"sepia"})", "invalid_theme"},
        {R"({"v":1,"mode":3})", "invalid_theme"},
        {R"(["v",1])", "invalid_theme"},
        {R"({"v":1,"mode":")" + std::string(120, 'a') + R"("})", "invalid_theme"}, // over 128 characters
        {"nope", "invalid_json"},
    };
    for (const auto& c : cases) {
        store.set(themes.key(), c.text);
        try {
            runTask(themes.load());
            ADD_FAILURE() << "accepted " << c.text;
        } catch (const FormatError& e) {
            EXPECT_EQ(e.code(), c.code) << c.text;
        }
    }
}

} // namespace
} // namespace quenlo
