// The trusted phones page's model on a real page navigator: the cards' status lines, dates and
// permissions (with a time zone where a UTC evening is the next local day), failed reads and
// revokes that keep the list shown before, the confirmation, and the busy page refusing to close.
// Then the real trust store on the Linux sealed file store, revoking a phone that the phone
// simulator has paired and keeps connected.
#include "auth/auth_test_support.h"
#include "core/storage/encrypted_store.h"
#include "core/storage/session_vault.h"
#include "support/fake_clock.h"
#include "support/host_phone.h"
#include "support/lan_host_harness.h"
#include "support/run_task.h"
#include "ui/common/page_navigator.h"
#include "ui/common/utf8_text.h"
#include "ui/workspace/trusted_devices_page_model.h"

#include "quenlo/platform/sealed_file_store.h"

#include <QDateTime>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <ctime>

namespace quenlo {
namespace {

using quenlo::test::Background;
using quenlo::test::FakeClock;
using quenlo::test::LanHostHarness;
using quenlo::test::lineClosed;
using quenlo::test::makePhone;
using quenlo::test::pairPhone;
using quenlo::test::pumpFor;
using quenlo::test::pumpUntil;
using quenlo::test::runTask;
using quenlo::test::startTask;
using lan::TrustedDeviceGrant;
using ui::PageNavigator;
using ui::TrustedDevicesPageModel;

using ui::q;

std::int64_t utc(int year, int month, int day, int hour, int minute)
{
    return QDateTime(QDate(year, month, day), QTime(hour, minute), Qt::UTC).toMSecsSinceEpoch();
}

std::string pinOf(char digit)
{
    return std::string(64, digit);
}

// The computer's time zone is three hours ahead of UTC for the test (a POSIX rule, so no zone
// database is needed): 21:30 UTC on the 15th is already the 16th locally.
class LocalZone {
public:
    explicit LocalZone(const char* rule) : saved_(qgetenv("TZ")), had_(qEnvironmentVariableIsSet("TZ"))
    {
        qputenv("TZ", rule);
        tzset();
    }
    ~LocalZone()
    {
        if (had_)
            qputenv("TZ", saved_);
        else
            qunsetenv("TZ");
        tzset();
    }

private:
    QByteArray saved_;
    bool had_;
};

// The two operations the workspace hands over, answered from a list the test keeps; each can fail
// or wait behind a gate the test opens.
struct ScriptedTrust {
    std::vector<TrustedDeviceGrant> stored;
    int lists = 0;
    std::vector<std::string> revokes;
    bool failList = false;
    bool failRevoke = false;
    std::optional<SharedResult<void>> gate;

    TrustedDevicesPageModel::ListGrants listOperation()
    {
        return [this] { return list(); };
    }
    TrustedDevicesPageModel::RevokeGrant revokeOperation()
    {
        return [this](std::string pin) { return revoke(std::move(pin)); };
    }
    QCoro::Task<std::vector<TrustedDeviceGrant>> list()
    {
        ++lists;
        if (gate) {
            auto waiting = *gate;
            co_await waiting;
        }
        if (failList)
            throw lan::DeviceTrustUnavailable();
        // A copy: co_return of a member would move the test's list away.
        std::vector<TrustedDeviceGrant> copy = stored;
        co_return copy;
    }
    QCoro::Task<void> revoke(std::string pin)
    {
        revokes.push_back(pin);
        if (failRevoke)
            throw lan::DeviceTrustUnavailable();
        for (auto& grant : stored)
            if (grant.pin == pin && !grant.revoked)
                grant.revoked = utc(2026, 3, 20, 12, 0);
        co_return;
    }
    void hold() { gate.emplace(); }
    void release()
    {
        auto opened = *gate;
        gate.reset();
        opened.resolve();
    }
};

struct TrustedPageTest : ::testing::Test {
    LocalZone zone{"UTC-3"};
    FakeClock clock{utc(2026, 3, 16, 10, 0)};
    ScriptedTrust trust;
    PageNavigator navigator;
    std::unique_ptr<TrustedDevicesPageModel> model;
    std::optional<Background<QVariant>> shown;

    void TearDown() override
    {
        if (trust.gate)
            trust.release();
        navigator.closeAll();
        pumpFor(std::chrono::milliseconds(10));
    }

