// The pairing dialogs' and cards' logic without a window: one answer per approval dialog, the
// remember callback only for an approval with the box ticked (and before the dialog closes), the
// QR card's addresses and availability check, the tray dialog's refresh rule, and the handoff
// request's reading. Time runs on a fake clock.
#include "core/errors.h"
#include "pairing_fixture.h"
#include "ui/workspace/control_handoff_listener.h"
#include "ui/workspace/pair_approval_dialog_model.h"
#include "ui/workspace/pairing_qr_card_model.h"
#include "ui/workspace/pairing_ticket_models.h"
#include "ui/workspace/tray_pairing_dialog_model.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quenlo {
namespace {

using test::InviteOnClock;
using test::kFingerprint;
using ui::PairApprovalDialogModel;
using ui::PairingQrCardModel;
using ui::TrayPairingDialogModel;
using ui::TrayPairingView;

constexpr std::int64_t kSecond = kMicrosPerSecond;

// A pairing request whose line the test closes, and a log of what happened in which order.
struct RequestFixture {
    SharedResult<void> closed;
    std::vector<std::string> log;

    lan::PairRequest make(bool withRemember)
    {
        lan::PairRequest request;
        request.name = "Pixel";
        request.email = "ayse@example.com";
        request.phrase = "0A1B2C3D";
        if (withRemember)
            request.remember = [this] { log.push_back("remember"); };
        request.closed = closed;
        return request;
    }

