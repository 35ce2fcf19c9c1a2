// The cloud sync and account statistics pages, driven through their real models against the
// tests' fake account service and document database on loopback: every picture shows a state the
// pages can really reach (a conflict made by two computers, a read that waits, an erased account).
#include "screens.h"

#include "cloud/cloud_profile_sync.h"
#include "cloud/usage_stats.h"
#include "core/settings/control_profiles_store.h"
#include "core/shared_result.h"
#include "core/storage/storage_keys.h"
#include "fakes/fake_account_service.h"
#include "fakes/fake_document_service.h"
#include "fakes/fake_encrypted_store.h"
#include "support/fake_clock.h"
#include "ui/cloud/cloud_sync_page_model.h"
#include "ui/cloud/cloud_usage_page_model.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QBuffer>
#include <QPainter>
#include <QQuickItem>

#include <deque>
#include <memory>

namespace quenlo::screenshots {

namespace {

const std::string kScope = accountScopeString("screenshots");

void waitUntil(const std::function<bool()>& ready, int ms = 3000)
{
    QElapsedTimer timer;
    timer.start();
    while (!ready() && timer.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// A small round-faced JPEG for the profile photo.
QByteArray samplePhoto(QColor colour)
{
    QImage image(96, 96, QImage::Format_RGB32);
    image.fill(colour);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(Qt::white);
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(QPointF(48, 38), 18, 18);
    painter.drawEllipse(QPointF(48, 100), 36, 30);
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 85);
    return bytes;
}

ControlProfile profile(char id, std::string name, TextKeyboardLayout layout)
{
    return ControlProfile(std::string(ControlProfile::kIdLength, id), name, MouseSettings(), layout,
                          KeyboardAppearance::dark, SoundPreferences(), GamepadPreferences());
}

// The services, made once; each picture gets an account of its own.
struct Services {
    test::FakeClock clock;
    test::FakeAccountService accounts;
    test::FakeDocumentService docs{accounts};
    int count = 0;

    static Services& get()
    {
        static Services services;
        return services;
    }

    struct Account {
        std::string uid;
        std::string token;
    };
    Account newAccount()
    {
        const std::string email = "ada" + std::to_string(++count) + "@example.com";
        Account account;
        account.uid = accounts.addAccount(email, "correct horse battery");
        account.token = accounts.issueIdToken(account.uid);
        return account;
    }
    cloud::AccountProvider provider(const Account& account, std::shared_ptr<SharedResult<void>> gate = nullptr)
    {
        auth::AccountSession session(account.uid, "ada@example.com", account.token, true, std::nullopt, {"password"});
        return [session, gate]() -> QCoro::Task<auth::AccountSession> {
            if (gate) {
                SharedResult<void> open = *gate;
                co_await open;
            }
            auth::AccountSession copy = session;
            co_return copy;
        };
    }
};

// One computer of a picture's account; it lives as long as the screen's item.
struct Computer : QObject {
    Computer(const Services::Account& account, std::shared_ptr<SharedResult<void>> gate = nullptr)
        : vault(encrypted, kScope, account.uid), uid(account.uid)
    {
        auto& services = Services::get();
        store = std::make_shared<cloud::FirestoreStore>(services.docs.settings(), services.provider(account, gate),
                                                        uid, services.clock);
        sync = std::make_shared<cloud::CloudProfileSync>(store, vault, kScope, uid);
    }

    void setProfile(const cloud::LocalProfile& next)
    {
        cloud::LocalProfileStore profiles(vault, kScope, uid);
        std::optional<cloud::LocalProfile> current;
        auto loading = [](cloud::LocalProfileStore& p, std::optional<cloud::LocalProfile>& out) -> QCoro::Task<void> {
            auto loadTask = p.load();
            out = co_await std::move(loadTask);
        }(profiles, current);
        waitUntil([&] { return current.has_value(); });
        bool done = false;
        auto saving = [](cloud::LocalProfileStore& p, cloud::LocalProfile expected, cloud::LocalProfile n,
                         bool& finished) -> QCoro::Task<void> {
            auto saveIfUnchangedTask = p.saveIfUnchanged(expected, n);
            co_await std::move(saveIfUnchangedTask);
            finished = true;
        }(profiles, *current, next, done);
        waitUntil([&] { return done; });
    }
    void setControls(std::vector<ControlProfile> profiles)
    {
        bool done = false;
        auto saving = [](ControlSettingsVault& v, std::string u, std::vector<ControlProfile> list,
                         bool& finished) -> QCoro::Task<void> {
            ControlProfilesStore store(v, kScope, u);
            auto loadTask = store.load();
            const auto loaded = co_await std::move(loadTask);
            auto saveTask = store.save(std::move(list), loaded.revision());
            co_await std::move(saveTask);
            finished = true;
        }(vault, uid, std::move(profiles), done);
        waitUntil([&] { return done; });
    }

    ui::CloudSyncPageModel* page(bool failAuto = false)
    {
        ui::CloudSyncPageInputs inputs;
        inputs.store = store;
        inputs.uid = uid;
        inputs.sync = sync;
        inputs.setAutoCloud = [failAuto](bool) -> QCoro::Task<void> {
            if (failAuto)
                throw StateError("preference_not_saved");
            co_return;
        };
        inputs.openCloudUsage = []() -> QCoro::Task<void> { co_return; };
        inputs.openControlDevices = []() -> QCoro::Task<void> { co_return; };
        return new ui::CloudSyncPageModel(std::move(inputs), nullptr, this);
    }

    test::FakeEncryptedStore encrypted;
    ControlSettingsVault vault;
    std::string uid;
    std::shared_ptr<cloud::FirestoreStore> store;
    std::shared_ptr<cloud::CloudProfileSync> sync;
};

const QByteArray kSyncScene = R"QML(
import QtQuick
import QtQuick.Controls
import Quenlo.Ui

Item {
    id: root
    property var pageModel: null
    StackView {
        id: stack
        objectName: "stack"
        anchors.fill: parent
    }
    onPageModelChanged: if (pageModel) stack.push(syncPage, { model: pageModel }, StackView.Immediate)
    Component { id: syncPage; CloudSyncPage {} }
}
)QML";

const QByteArray kUsageScene = R"QML(
import QtQuick
import QtQuick.Controls
import Quenlo.Ui

Item {
    id: root
    property var pageModel: null
    StackView {
        id: stack
        objectName: "stack"
        anchors.fill: parent
    }
    onPageModelChanged: if (pageModel) stack.push(usagePage, { model: pageModel }, StackView.Immediate)
    Component { id: usagePage; CloudUsagePage {} }
}
)QML";

void settle(ui::CloudSyncPageModel* page)
{
    waitUntil([page] { return !page->busy(); });
}

void show(Stage& stage, QObject* model)
{
    stage.screen->setProperty("pageModel", QVariant::fromValue(model));
    waitUntil([] { return false; }, 300);
}

void click(Stage& stage, const QString& name)
{
    if (QObject* item = stage.find(name))
        QMetaObject::invokeMethod(item, "clicked");
    waitUntil([] { return false; }, 300);
}

// Two computers whose profiles and control profiles both conflict; the page is b's.
ui::CloudSyncPageModel* conflictPage(Stage& stage, bool deleteCloudProfile = false)
{
    auto account = Services::get().newAccount();
    auto* a = new Computer(account);
    a->setParent(stage.screen);
    auto* b = new Computer(account);
    b->setParent(stage.screen);
    auto* pageA = a->page();
    auto* pageB = b->page();
    a->setProfile(cloud::LocalProfile("Ada", std::nullopt));
    pageA->synchronize(QStringLiteral("profile"));
    settle(pageA);
    pageB->synchronize(QStringLiteral("profile"));
    settle(pageB);
    a->setProfile(cloud::LocalProfile("Ada Lovelace", samplePhoto(QColor("#2563EB"))));
    pageA->synchronize(QStringLiteral("profile"));
    settle(pageA);
    b->setProfile(cloud::LocalProfile("", std::nullopt));
    a->setControls({profile('a', "Oyun", TextKeyboardLayout::turkishQ),
                    profile('b', "<b>A&B</b> ofis düzeni", TextKeyboardLayout::englishQ)});
    pageA->synchronize(QStringLiteral("controls"));
    settle(pageA);
    b->setControls({profile('c', "Sunum", TextKeyboardLayout::turkishF)});
    if (deleteCloudProfile)
        Services::get().docs.erase(test::FakeDocumentService::accountPath(account.uid, "profile/main"));
    pageB->synchronize(QStringLiteral("profile"));
    settle(pageB);
    pageB->synchronize(QStringLiteral("controls"));
    settle(pageB);
    show(stage, pageB);
    return pageB;
}

// erased: after the first read the account's erasure starts and the page reads again (denied).
ui::CloudUsagePageModel* usagePage(Stage& stage, bool withPhones, bool hold = false, bool erased = false)
{
    auto& services = Services::get();
    auto account = services.newAccount();
    if (withPhones) {
        const std::string epoch(48, 'a');
        services.docs.put(test::FakeDocumentService::accountPath(account.uid, "sync/state"),
                          test::FakeDocumentService::fields(std::nullopt, epoch));
        const QDate today = QDate::currentDate();
        const auto key = [](QDate d) {
            return cloud::UsageStats::dayKey({d.year(), d.month(), d.day()});
        };
        const auto day = [](std::int64_t mouse, std::int64_t ms) {
            return Json{{"mouse", mouse}, {"keyboard", mouse * 3}, {"mouseMs", ms}, {"keyboardMs", ms / 2}, {"gamepadMs", ms / 4}};
        };
        const Json record{{"v", 5},
                          {"enabled", true},
                          {"mouse", 1843},
                          {"keyboard", 12007},
                          {"mouseMs", 90'061'000},
                          {"keyboardMs", 7'384'000},
                          {"gamepadMs", 3'605'000},
                          {"days", Json{{key(today.addDays(-3)), day(120, 600'000)}, {key(today), day(41, 125'000)}}},
                          {"buttons", Json::array({1500, 210, 12, 4, 3})},
                          {"gamepadStarts", 17}};
        services.docs.put(test::FakeDocumentService::accountPath(account.uid, "usage/" + std::string(64, '1')),
                          test::FakeDocumentService::fields(dumpJson(record), epoch));
    }
    auto gate = hold ? std::make_shared<SharedResult<void>>() : nullptr;
    auto store = std::make_shared<cloud::FirestoreStore>(services.docs.settings(), services.provider(account, gate),
                                                         account.uid, services.clock);
    auto* page = new ui::CloudUsagePageModel(store, nullptr, {}, stage.screen);
    if (!hold)
        waitUntil([page] { return !page->busy(); });
    if (erased) {
        services.docs.put(test::FakeDocumentService::accountPath(account.uid, "sync/state"),
                          test::FakeDocumentService::fields(std::nullopt, std::string(48, '0')));
        page->refresh();
        waitUntil([page] { return !page->busy(); });
    }
    show(stage, page);
    return page;
}

} // namespace