    // Makes the page, pushes it as the workspace does and waits for the first read's end.
    void open(bool waitForRead = true)
    {
        model = std::make_unique<TrustedDevicesPageModel>(trust.listOperation(), trust.revokeOperation(), &navigator,
                                                          clock);
        EXPECT_TRUE(model->busy()) << "the page shows its progress until the first read";
        shown.emplace(startTask(navigator.push(QStringLiteral("TrustedDevicesPage"), model.get())));
        if (waitForRead) {
            ASSERT_TRUE(pumpUntil([&] { return trust.lists == 1 && !model->busy(); }));
        }
    }

    QVariantMap card(int index) const { return model->grants().value(index).toMap(); }
};

TEST_F(TrustedPageTest, CardsShowStatusLocalDatesAndPermissions)
{
    const std::int64_t now = clock.wallMillis();
    struct Case {
        TrustedDeviceGrant grant;
        const char* status;
        const char* verified;
        const char* expires;
        const char* modes;
    };
    const Case cases[] = {
        // Revoked wins over everything else.
        {{pinOf('a'), utc(2026, 3, 15, 21, 30), utc(2026, 4, 14, 21, 30), utc(2026, 3, 16, 8, 0),
          {ControlMode::mouse, ControlMode::keyboard}},
         "Güven kaldırıldı", "16.03.2026", "15.04.2026", "Fare, Klavye"},
        // The computer's clock stands before the last verification.
        {{pinOf('b'), now + 60'000, now + 86'400'000, std::nullopt, {ControlMode::gamepad}},
         "Süresi doldu", "16.03.2026", "17.03.2026", "Gamepad"},
        // Verified just now, 20:59 UTC is still the same local day.
        {{pinOf('c'), now, utc(2026, 4, 15, 20, 59), std::nullopt,
          {ControlMode::mouse, ControlMode::keyboard, ControlMode::gamepad}},
         "Telefon hatırlandı", "16.03.2026", "15.04.2026", "Fare, Klavye, Gamepad"},
        // Ends exactly now, and ended long ago.
        {{pinOf('d'), now - 86'400'000, now, std::nullopt, {ControlMode::keyboard}},
         "Süresi doldu", "15.03.2026", "16.03.2026", "Klavye"},
        {{pinOf('e'), utc(2025, 12, 31, 21, 0), utc(2026, 1, 30, 20, 59), std::nullopt, {ControlMode::mouse}},
         "Süresi doldu", "01.01.2026", "30.01.2026", "Fare"},
    };
    for (const Case& c : cases)
        trust.stored.push_back(c.grant);
    open();
    ASSERT_TRUE(model->loaded());
    ASSERT_EQ(model->grants().size(), static_cast<qsizetype>(std::size(cases)));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.grant.pin.substr(0, 1));
        const QVariantMap shownCard = card(static_cast<int>(i));
        EXPECT_EQ(shownCard["pin"].toString(), QString::fromStdString(c.grant.pin)) << "in the list's order";
        EXPECT_EQ(shownCard["status"].toString(), q(c.status));
        EXPECT_EQ(shownCard["verified"].toString(), q(c.verified));
        EXPECT_EQ(shownCard["expires"].toString(), q(c.expires));
        EXPECT_EQ(shownCard["modes"].toString(), q(c.modes));
        EXPECT_EQ(shownCard["revoked"].toBool(), c.grant.revoked.has_value());
    }
    EXPECT_TRUE(model->error().isEmpty());