    void watch(PairApprovalDialogModel& dialog)
    {
        QObject::connect(&dialog, &PairApprovalDialogModel::closeRequested, [this] { log.push_back("close"); });
    }
};

std::optional<std::optional<bool>> answerOf(const PairApprovalDialogModel& dialog)
{
    if (!dialog.result().isDone())
        return std::nullopt;
    return dialog.result().get();
}

TEST(PairApprovalDialog, RemembersOnlyAnApprovalWithTheBoxTicked)
{
    struct Case {
        const char* name;
        bool offered;
        bool ticked;
        bool approve;
        std::vector<std::string> log;
    };
    const Case cases[] = {
        {"approved and ticked", true, true, true, {"remember", "close"}},
        {"approved, not ticked", true, false, true, {"close"}},
        {"rejected while ticked", true, true, false, {"close"}},
        {"ticked without an offer", false, true, true, {"close"}},
    };
    for (const Case& c : cases) {
        RequestFixture fixture;
        PairApprovalDialogModel dialog(fixture.make(c.offered));
        fixture.watch(dialog);
        EXPECT_EQ(dialog.canRemember(), c.offered) << c.name;
        EXPECT_FALSE(dialog.remember()) << c.name << ": the box starts unticked";
        dialog.setRemember(c.ticked);
        dialog.finish(c.approve);
        EXPECT_EQ(fixture.log, c.log) << c.name;
        EXPECT_EQ(answerOf(dialog), std::optional<std::optional<bool>>(c.approve)) << c.name;
        fixture.closed.resolve();
    }
}

TEST(PairApprovalDialog, AnswersOnceWhateverComesFirst)
{
    // The line closes first: a refusal, without the remember callback, and a later click is lost.
    {
        RequestFixture fixture;
        PairApprovalDialogModel dialog(fixture.make(true));
        fixture.watch(dialog);
        dialog.setRemember(true);
        fixture.closed.resolve();
        EXPECT_EQ(answerOf(dialog), std::optional<std::optional<bool>>(false));
        EXPECT_TRUE(dialog.finished());
        dialog.finish(true);
        EXPECT_EQ(fixture.log, std::vector<std::string>{"close"});
        EXPECT_EQ(answerOf(dialog), std::optional<std::optional<bool>>(false));
    }
    // A double click on "İzin ver": one answer, one remember.
    {
        RequestFixture fixture;
        PairApprovalDialogModel dialog(fixture.make(true));
        fixture.watch(dialog);
        dialog.setRemember(true);
        dialog.finish(true);
        dialog.finish(true);
        dialog.finish(false);
        EXPECT_EQ(fixture.log, (std::vector<std::string>{"remember", "close"}));
        EXPECT_EQ(answerOf(dialog), std::optional<std::optional<bool>>(true));
        fixture.closed.resolve();
        EXPECT_EQ(fixture.log.size(), 2u) << "the line closing after the answer does nothing";
    }
    // Escape: no answer (the workspace counts it as a refusal); the line closing later does nothing.
    {
        RequestFixture fixture;
        PairApprovalDialogModel dialog(fixture.make(true));
        fixture.watch(dialog);
        dialog.dismiss();
        EXPECT_EQ(answerOf(dialog), std::optional<std::optional<bool>>(std::optional<bool>()));
        fixture.closed.resolve();
        dialog.finish(true);
        EXPECT_EQ(fixture.log, std::vector<std::string>{"close"});
    }
    // Popped by any other means: nothing it does afterwards answers.
    {
        RequestFixture fixture;
        PairApprovalDialogModel dialog(fixture.make(true));
        dialog.unmount();
        dialog.setRemember(true);
        dialog.finish(true);
        EXPECT_TRUE(fixture.log.empty());
        EXPECT_EQ(answerOf(dialog), std::optional<std::optional<bool>>(std::optional<bool>()));
        fixture.closed.resolve();
    }
}

TEST(PairApprovalDialog, APhoneGoneBeforeTheDialogIsBuiltIsARefusal)
{
    RequestFixture fixture;
    fixture.closed.resolve();
    PairApprovalDialogModel dialog(fixture.make(true));
    EXPECT_TRUE(dialog.finished());
    EXPECT_EQ(answerOf(dialog), std::optional<std::optional<bool>>(false));
    dialog.setRemember(true);
    dialog.finish(true);
    EXPECT_TRUE(fixture.log.empty()) << "nothing remembered, nothing answered twice";
}

TEST(PairApprovalDialog, AWaiterMayDropTheDialogWhenTheAnswerArrives)
{
    RequestFixture fixture;
    auto* dialog = new PairApprovalDialogModel(fixture.make(false));
    std::optional<std::optional<bool>> seen;
    auto waiter = [](PairApprovalDialogModel* d, std::optional<std::optional<bool>>* out) -> QCoro::Task<void> {
        auto result = d->result();
        *out = co_await result;
        delete d; // the workspace lets the dialog go as soon as it has the answer
    }(dialog, &seen);
    fixture.closed.resolve();
    EXPECT_EQ(seen, std::optional<std::optional<bool>>(false));
}

TEST(PairApprovalDialog, ADialogGoneWithoutAnAnswerAnswersNothing)
{
    RequestFixture fixture;
    SharedResult<std::optional<bool>> result;
    {
        PairApprovalDialogModel dialog(fixture.make(true));
        result = dialog.result();
    }
    ASSERT_TRUE(result.isDone());
    EXPECT_EQ(result.get(), std::nullopt);
    fixture.closed.resolve(); // the watcher wakes to a dialog that is gone
}

// The local-network card on a fake clock.
struct QrCardTest : ::testing::Test {
    InviteOnClock host;
    ui::LivePairingInvite live{[this] { return &host.invite; }};
    PairingQrCardModel card{host.clock};
    int renewed = 0;
    int changed = 0;

    void SetUp() override
    {
        card.setPort(41435);
        card.setFingerprint(QString::fromStdString(kFingerprint));
        card.setInvite(&live);
        card.setOnRenew([this] {
            ++renewed;
            host.invite.renew();
        });
        card.setOnChanged([this] { ++changed; });
    }

