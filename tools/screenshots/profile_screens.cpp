// The control-profile screens for the screenshot tool: the profiles list in its states, the
// editor's tabs, conflict and discard question, the chord picker, the mapping pages and the
// details page. Their data live in memory; nothing touches the user's store.
#include "screens.h"

#include "core/settings/control_profiles_store.h"
#include "core/errors.h"
#include "core/storage/session_vault.h"
#include "ui/profiles/control_profile_editor_model.h"
#include "ui/profiles/control_profiles_page_model.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMetaObject>
#include <QQuickItem>

#include <map>

namespace quenlo::screenshots {

namespace {

// Profiles kept in memory; reads fail on request.
class ScreenVault final : public SessionVault {
public:
    bool failReads = false;
    QCoro::Task<std::optional<std::string>> read(std::string key) override
    {
        if (failReads)
            throw StateError("secure_store_io_failed");
        auto it = values_.find(key);
        co_return it == values_.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    QCoro::Task<void> write(std::string key, std::string text) override
    {
        values_[key] = std::move(text);
        co_return;
    }
    QCoro::Task<void> remove(std::string key) override
    {
        values_.erase(key);
        co_return;
    }

private:
    std::map<std::string, std::string> values_;
};

void waitUntil(const std::function<bool()>& ready, int ms = 2000)
{
    QElapsedTimer timer;
    timer.start();
    while (!ready() && timer.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

std::string id(int n)
{
    return std::string(30, '0') + (n < 10 ? "0" : "") + std::to_string(n);
}

ControlProfile current()
{
    return ControlProfile(std::string(32, '0'), "Mevcut", MouseSettings(1.5, 0.75, true), TextKeyboardLayout::turkishF,
                          KeyboardAppearance::contrast,
                          SoundPreferences(ControlSound::soft, ControlSound::mechanical, 0.5, 0.25),
                          GamepadPreferences({.skin = PadSkin::numbers, .deadZone = 0.2}));
}

std::vector<ControlProfile> samples()
{
    return {
        ControlProfile(id(1), "Oyun", MouseSettings(2.0, 1.0, false, {{"back", KeyChord{"Alt", "ArrowLeft"}}}),
                       TextKeyboardLayout::turkishQ, KeyboardAppearance::dark,
                       SoundPreferences(ControlSound::soft, ControlSound::mechanical, 0.8, 1.0),
                       GamepadPreferences({.skin = PadSkin::symbols,
                                           .gameFeedback = true,
                                           .feedbackStrength = 0.7,
                                           .buttonMapping = {{PadButton::a, std::nullopt}, {PadButton::x, PadButton::y}},
                                           .keyboardMapping = {{PadButton::start, KeyChord{"Escape"}}}})),
        ControlProfile(id(2), "Ofis", MouseSettings(), TextKeyboardLayout::englishQ, KeyboardAppearance::light,
                       SoundPreferences(), GamepadPreferences()),
        ControlProfile(id(3), "<b>A&B</b>", MouseSettings(), TextKeyboardLayout::turkishF, KeyboardAppearance::contrast,
                       SoundPreferences(), GamepadPreferences()),
    };
}

// One store per screen shown; it lives as long as the screen's item.
struct Data : QObject {
    ScreenVault vault;
    ControlProfilesStore store{vault, "screenshots", "uid"};
    ui::ControlProfilesPageModel* page = nullptr;
};

Data* openPage(Stage& stage, std::vector<ControlProfile> profiles, bool failLoad = false)
{
    auto* data = new Data;
    data->setParent(stage.screen);
    if (!profiles.empty()) {
        auto saving = data->store.save(std::move(profiles), 0);
        (void)saving;
    }
    data->vault.failReads = failLoad;
    data->page = new ui::ControlProfilesPageModel(data->store, current(), nullptr, data);
    waitUntil([data] { return !data->page->busy(); });
    data->vault.failReads = false;
    stage.screen->setProperty("pageModel", QVariant::fromValue<QObject*>(data->page));
    waitUntil([] { return false; }, 200);
    return data;
}

ui::ControlProfileEditorModel* openEditor(Stage& stage, const QString& tab = {})
{
    Data* data = openPage(stage, samples());
    data->page->choose(QString::fromStdString(id(1)), QStringLiteral("edit"));
    waitUntil([] { return false; }, 300);
    if (!tab.isEmpty())
        if (QObject* button = stage.find(tab))
            button->setProperty("checked", true);
    waitUntil([] { return false; }, 300);
    return data->page->editor();
}

const QByteArray kProfilesScene = R"QML(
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
    onPageModelChanged: if (pageModel) stack.push(profilesPage, { model: pageModel }, StackView.Immediate)
    Component { id: profilesPage; ControlProfilesPage {} }
}
)QML";

void click(Stage& stage, const QString& name)
{
    // What a click does: the button's clicked signal (its handlers run as for a real click).
    if (QObject* item = stage.find(name))
        QMetaObject::invokeMethod(item, "clicked");
    waitUntil([] { return false; }, 300);
}

} // namespace

std::vector<Screen> profileScreens()
{
    const QSize size(900, 1000);
    Screen profiles{QStringLiteral("control-profiles"), kProfilesScene, size, {}};
    profiles.states = {
        {QStringLiteral("empty"), [](Stage& s) { openPage(s, {}); }},
        {QStringLiteral("list"), [](Stage& s) { openPage(s, samples()); }},
        {QStringLiteral("sort-menu"),
         [](Stage& s) {
             openPage(s, samples());
             click(s, QStringLiteral("profiles-sort"));
         }},
        {QStringLiteral("no-match"),
         [](Stage& s) { openPage(s, samples())->page->setSearch(QStringLiteral("xyz")); }},
        {QStringLiteral("load-error"), [](Stage& s) { openPage(s, samples(), true); }},
        {QStringLiteral("conflict"),
         [](Stage& s) {
             Data* data = openPage(s, samples());
             auto other = data->store.save(samples(), 1); // another writer
             (void)other;
             data->page->rename(QString::fromStdString(id(2)));
             data->page->nameDialog()->submit(QStringLiteral("Ofis 2"));
             waitUntil([data] { return !data->page->busy(); });
         }},
        {QStringLiteral("name-dialog"),
         [](Stage& s) {
             Data* data = openPage(s, samples());
             data->page->create();
             waitUntil([] { return false; }, 200);
             data->page->nameDialog()->submit(QStringLiteral("ofis"));
         }},
        {QStringLiteral("rename-dialog"),
         [](Stage& s) { openPage(s, samples())->page->rename(QString::fromStdString(id(3))); }},
        {QStringLiteral("update-confirm"),
         [](Stage& s) { openPage(s, samples())->page->update(QString::fromStdString(id(3))); }},
        {QStringLiteral("delete-confirm"),
         [](Stage& s) { openPage(s, samples())->page->remove(QString::fromStdString(id(3))); }},
        {QStringLiteral("details"),
         [](Stage& s) { openPage(s, samples())->page->choose(QString::fromStdString(id(1)), QStringLiteral("details")); }},
    };

    Screen editor{QStringLiteral("profile-editor"), kProfilesScene, size, {}};
    editor.states = {
        {QStringLiteral("mouse"), [](Stage& s) { openEditor(s); }},
        {QStringLiteral("keyboard"), [](Stage& s) { openEditor(s, QStringLiteral("editor-tab-keyboard")); }},
        {QStringLiteral("gamepad"), [](Stage& s) { openEditor(s, QStringLiteral("editor-tab-gamepad")); }},
        {QStringLiteral("conflict"),
         [](Stage& s) {
             auto* model = openEditor(s);
             Data* data = dynamic_cast<Data*>(model->parent()->parent());
             if (data) {
                 auto other = data->store.save(samples(), 1);
                 (void)other;
             }
             model->setReverseScroll(true);
             model->save();
             waitUntil([model] { return !model->saving(); });
         }},
        {QStringLiteral("discard"),
         [](Stage& s) {
             auto* model = openEditor(s);
             model->setReverseScroll(true);
             model->leave();
         }},
        {QStringLiteral("picker-error"),
         [](Stage& s) {
             openEditor(s);
             click(s, QStringLiteral("profile-mouse-binding-forward"));
             click(s, QStringLiteral("chord-apply"));
         }},
        {QStringLiteral("button-mapping"),
         [](Stage& s) {
             openEditor(s, QStringLiteral("editor-tab-gamepad"));
             click(s, QStringLiteral("editor-button-mapping"));
         }},
        {QStringLiteral("keyboard-mapping"),
         [](Stage& s) {
             openEditor(s, QStringLiteral("editor-tab-gamepad"));
             click(s, QStringLiteral("editor-keyboard-mapping"));
         }},
        {QStringLiteral("review"),
         [](Stage& s) {
             auto* model = openEditor(s);
             model->setPointerSpeed(2.5);
             click(s, QStringLiteral("editor-review"));
         }},
    };
    return {profiles, editor};
}

} // namespace quenlo::screenshots