    // Years are written in full without padding or grouping.
    EXPECT_EQ(TrustedDevicesPageModel::dateText(utc(9999, 12, 31, 21, 0)), q("01.01.10000"));
    EXPECT_EQ(TrustedDevicesPageModel::dateText(utc(1970, 1, 1, 0, 0)), q("01.01.1970"));
}

TEST_F(TrustedPageTest, FailedReadsKeepTheListShownBefore)
{
    trust.failList = true;
    open();
    EXPECT_FALSE(model->loaded()) << "no list before the first successful read";
    EXPECT_EQ(model->error(), q(TrustedDevicesPageModel::kReadFailed));

    trust.failList = false;
    runTask(model->reloadTask());
    EXPECT_TRUE(model->loaded());
    EXPECT_TRUE(model->grants().isEmpty()) << "an empty list is a list: the empty note shows";
    EXPECT_TRUE(model->error().isEmpty());

    trust.stored.push_back({pinOf('a'), clock.wallMillis(), clock.wallMillis() + 1000, std::nullopt, {ControlMode::mouse}});
    runTask(model->reloadTask());
    ASSERT_EQ(model->grants().size(), 1);
    trust.stored.clear();
    trust.failList = true;
    runTask(model->reloadTask());
    EXPECT_EQ(model->error(), q(TrustedDevicesPageModel::kReadFailed));
    EXPECT_EQ(model->grants().size(), 1) << "the previous list stays";
    EXPECT_FALSE(model->busy());
}

TEST_F(TrustedPageTest, AFailedRevokeKeepsTheOldList)
{
    const std::int64_t now = clock.wallMillis();
    trust.stored = {{pinOf('a'), now, now + 3'600'000, std::nullopt, {ControlMode::mouse}},
                    {pinOf('b'), now, now + 3'600'000, std::nullopt, {ControlMode::keyboard}}};
    open();
    const QVariantList before = model->grants();

    struct Case {
        const char* name;
        bool failRevoke;
        bool failList;
        std::size_t revokesAfter;
    };
    const Case cases[] = {
        {"the revoke fails", true, false, 1},
        {"the re-read fails", false, true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        trust.failRevoke = c.failRevoke;
        trust.failList = c.failList;
        model->requestRevoke(QString::fromStdString(pinOf('b')));
        EXPECT_EQ(model->confirmPin(), QString::fromStdString(pinOf('b')));
        runTask(model->answerRevokeTask(true));
        EXPECT_TRUE(model->confirmPin().isEmpty());
        EXPECT_EQ(trust.revokes.size(), c.revokesAfter);
        EXPECT_EQ(trust.revokes.back(), pinOf('b'));
        EXPECT_EQ(model->error(), q(TrustedDevicesPageModel::kRevokeFailed));
        EXPECT_EQ(model->grants(), before) << "the list from before the revoke stays";
        EXPECT_FALSE(model->busy());
    }

    // The next successful read shows what the store holds now.
    trust.failList = false;
    runTask(model->reloadTask());
    EXPECT_EQ(card(1)["status"].toString(), q(TrustedDevicesPageModel::kStatusRevoked));
    EXPECT_TRUE(card(1)["revoked"].toBool());
    EXPECT_FALSE(card(0)["revoked"].toBool()) << "other grants are unchanged";
}

TEST_F(TrustedPageTest, TheConfirmationDecides)
{
    const std::int64_t now = clock.wallMillis();
    trust.stored = {{pinOf('a'), now, now + 3'600'000, std::nullopt, {ControlMode::mouse}}};
    open();

    // "Vazgeç" (or dismissing the dialog) changes nothing.
    model->requestRevoke(QString::fromStdString(pinOf('a')));
    runTask(model->answerRevokeTask(false));
    EXPECT_TRUE(trust.revokes.empty());
    EXPECT_EQ(trust.lists, 1);
    EXPECT_TRUE(model->confirmPin().isEmpty());
    // An answer without an open confirmation does nothing either.
    runTask(model->answerRevokeTask(true));
    EXPECT_TRUE(trust.revokes.empty());

    model->requestRevoke(QString::fromStdString(pinOf('a')));
    runTask(model->answerRevokeTask(true));
    ASSERT_EQ(trust.revokes, std::vector<std::string>{pinOf('a')});
    EXPECT_EQ(trust.lists, 2) << "the list is read again after the revoke";
    EXPECT_EQ(card(0)["status"].toString(), q("Güven kaldırıldı"));
    EXPECT_TRUE(model->error().isEmpty());
}

TEST_F(TrustedPageTest, WhileBusyNothingStartsAndThePageStays)
{
    const std::int64_t now = clock.wallMillis();
    trust.stored = {{pinOf('a'), now, now + 3'600'000, std::nullopt, {ControlMode::mouse}}};
    open();
    // A confirmation left open while a reload starts: its "yes" finds the page busy.
    model->requestRevoke(QString::fromStdString(pinOf('a')));
    trust.hold();
    model->reload();
    ASSERT_TRUE(model->busy());
    runTask(model->answerRevokeTask(true));
    EXPECT_TRUE(trust.revokes.empty());

    model->reload();
    model->requestRevoke(QString::fromStdString(pinOf('a')));
    EXPECT_TRUE(model->confirmPin().isEmpty()) << "no dialog while busy";
    EXPECT_EQ(trust.lists, 2) << "one read at a time";
    EXPECT_TRUE(navigator.back());
    EXPECT_TRUE(navigator.isTopmost(model.get())) << "back is refused while busy";

    trust.release();
    ASSERT_TRUE(pumpUntil([&] { return !model->busy(); }));
    EXPECT_TRUE(navigator.back());
    ASSERT_TRUE(pumpUntil([&] { return shown->done(); }));
    EXPECT_FALSE(shown->state->value->isValid()) << "the page returns nothing";
}

TEST_F(TrustedPageTest, ResultsAfterThePageLeftAreDropped)
{
    trust.stored = {{pinOf('a'), clock.wallMillis(), clock.wallMillis() + 1000, std::nullopt, {ControlMode::mouse}}};
    trust.hold();
    open(false);
    ASSERT_TRUE(pumpUntil([&] { return trust.lists == 1; }));
    navigator.closeAll();
    trust.release();
    pumpFor(std::chrono::milliseconds(20));
    EXPECT_FALSE(model->loaded());

    // A page deleted while its read waits.
    trust.hold();
    open(false);
    ASSERT_TRUE(pumpUntil([&] { return trust.lists == 2; }));
    model.reset();
    trust.release();
    ASSERT_TRUE(pumpUntil([&] { return shown->done(); }));
}

// --- the real trust store and a connected phone -----------------------------------------------

struct TrustedPhonesOverRealStore : ::testing::Test {
    QTemporaryDir dir;
    PortEncryptedStore sealed{std::make_unique<platform::SealedFileStore>(
        platform::SealedFileStoreOptions{dir.filePath("store").toStdString(), {}, nullptr})};
    SecureSessionVault sealedVault{sealed};
    LanHostHarness h;
    PageNavigator navigator;

    // What the workspace hands the page as its revoke: close the phone's lines, then revoke.
    QCoro::Task<void> revokeLikeTheWorkspace(std::string pin)
    {
        if (h.host)
            h.host->disconnectTrustedDevice(pin);
        auto revoking = h.trust->revoke(std::move(pin));
        co_await std::move(revoking);
    }
};

TEST_F(TrustedPhonesOverRealStore, RevokingAConnectedPhoneClosesItsLineThenMarksItsCard)
{
    ASSERT_TRUE(dir.isValid());
    h.trust.emplace(sealedVault, h.lookup, h.identity, lan::DeviceTrustRole::host, h.ownerUid, h.clock);
    h.makeHost();
    h.start();
    auto phone = makePhone(h, h.ownerPhone(), 0, "<b>x</b>");
    ASSERT_TRUE(pairPhone(h, *phone));
    ASSERT_EQ(h.rememberCalls, 1);
    const std::string pin = phone->identity().fingerprint();

    TrustedDevicesPageModel page([this] { return h.trust->list(); },
                                 [this](std::string p) { return revokeLikeTheWorkspace(std::move(p)); }, &navigator,
                                 h.clock);
    auto shown = startTask(navigator.push(QStringLiteral("TrustedDevicesPage"), &page));
    ASSERT_TRUE(pumpUntil([&] { return page.loaded() && !page.busy(); }));
    ASSERT_EQ(page.grants().size(), 1);
    QVariantMap card = page.grants().front().toMap();
    EXPECT_EQ(card["pin"].toString().toStdString(), pin);
    EXPECT_EQ(card["status"].toString(), q("Telefon hatırlandı"));
    EXPECT_EQ(card["modes"].toString(), q("Fare, Klavye, Gamepad"));
    EXPECT_EQ(card["verified"].toString(), TrustedDevicesPageModel::dateText(h.clock.wallMillis()));
    EXPECT_FALSE(phone->closed());

    page.requestRevoke(card["pin"].toString());
    runTask(page.answerRevokeTask(true));
    EXPECT_TRUE(page.error().isEmpty());
    EXPECT_TRUE(lineClosed(*phone)) << "the phone's line is closed";
    EXPECT_TRUE(h.host->phones().empty());
    ASSERT_EQ(page.grants().size(), 1);
    card = page.grants().front().toMap();
    EXPECT_EQ(card["status"].toString(), q("Güven kaldırıldı"));
    EXPECT_TRUE(card["revoked"].toBool());

    // The sealed file holds the revocation: a fresh store over the same file reads it back.
    PortEncryptedStore reopened{std::make_unique<platform::SealedFileStore>(
        platform::SealedFileStoreOptions{dir.filePath("store").toStdString(), {}, nullptr})};
    SecureSessionVault reopenedVault{reopened};
    lan::TrustedDeviceStore again(reopenedVault, h.lookup, h.identity, lan::DeviceTrustRole::host, h.ownerUid, h.clock);
    const auto grants = runTask(again.list());
    ASSERT_EQ(grants.size(), 1u);
    EXPECT_EQ(grants[0].pin, pin);
    EXPECT_TRUE(grants[0].revoked.has_value());

    // The phone's offline trust is gone with it.
    EXPECT_FALSE(runTask(h.trust->list()).front().usableAt(h.clock.wallMillis()));
    navigator.closeAll();
    ASSERT_TRUE(pumpUntil([&] { return shown.done(); }));
}

} // namespace
} // namespace quenlo