    QString expectedQr(const char* address) const
    {
        return QString::fromStdString(lan::PairingDetails(host.invite.code(), kFingerprint, address, 41435).encode());
    }
};

TEST_F(QrCardTest, DuplicatesDropAndTheChoiceFallsBackWhenItsAddressGoes)
{
    card.setAddresses({"192.168.1.20", "10.0.0.7", "192.168.1.20"});
    EXPECT_EQ(card.distinctAddresses(), (QStringList{"192.168.1.20", "10.0.0.7"}));
    EXPECT_TRUE(card.showPicker());
    EXPECT_EQ(card.chosenAddress(), QStringLiteral("192.168.1.20"));
    EXPECT_EQ(card.qrText(), expectedQr("192.168.1.20"));

    card.choose(QStringLiteral("10.0.0.7"));
    EXPECT_EQ(card.chosenIndex(), 1);
    EXPECT_EQ(card.qrText(), expectedQr("10.0.0.7"));
    card.choose(QStringLiteral("172.16.0.1")); // not offered: ignored
    EXPECT_EQ(card.chosenAddress(), QStringLiteral("10.0.0.7"));

    // The owner redraws with the same list: the choice stays.
    card.setAddresses({"10.0.0.7", "192.168.1.20"});
    EXPECT_EQ(card.chosenAddress(), QStringLiteral("10.0.0.7"));

    card.setAddresses({"192.168.1.20"});
    EXPECT_FALSE(card.showPicker()) << "one address: no drop-down, the address still named";
    EXPECT_EQ(card.chosenAddress(), QStringLiteral("192.168.1.20"));
    EXPECT_EQ(card.qrText(), expectedQr("192.168.1.20"));

    card.setAddresses({});
    EXPECT_EQ(card.state(), QStringLiteral("noAddress"));
    EXPECT_TRUE(card.qrText().isEmpty());
}

TEST_F(QrCardTest, NoQrForAnAddressAPhoneCouldNotReach)
{
    // The workspace offers only private addresses; a public or loopback one never becomes a QR.
    for (const char* address : {"8.8.8.8", "127.0.0.1", "192.168.001.020"}) {
        card.setAddresses({address});
        EXPECT_EQ(card.state(), QStringLiteral("noAddress")) << address;
        EXPECT_TRUE(card.qrText().isEmpty()) << address;
    }
}

TEST_F(QrCardTest, AvailabilityChangesRedrawWithinASecondAndTellTheOwnerOnce)
{
    card.setAddresses({"192.168.1.20"});
    ASSERT_EQ(card.state(), QStringLiteral("qr"));

    // The code is used: the next check (at most 1 s later) shows the notice and tells the owner.
    host.invite.consume(host.invite.code());
    host.clock.advance(kSecond);
    EXPECT_EQ(card.state(), QStringLiteral("unavailable"));
    EXPECT_TRUE(card.qrText().isEmpty());
    EXPECT_EQ(changed, 1);
    host.clock.advance(5 * kSecond);
    EXPECT_EQ(changed, 1) << "one call per change";

    // Renew while the notice shows, and the owner redraws before the check runs: the redraw took
    // the new availability, so the check has nothing to report.
    card.renew();
    EXPECT_EQ(renewed, 1);
    card.redraw();
    EXPECT_EQ(card.state(), QStringLiteral("qr"));
    EXPECT_EQ(card.qrText(), expectedQr("192.168.1.20"));
    host.clock.advance(kSecond);
    EXPECT_EQ(changed, 1);

    // Expiry after 120 s counts the same way.
    host.clock.advance(120 * kSecond);
    EXPECT_EQ(card.state(), QStringLiteral("unavailable"));
    EXPECT_EQ(changed, 2);
}

TEST_F(QrCardTest, RenewWhileTheQrShowsDrawsACodeTheNextRedrawShows)
{
    card.setAddresses({"192.168.1.20"});
    const QString before = card.qrText();
    const std::string oldCode = host.invite.code();
    card.renew();
    ASSERT_NE(host.invite.code(), oldCode);
    EXPECT_EQ(card.qrText(), before) << "shown until the owner redraws";
    card.redraw();
    EXPECT_EQ(card.qrText(), expectedQr("192.168.1.20"));
    EXPECT_EQ(changed, 0) << "still available: nothing to report";
}

TEST_F(QrCardTest, WithoutARenewActionTheButtonIsOffAndTheHostGoneReadsUnavailable)
{
    PairingQrCardModel bare(host.clock);
    EXPECT_FALSE(bare.canRenew());
    bare.renew(); // nothing to call
    bool gone = false;
    ui::LivePairingInvite maybe([&]() -> const lan::PairingInvite* { return gone ? nullptr : &host.invite; });
    bare.setAddresses({"192.168.1.20"});
    bare.setPort(41435);
    bare.setFingerprint(QString::fromStdString(kFingerprint));
    bare.setInvite(&maybe);
    EXPECT_EQ(bare.state(), QStringLiteral("qr"));
    gone = true;
    host.clock.advance(kSecond);
    EXPECT_EQ(bare.state(), QStringLiteral("unavailable"));
}

// The tray dialog over a workspace stand-in whose view the test changes.
struct TrayDialogTest : ::testing::Test {
    InviteOnClock host;
    bool listening = true;
    QStringList addresses{"192.168.1.20"};
    int port = 41435;
    QString fingerprint = QString::fromStdString(kFingerprint);
    int asked = 0;
    int renewed = 0;

