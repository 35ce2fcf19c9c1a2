// The phone settings manager and the local profile editor for the screenshot tool, in their
// states: lists with drafts, offers, a 64-character name and a name that looks like markup, the
// offline line, busy, failures with the reset, notices, the questions; the profile editor with
// and without a photo, busy with a photo, nickname failure, conflict, unreadable record and the
// reload question. Everything lives in memory; nothing touches the user's stores.
#include "screens.h"

#include "cloud/control_device_sync.h"
#include "cloud/local_profile.h"
#include "core/settings/control_profiles_store.h"
#include "core/settings/control_settings_vault.h"
#include "core/storage/session_vault.h"
#include "fakes/fake_encrypted_store.h"
#include "ui/profiles/control_devices_page_model.h"
#include "ui/common/page_navigator.h"
#include "ui/cloud/profile_editor_page_model.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QImageWriter>
#include <QLinearGradient>
#include <QPainter>
#include <QQuickItem>

#include <qcoro/qcorotimer.h>

#include <chrono>
#include <cstdio>

namespace quenlo::screenshots {

namespace {

using test::FakeEncryptedStore;
using test::StoreOp;

const std::string kScope = "screenshots";
const std::string kUid = "uid";

void settle(const std::function<bool()>& ready, int ms = 2000)
{
    QElapsedTimer timer;
    timer.start();
    while (!ready() && timer.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}
void pause(int ms = 300)
{
    settle([] { return false; }, ms);
}

const QByteArray kPageScene = R"QML(
import QtQuick
import QtQuick.Controls
import Quenlo.Ui

Item {
    id: root
    property var pageModel: null
    property string pageName: ""
    StackView { id: stack; anchors.fill: parent }
    Component { id: devicesPage; ControlDevicesPage {} }
    Component { id: profilePage; ProfileEditorPage {} }
    onPageModelChanged: if (pageModel) stack.push(pageName === "ControlDevicesPage" ? devicesPage : profilePage, { model: pageModel }, StackView.Immediate)
}
)QML";

ControlProfile phoneProfile(char fill, TextKeyboardLayout layout)
{
    return ControlProfile(std::string(32, fill), "Telefon", MouseSettings(), layout, KeyboardAppearance::dark,
                          SoundPreferences(), GamepadPreferences());
}

std::string device(int n)
{
    char text[65];
    std::snprintf(text, sizeof text, "%08x%056x", 0x3fa9c100 + n, 0);
    return text;
}

QCoro::Task<void> keepShown(ui::PageNavigator* navigator, QString name, QObject* model)
{
    auto pushing = navigator->push(std::move(name), model);
    co_await std::move(pushing);
}

// The stores, the navigator and the page model of one picture; they live as long as its item.
struct DevicesData : QObject {
    FakeEncryptedStore encrypted;
    SecureSessionVault vault{encrypted};
    cloud::ControlDeviceCacheStore cache{encrypted, kScope, kUid};
    ui::PageNavigator navigator;
    ui::ControlDevicesPageModel* page = nullptr;
};

enum class Cache { empty, phones, unreadable };

DevicesData* openDevices(Stage& stage, Cache content, bool online, bool holdLoad = false)
{
    auto* data = new DevicesData;
    data->setParent(stage.screen);
    if (content == Cache::phones) {
        const cloud::ControlDeviceRecord plain("Ada'nın telefonu", phoneProfile('1', TextKeyboardLayout::turkishQ));
        const cloud::ControlDeviceRecord offered(
            "<b>x</b>", phoneProfile('2', TextKeyboardLayout::turkishF),
            cloud::ControlDeviceOffer(std::string(32, 'a'), "Ofis bilgisayarı", phoneProfile('3', TextKeyboardLayout::englishQ)));
        const cloud::ControlDeviceRecord longName(std::string(64, 'W'), phoneProfile('4', TextKeyboardLayout::englishQ));
        auto remembering = data->cache.remember({{device(1), plain}, {device(2), offered}, {device(3), longName}});
        (void)remembering;
        auto queuing = data->cache.queue(device(1), plain, phoneProfile('5', TextKeyboardLayout::englishQ), "Ofis PC");
        (void)queuing;
    } else if (content == Cache::unreadable) {
        data->encrypted.set(data->cache.key(), "{\"v\":1,");
    }
    if (holdLoad)
        data->encrypted.holdNext(StoreOp::read);
    // The sync is never reached by the pictures: its store has no service behind it.
    auto store = std::make_shared<cloud::FirestoreStore>(
        cloud::CloudSettings{"https://127.0.0.1:9", "quenlo-screens"},
        []() -> QCoro::Task<auth::AccountSession> {
            throw StateError("offline");
            co_return auth::AccountSession("u", "e", "t", true, std::nullopt, {});
        },
        kUid);
    data->page = new ui::ControlDevicesPageModel(std::make_shared<cloud::ControlDeviceSync>(store), data->cache, online,
                                                 QStringLiteral("Ofis PC"), nullptr,
                                                 std::make_shared<ControlProfilesStore>(data->vault, kScope, kUid),
                                                 &data->navigator, data);
    auto shown = keepShown(&data->navigator, QStringLiteral("ControlDevicesPage"), data->page);
    (void)shown;
    if (!holdLoad)
        settle([data] { return !data->page->busy(); });
    stage.screen->setProperty("pageName", QStringLiteral("ControlDevicesPage"));
    stage.screen->setProperty("pageModel", QVariant::fromValue<QObject*>(data->page));
    pause();
    return data;
}

QByteArray samplePhoto()
{
    QImage picture(256, 256, QImage::Format_RGB32);
    QPainter painter(&picture);
    QLinearGradient gradient(0, 0, 256, 256);
    gradient.setColorAt(0, QColor("#2563EB"));
    gradient.setColorAt(1, QColor("#F59E0B"));
    painter.fillRect(picture.rect(), gradient);
    painter.setBrush(QColor("#FFFFFF"));
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(QPointF(128, 100), 48, 48);
    painter.drawEllipse(QPointF(128, 260), 100, 90);
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter(&buffer, "jpeg").write(picture);
    return bytes;
}

struct ProfileData : QObject {
    FakeEncryptedStore encrypted;
    ControlSettingsVault vault{encrypted, kScope, kUid};
    cloud::LocalProfileStore store{vault, kScope, kUid};
    ui::PageNavigator navigator;
    ui::ProfileEditorPageModel* page = nullptr;
};

ProfileData* openProfile(Stage& stage, const cloud::LocalProfile& profile)
{
    auto* data = new ProfileData;
    data->setParent(stage.screen);
    auto saving = data->store.saveIfUnchanged(cloud::LocalProfile(), profile);
    (void)saving;
    // A chooser that never answers: the picture of a photo being prepared.
    cloud::PhotoFileChooser chooser = [](cloud::PhotoFileDialogRequest) -> QCoro::Task<std::optional<QString>> {
        auto sleepForTask = QCoro::sleepFor(std::chrono::minutes(10));
        co_await std::move(sleepForTask);
        co_return std::nullopt;
    };
    data->page = new ui::ProfileEditorPageModel(profile, data->store, chooser, &data->navigator, data);
    auto shown = keepShown(&data->navigator, QStringLiteral("ProfileEditorPage"), data->page);
    (void)shown;
    stage.screen->setProperty("pageName", QStringLiteral("ProfileEditorPage"));
    stage.screen->setProperty("pageModel", QVariant::fromValue<QObject*>(data->page));
    pause();
    return data;
}

void saveAndSettle(ProfileData* data)
{
    data->page->save();
    settle([data] { return !data->page->busy(); });
    pause();
}

} // namespace

std::vector<Screen> cloudPageScreens()
{
    const QSize size(900, 1000);
    Screen devices{QStringLiteral("phone-settings"), kPageScene, size, {}};
    devices.states = {
        {QStringLiteral("list-offline"), [](Stage& s) { openDevices(s, Cache::phones, false); }},
        {QStringLiteral("empty-online"), [](Stage& s) { openDevices(s, Cache::empty, true); }},
        {QStringLiteral("busy"), [](Stage& s) { openDevices(s, Cache::phones, true, true); }},
        {QStringLiteral("unreadable"), [](Stage& s) { openDevices(s, Cache::unreadable, true); }},
        {QStringLiteral("delivery-failed"),
         [](Stage& s) {
             DevicesData* data = openDevices(s, Cache::phones, false);
             data->page->deliver(QString::fromStdString(device(1)));
             settle([data] { return !data->page->busy(); });
             pause();
         }},
        {QStringLiteral("refreshed"),
         [](Stage& s) {
             DevicesData* data = openDevices(s, Cache::phones, false);
             data->page->refresh();
             settle([data] { return !data->page->busy(); });
             pause();
         }},
        {QStringLiteral("discard-question"),
         [](Stage& s) { openDevices(s, Cache::phones, false)->page->discard(QString::fromStdString(device(1))); }},
        {QStringLiteral("reset-question"), [](Stage& s) { openDevices(s, Cache::unreadable, true)->page->resetCache(); }},
    };

    Screen profile{QStringLiteral("local-profile"), kPageScene, size, {}};
    profile.states = {
        {QStringLiteral("empty"), [](Stage& s) { openProfile(s, cloud::LocalProfile()); }},
        {QStringLiteral("photo"), [](Stage& s) { openProfile(s, cloud::LocalProfile("Ada Lovelace", samplePhoto())); }},
        {QStringLiteral("preparing-photo"),
         [](Stage& s) {
             ProfileData* data = openProfile(s, cloud::LocalProfile("Ada", std::nullopt));
             data->page->setName(QStringLiteral("Ada"));
             data->page->pickPhoto();
             pause();
         }},
        {QStringLiteral("nickname-error"),
         [](Stage& s) {
             ProfileData* data = openProfile(s, cloud::LocalProfile("Ada", std::nullopt));
             data->page->setName(QStringLiteral("Ada/Lovelace <b>x</b>"));
             saveAndSettle(data);
         }},
        {QStringLiteral("conflict"),
         [](Stage& s) {
             ProfileData* data = openProfile(s, cloud::LocalProfile("Ada", std::nullopt));
             auto other = data->store.saveIfUnchanged(cloud::LocalProfile("Ada", std::nullopt),
                                                      cloud::LocalProfile("Grace", samplePhoto()));
             (void)other;
             pause();
             data->page->setName(QStringLiteral("Ada L"));
             saveAndSettle(data);
         }},
        {QStringLiteral("reload-question"),
         [](Stage& s) {
             ProfileData* data = openProfile(s, cloud::LocalProfile("Ada", std::nullopt));
             auto other = data->store.saveIfUnchanged(cloud::LocalProfile("Ada", std::nullopt),
                                                      cloud::LocalProfile("Grace", std::nullopt));
             (void)other;
             pause();
             saveAndSettle(data);
             data->page->reload();
             pause();
         }},
        {QStringLiteral("unreadable"),
         [](Stage& s) {
             ProfileData* data = openProfile(s, cloud::LocalProfile("Ada", std::nullopt));
             data->encrypted.set(data->store.key(), "garbage");
             saveAndSettle(data);
         }},
    };
    return {devices, profile};
}

} // namespace quenlo::screenshots
