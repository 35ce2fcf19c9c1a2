// The screen-share picker (with screens and without) and the control card in its four status
// lines and with its question open.
#include "screens.h"

#include "ui/share/screen_share_models.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QQuickItem>

namespace quenlo::screenshots {

namespace {

void settle(int ms = 300)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// A share as the card reads it: nothing but its existence matters to the pictures.
class ShownShare final : public workspace::ScreenShareControl {
public:
    QCoro::Task<bool> start(const workspace::ShareConsent&) override { co_return true; }
    QCoro::Task<bool> close() override { co_return true; }
    void receive(const Json&) override {}
    const std::string& session() const override { return session_; }
    bool closing() const override { return false; }
    bool sending() const override { return true; }
    std::optional<workspace::ShareFailure> failure() const override { return std::nullopt; }
    bool viewerCurrent() const override { return true; }
    bool hasGeometry() const override { return true; }
    bool controlActive() const override { return false; }
    bool controlCleanupPending() const override { return false; }
    QCoro::Task<std::optional<std::string>> grantOwnedControl(SessionGuard&, const workspace::ShareConsent&) override
    {
        co_return std::nullopt;
    }
    QCoro::Task<bool> revokeControl() override { co_return true; }

private:
    std::string session_ = "screenshot";
};

void showPicker(Stage& stage, std::vector<workspace::ScreenSource> screens)
{
    auto* model = new ui::ScreenPickerDialogModel(
        workspace::ScreenPickerView{"Ada’nın telefonu", std::move(screens), remote::VideoQuality::balanced},
        [](std::optional<workspace::ScreenPick>) {}, stage.screen);
    stage.screen->setProperty("model", QVariant::fromValue<QObject*>(model));
    settle();
}

void showCard(Stage& stage, ui::HostScreenControlCardValues values, bool asking = false)
{
    values.share = std::make_shared<ShownShare>();
    auto* model = new ui::HostScreenControlCardModel(
        [values] { return values; },
        [](std::shared_ptr<workspace::ScreenShareControl>) -> QCoro::Task<void> { co_return; },
        [](std::shared_ptr<workspace::ScreenShareControl>) -> QCoro::Task<void> { co_return; }, stage.screen);
    stage.screen->setProperty("model", QVariant::fromValue<QObject*>(model));
    settle();
    if (asking) {
        model->confirm();
        settle();
    }
}

} // namespace

std::vector<Screen> shareScreens()
{
    std::vector<Screen> screens;
    screens.push_back({
        QStringLiteral("screen-picker"),
        R"QML(
import QtQuick
import Quenlo.Ui

Item {
    property var model: null
    ScreenPickerDialog {
        model: parent.model
        onModelChanged: if (model) open()
    }
}
)QML",
        QSize(640, 600),
        {
            {QStringLiteral("two-screens"),
             [](Stage& s) {
                 showPicker(s, {{"0123456789abcdef0123456789abcdef", "Ekran 1 (2560 × 1440, ana ekran)"},
                                {"fedcba9876543210fedcba9876543210", "Ekran 2 (1920 × 1080)"}});
             }},
            {QStringLiteral("three-screens-detail"),
             [](Stage& s) {
                 showPicker(s, {{"0123456789abcdef0123456789abcdef", "Ekran 1"},
                                {"fedcba9876543210fedcba9876543210", "Ekran 2"},
                                {"00112233445566778899aabbccddeeff", "Ekran 3"}});
                 auto* model = qobject_cast<ui::ScreenPickerDialogModel*>(
                     s.screen->property("model").value<QObject*>());
                 if (model)
                     model->setQualityIndex(2);
                 settle();
             }},
            {QStringLiteral("no-screens"), [](Stage& s) { showPicker(s, {}); }},
        },
    });
    screens.push_back({
        QStringLiteral("screen-control-card"),
        R"QML(
import QtQuick
import Quenlo.Ui

Item {
    property var model: null
    Loader {
        x: 16; y: 16
        width: parent.width - 32
        active: parent.model !== null
        sourceComponent: Component { HostScreenControlCard { model: parent.parent.model } }
    }
}
)QML",
        QSize(560, 420),
        {
            {QStringLiteral("closing"), [](Stage& s) { showCard(s, {nullptr, false, true, true, false}); }},
            {QStringLiteral("active"), [](Stage& s) { showCard(s, {nullptr, false, true, false, false}); }},
            {QStringLiteral("available"), [](Stage& s) { showCard(s, {nullptr, true, false, false, false}); }},
            {QStringLiteral("unavailable"), [](Stage& s) { showCard(s, {nullptr, false, false, false, false}); }},
            {QStringLiteral("question"), [](Stage& s) { showCard(s, {nullptr, true, false, false, false}, true); }},
        },
    });
    return screens;
}

} // namespace quenlo::screenshots