    ui::TrayPairingViewProvider provider()
    {
        return [this]() -> std::optional<TrayPairingView> {
            ++asked;
            if (!listening)
                return std::nullopt;
            return TrayPairingView{addresses, port, fingerprint, [this] { return &host.invite; }, [this] {
                                       ++renewed;
                                       host.invite.renew();
                                   }};
        };
    }
};

TEST_F(TrayDialogTest, TheCodeGoesWithinASecondOfEveryWayItEndsAndComesBackAfterRenew)
{
    struct Case {
        const char* name;
        std::function<void(lan::PairingInvite&, test::FakeClock&)> end;
    };
    const Case cases[] = {
        {"used", [](lan::PairingInvite& invite, test::FakeClock&) { invite.consume(invite.code()); }},
        {"expired", [](lan::PairingInvite&, test::FakeClock& clock) { clock.advance(120 * kSecond); }},
        {"five wrong tries",
         [](lan::PairingInvite& invite, test::FakeClock&) {
             for (int i = 0; i < 5; ++i)
                 EXPECT_THROW(invite.consume(invite.code() == "123456789" ? "987654321" : "123456789"), FormatError);
         }},
    };
    for (const Case& c : cases) {
        host.invite.renew();
        TrayPairingDialogModel dialog(provider(), host.clock);
        ASSERT_TRUE(dialog.codeShown()) << c.name;
        EXPECT_EQ(dialog.code().toStdString(), host.invite.code()) << c.name;
        EXPECT_EQ(dialog.card()->state(), QStringLiteral("qr")) << c.name;

        c.end(host.invite, host.clock);
        host.clock.advance(kSecond);
        EXPECT_FALSE(dialog.codeShown()) << c.name;
        EXPECT_TRUE(dialog.code().isEmpty()) << c.name;
        EXPECT_EQ(dialog.card()->state(), QStringLiteral("unavailable")) << c.name;

        // The card's renew button is the dialog's renew: a new code, shown at once.
        dialog.card()->renew();
        EXPECT_TRUE(dialog.codeShown()) << c.name;
        EXPECT_EQ(dialog.code().toStdString(), host.invite.code()) << c.name;
        EXPECT_EQ(dialog.card()->state(), QStringLiteral("qr")) << c.name;
        EXPECT_EQ(dialog.card()->qrText(),
                  QString::fromStdString(lan::PairingDetails(host.invite.code(), kFingerprint, "192.168.1.20", 41435).encode()))
            << c.name;
    }
    EXPECT_EQ(renewed, 3);
}

TEST_F(TrayDialogTest, RedrawsOnlyWhenSomethingShownChanged)
{
    TrayPairingDialogModel dialog(provider(), host.clock);
    const int first = dialog.redraws();
    host.clock.advance(3 * kSecond);
    EXPECT_EQ(asked, 4) << "asked on opening and every second";
    EXPECT_EQ(dialog.redraws(), first) << "an equal view keeps what is shown";

    struct Change {
        const char* name;
        std::function<void()> apply;
    };
    const Change changes[] = {
        {"address list", [this] { addresses = {"192.168.1.20", "10.0.0.7"}; }},
        {"address order", [this] { addresses = {"10.0.0.7", "192.168.1.20"}; }},
        {"port", [this] { port = 50123; }},
        {"fingerprint", [this] { fingerprint = QString(64, u'f'); }},
        {"code renewed elsewhere", [this] { host.invite.renew(); }},
    };
    for (const Change& change : changes) {
        const int before = dialog.redraws();
        change.apply();
        host.clock.advance(kSecond);
        EXPECT_EQ(dialog.redraws(), before + 1) << change.name;
    }
    EXPECT_EQ(dialog.card()->port(), 50123);
    EXPECT_EQ(dialog.fingerprint(), QString(64, u'f'));
    EXPECT_EQ(dialog.card()->chosenAddress(), QStringLiteral("10.0.0.7"));
    EXPECT_EQ(dialog.code().toStdString(), host.invite.code());
}

TEST_F(TrayDialogTest, AClosedConnectionShowsItsNoticeAndKeepsAsking)
{
    TrayPairingDialogModel dialog(provider(), host.clock);
    listening = false;
    host.clock.advance(kSecond);
    EXPECT_FALSE(dialog.hasView());
    EXPECT_FALSE(dialog.codeShown());
    EXPECT_EQ(dialog.card()->state(), QStringLiteral("noAddress"));

    // Renew without a view draws no code; it only redraws.
    const std::string code = host.invite.code();
    const int before = dialog.redraws();
    dialog.renew();
    EXPECT_EQ(renewed, 0);
    EXPECT_EQ(host.invite.code(), code);
    EXPECT_EQ(dialog.redraws(), before + 1);

    listening = true;
    host.clock.advance(kSecond);
    EXPECT_TRUE(dialog.hasView());
    EXPECT_TRUE(dialog.codeShown());

    // Closing stops the refresh.
    dialog.close();
    const int askedBefore = asked;
    host.clock.advance(5 * kSecond);
    EXPECT_EQ(asked, askedBefore);
}

TEST(HandoffRequestModel, ReadsTheRequestAndNamesEachMode)
{
    struct Case {
        ControlMode mode;
        const char* text;
    };
    const Case cases[] = {
        {ControlMode::mouse, "Fare kontrolü"},
        {ControlMode::keyboard, "Klavye kontrolü"},
        {ControlMode::gamepad, "Gamepad ve klavye tuşları"},
    };
    for (const Case& c : cases) {
        const HandoffRequest request = test::handoffRequest(c.mode, 7, std::string(48, 'b'), "<b>A&B</b>");
        ui::HandoffRequestModel model(request);
        EXPECT_EQ(model.modeText(), QString::fromUtf8(c.text));
        EXPECT_EQ(model.id(), QString(48, u'b')) << "the offer id names the request towards the desktop";
        EXPECT_EQ(model.serial(), 7);
        EXPECT_EQ(model.requesterName(), QStringLiteral("<b>A&B</b>"));
        EXPECT_FALSE(model.reserved());
    }
}

TEST(ControlPresentation, EachOneAdvancesTheCounter)
{
    const long long before = ui::ControlPresentation::created();
    ui::ControlPresentation first;
    ui::ControlPresentation second;
    second.dismiss();
    EXPECT_EQ(ui::ControlPresentation::created(), before + 2);
}

} // namespace
} // namespace quenlo