std::vector<Screen> cloudScreens()
{
    const QSize size(900, 1300);
    Screen sync{QStringLiteral("cloud-sync"), kSyncScene, size, {}};
    sync.states = {
        {QStringLiteral("ready"),
         [](Stage& s) {
             auto* c = new Computer(Services::get().newAccount());
             c->setParent(s.screen);
             show(s, c->page());
         }},
        {QStringLiteral("busy"),
         [](Stage& s) {
             auto gate = std::make_shared<SharedResult<void>>();
             auto* c = new Computer(Services::get().newAccount(), gate);
             c->setParent(s.screen);
             auto* page = c->page();
             page->synchronize(QStringLiteral("profile"));
             show(s, page);
         }},
        {QStringLiteral("conflict"), [](Stage& s) { conflictPage(s); }},
        {QStringLiteral("conflict-details"),
         [](Stage& s) {
             conflictPage(s);
             click(s, QStringLiteral("cloud-sync-controls-cloud-profile-1-header"));
         }},
        {QStringLiteral("cloud-deleted"), [](Stage& s) { conflictPage(s, true); }},
        {QStringLiteral("choice-dialog"),
         [](Stage& s) {
             conflictPage(s)->choose(QStringLiteral("profile"), false);
             waitUntil([] { return false; }, 300);
         }},
        {QStringLiteral("synced"),
         [](Stage& s) {
             auto* c = new Computer(Services::get().newAccount());
             c->setParent(s.screen);
             c->setProfile(cloud::LocalProfile("Ada", samplePhoto(QColor("#0B1733"))));
             auto* page = c->page();
             page->synchronize(QStringLiteral("profile"));
             settle(page);
             page->synchronize(QStringLiteral("controls"));
             settle(page);
             show(s, page);
         }},
        {QStringLiteral("error"),
         [](Stage& s) {
             auto account = Services::get().newAccount();
             Services::get().docs.put(test::FakeDocumentService::accountPath(account.uid, "sync/state"),
                                      test::FakeDocumentService::fields(std::nullopt, std::string(48, '0')));
             auto* c = new Computer(account);
             c->setParent(s.screen);
             auto* page = c->page(true);
             page->synchronize(QStringLiteral("profile"));
             settle(page);
             show(s, page);
         }},
    };
    Screen usage{QStringLiteral("cloud-usage"), kUsageScene, size, {}};
    usage.states = {
        {QStringLiteral("loaded"), [](Stage& s) { usagePage(s, true); }},
        {QStringLiteral("busy"), [](Stage& s) { usagePage(s, true, true); }},
        {QStringLiteral("empty"), [](Stage& s) { usagePage(s, false); }},
        {QStringLiteral("week-details"),
         [](Stage& s) {
             usagePage(s, true)->setPeriod(ui::CloudUsagePageModel::Week);
             click(s, QStringLiteral("usage-details-header"));
         }},
        {QStringLiteral("reset-dialog"),
         [](Stage& s) {
             usagePage(s, true)->reset();
             waitUntil([] { return false; }, 300);
         }},
        {QStringLiteral("error"), [](Stage& s) { usagePage(s, true, false, true); }},
    };
    return {sync, usage};
}

} // namespace quenlo::screenshots
