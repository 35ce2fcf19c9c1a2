// The Google link page and the trusted phones page, each model driven into the state shown by
// operations that answer at once, fail, or never answer.
#include "screens.h"

#include "auth/auth_failure.h"
#include "core/errors.h"
#include "core/shared_result.h"
#include "lan/identity/trusted_device_store.h"
#include "support/run_task.h"
#include "ui/account/google_account_link_model.h"
#include "ui/workspace/trusted_devices_page_model.h"

#include <QDateTime>
#include <QQuickItem>

namespace quenlo::screenshots {

namespace {

// 64 characters, markup included, shown as typed.
const char* const kLongEmail = "<b>x</b>.a-rather-long-mailbox-name-for-the-picture1@example.com";

enum class LinkAnswer { never, cancelled, other };

ui::GoogleAccountLinkModel* linkModel(Stage& stage, LinkAnswer answer, const char* email = "ada@example.com")
{
    auto operation = [answer](std::string) -> QCoro::Task<std::optional<std::string>> {
        if (answer == LinkAnswer::cancelled)
            throw auth::AuthFailure("auth_cancelled");
        if (answer == LinkAnswer::other)
            throw StateError("link_failed");
        SharedResult<std::optional<std::string>> never;
        co_return co_await never;
    };
    auto* model = new ui::GoogleAccountLinkModel(QString::fromUtf8(email), operation, nullptr, stage.screen);
    stage.screen->setProperty("model", QVariant::fromValue(model));
    return model;
}

void startLink(ui::GoogleAccountLinkModel* model)
{
    model->setConsent(true);
    model->setPassword(QStringLiteral("password"));
    model->link();
    test::pumpFor(std::chrono::milliseconds(20));
}

std::vector<lan::TrustedDeviceGrant> previewGrants()
{
    const std::int64_t now = QDateTime::currentMSecsSinceEpoch();
    const std::int64_t day = 86'400'000;
    return {
        {"3f9a1c7e5b2d4086af13c9e7b5d2f8014a6c3e9b7d5f1028c4e6a9b3d7f5e1c0", now - day, now + 29 * day, std::nullopt,
         {ControlMode::mouse, ControlMode::keyboard}},
        {"a17be0c94d3f26851e7ca09b3d4f6e2815c7a9b0e3d5f4268c1a7e9b3d0f5c42", now - 40 * day, now - 10 * day,
         std::nullopt, {ControlMode::mouse, ControlMode::keyboard, ControlMode::gamepad}},
        {"e2c5a8b1d4f7093a6c9e2b5d8f1a4c7e0b3d6f9a2c5e8b1d4f7a0c3e6b9d2f58", now - 3 * day, now + 27 * day, now - day,
         {ControlMode::gamepad}},
    };
}

// `answers` in order: true the preview list, false a failure; a call beyond them never answers.
ui::TrustedDevicesPageModel* trustedModel(Stage& stage, std::vector<bool> answers, bool empty = false,
                                          bool revokeFails = false)
{
    auto calls = std::make_shared<std::size_t>(0);
    auto list = [answers, calls, empty]() -> QCoro::Task<std::vector<lan::TrustedDeviceGrant>> {
        const std::size_t call = (*calls)++;
        if (call >= answers.size()) {
            SharedResult<std::vector<lan::TrustedDeviceGrant>> never;
            co_return co_await never;
        }
        if (!answers[call])
            throw lan::DeviceTrustUnavailable();
        co_return empty ? std::vector<lan::TrustedDeviceGrant>{} : previewGrants();
    };
    auto revoke = [revokeFails](std::string) -> QCoro::Task<void> {
        if (revokeFails)
            throw lan::DeviceTrustUnavailable();
        co_return;
    };
    auto* model = new ui::TrustedDevicesPageModel(list, revoke, nullptr, systemClock(), stage.screen);
    stage.screen->setProperty("model", QVariant::fromValue(model));
    test::pumpUntil([&] { return *calls > 0; });
    test::pumpFor(std::chrono::milliseconds(20));
    return model;
}

const QString kFirstPin = QStringLiteral("3f9a1c7e5b2d4086af13c9e7b5d2f8014a6c3e9b7d5f1028c4e6a9b3d7f5e1c0");

} // namespace

std::vector<Screen> linkTrustScreens()
{
    return {
        {
            QStringLiteral("google-link"),
            R"QML(
import QtQuick
import Quenlo.Ui

GoogleAccountLinkPage {}
)QML",
            QSize(720, 980),
            {
                {QStringLiteral("idle"), [](Stage& s) { linkModel(s, LinkAnswer::never); }},
                {QStringLiteral("ready-long-email"),
                 [](Stage& s) {
                     auto* model = linkModel(s, LinkAnswer::never, kLongEmail);
                     model->setConsent(true);
                     model->setPassword(QStringLiteral("password"));
                 }},
                {QStringLiteral("busy"), [](Stage& s) { startLink(linkModel(s, LinkAnswer::never)); }},
                {QStringLiteral("cancelled"), [](Stage& s) { startLink(linkModel(s, LinkAnswer::cancelled)); }},
                {QStringLiteral("failed"), [](Stage& s) { startLink(linkModel(s, LinkAnswer::other)); }},
            },
        },
        {
            QStringLiteral("trusted-phones"),
            R"QML(
import QtQuick
import Quenlo.Ui

TrustedDevicesPage {}
)QML",
            QSize(720, 1100),
            {
                {QStringLiteral("loading"), [](Stage& s) { trustedModel(s, {}); }},
                {QStringLiteral("empty"), [](Stage& s) { trustedModel(s, {true}, true); }},
                {QStringLiteral("cards"), [](Stage& s) { trustedModel(s, {true}); }},
                {QStringLiteral("read-failed"), [](Stage& s) { trustedModel(s, {false}); }},
                {QStringLiteral("read-failed-keeps-list"),
                 [](Stage& s) {
                     auto* model = trustedModel(s, {true, false});
                     model->reload();
                     test::pumpFor(std::chrono::milliseconds(20));
                 }},
                {QStringLiteral("confirm"), [](Stage& s) { trustedModel(s, {true})->requestRevoke(kFirstPin); }},
                {QStringLiteral("revoke-failed"),
                 [](Stage& s) {
                     auto* model = trustedModel(s, {true}, false, true);
                     model->requestRevoke(kFirstPin);
                     model->answerRevoke(true);
                     test::pumpFor(std::chrono::milliseconds(20));
                 }},
            },
        },
    };
}

} // namespace quenlo::screenshots
