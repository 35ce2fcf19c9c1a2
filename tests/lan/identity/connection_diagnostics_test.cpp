#include "core/errors.h"
#include "lan/identity/connection_diagnostics.h"
#include "lan/session/lan_client.h"
#include "support/fake_clock.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

namespace quenlo::lan {
namespace {

using E = ConnectionEvent;

// 2027-01-15T08:00:00.000Z
constexpr std::int64_t kStart = 1'800'000'000'000;

TEST(ConnectionDiagnostics, EmptyExport)
{
    quenlo::test::FakeClock clock(kStart);
    ConnectionDiagnostics diagnostics(clock);
    EXPECT_EQ(diagnostics.exportText(), "{\"v\":1,\"build\":\"0.1.243+2189\",\"events\":[]}");
    EXPECT_FALSE(diagnostics.lastEvent());
    EXPECT_FALSE(diagnostics.lastFailure());
    EXPECT_FALSE(diagnostics.hint());
}

TEST(ConnectionDiagnostics, ExportIsTheExactJson)
{
    quenlo::test::FakeClock clock(kStart);
    ConnectionDiagnostics diagnostics(clock);
    diagnostics.record(E::listening);
    clock.advanceMillis(1234);
    diagnostics.record(E::transportReached);
    clock.setWall(kStart + 86'400'000 + 5);
    diagnostics.record(E::hostRejected);
    EXPECT_EQ(diagnostics.exportText(),
              "{\"v\":1,\"build\":\"0.1.243+2189\",\"events\":["
              "{\"atUtc\":\"2027-01-15T08:00:00.000Z\",\"code\":\"listening\"},"
              "{\"atUtc\":\"2027-01-15T08:00:01.234Z\",\"code\":\"transportReached\"},"
              "{\"atUtc\":\"2027-01-16T08:00:00.005Z\",\"code\":\"hostRejected\"}]}");
}

TEST(ConnectionDiagnostics, KeepsTheLast64)
{
    quenlo::test::FakeClock clock(kStart);
    ConnectionDiagnostics diagnostics(clock);
    diagnostics.record(E::paired);
    for (int i = 0; i < 64; ++i) {
        clock.advanceMillis(1000);
        diagnostics.record(E::helloReceived);
    }
    ASSERT_EQ(diagnostics.events().size(), 64u);
    EXPECT_EQ(diagnostics.events().front().code, "helloReceived") << "the first recorded event is gone";
    EXPECT_EQ(diagnostics.events().front().atUtc, "2027-01-15T08:00:01.000Z");
    const Json exported = parseJsonStrict(diagnostics.exportText());
    EXPECT_EQ(exported["events"].size(), 64u);
    EXPECT_EQ(exported["events"][63]["atUtc"], "2027-01-15T08:01:04.000Z");
}

TEST(ConnectionDiagnostics, LastEventAndLastFailureRules)
{
    quenlo::test::FakeClock clock(kStart);
    ConnectionDiagnostics d(clock);
    d.record(E::hostRejected);
    d.record(E::awaitingApproval);
    EXPECT_EQ(d.lastFailure(), E::hostRejected) << "awaitingApproval changes no failure";
    EXPECT_EQ(d.lastEvent(), E::awaitingApproval);
    d.record(E::transportReached);
    EXPECT_EQ(d.lastFailure(), E::hostRejected);
    d.record(E::paired);
    EXPECT_FALSE(d.lastFailure());
    EXPECT_EQ(d.lastEvent(), E::paired);

    const E progress[] = {E::connecting, E::listening, E::helloReceived, E::paired};
    const E failures[] = {E::protocolMismatch, E::invalidInvite,   E::accountMismatch,    E::emailUnverified,
                          E::accountLookupFailed, E::hostRejected, E::handshakeFailed,    E::connectFailed,
                          E::gamepadUnavailable, E::networkUnavailable, E::tlsFailed,     E::approvalTimedOut};
    for (E failure : failures) {
        for (E clearing : progress) {
            d.record(failure);
            EXPECT_EQ(d.lastFailure(), failure) << connectionEventName(failure);
            d.record(E::transportReached);
            d.record(E::awaitingApproval);
            EXPECT_EQ(d.lastFailure(), failure);
            d.record(clearing);
            EXPECT_FALSE(d.lastFailure()) << connectionEventName(clearing);
        }
    }
}

TEST(ConnectionDiagnostics, HintsFollowTheLastEvent)
{
    quenlo::test::FakeClock clock(kStart);
    ConnectionDiagnostics d(clock);
    struct Case {
        E event;
        const char* hint;
    } cases[] = {
        {E::protocolMismatch, "Telefon ve bilgisayarın bağlantı protokolleri uyumsuz. İki uygulamayı birlikte güncelleyin."},
        {E::listening, "Dinleyici açık; henüz bağlantı isteği alınmadı. Telefonda bağlanmayı denediğinizde durum burada değişir."},
        {E::accountMismatch, "Telefon hesabı bilgisayar hesabıyla eşleşmiyor. İkisinde de aynı hesapla giriş yapın. Farklı hesap yalnız açık gamepad misafiri modunda kabul edilir."},
        {E::emailUnverified, "Telefondaki hesabın e-posta doğrulaması tamamlanmamış."},
        {E::invalidInvite, "QR/eşleştirme kodu geçersiz, kullanılmış veya süresi dolmuş. Yeni QR oluşturup tekrar okutun."},
        {E::accountLookupFailed, "Telefonun hesabı doğrulanamadı. Bilgisayarın internetini ve telefondaki oturumu kontrol edin."},
        {E::hostRejected, "Bilgisayar bağlantıyı onaylamadı. Açık başka bir onay ekranı varsa kapatıp yeni QR ile deneyin."},
        {E::handshakeFailed, "Bağlantı isteği ulaştı ancak eşleştirme tamamlanamadı. Güncel QR ve iki uygulamanın sürümünü kontrol edin."},
    };
    for (const auto& c : cases) {
        d.record(c.event);
        ASSERT_TRUE(d.hint()) << connectionEventName(c.event);
        EXPECT_EQ(*d.hint(), c.hint);
    }
    d.record(E::gamepadUnavailable);
    EXPECT_FALSE(d.hint());
    EXPECT_EQ(d.lastFailure(), E::gamepadUnavailable);
    for (E quiet : {E::connecting, E::transportReached, E::helloReceived, E::awaitingApproval, E::paired,
                    E::connectFailed, E::networkUnavailable, E::tlsFailed, E::approvalTimedOut}) {
        d.record(quiet);
        EXPECT_FALSE(d.hint()) << connectionEventName(quiet);
    }
}

TEST(LanClient, ScopeRules)
{
    auto loader = []() -> QCoro::Task<HostIdentity> {
        ADD_FAILURE() << "the computer never loads the phone-role identity";
        throw StateError("unused");
    };
    auto code = [&](std::string scope) {
        try {
            LanClient client(loader, std::move(scope));
        } catch (const QuenloError& e) {
            return e.code();
        }
        return std::string("no failure");
    };
    EXPECT_EQ(code(""), "device_identity_scope_required");
    EXPECT_EQ(code(std::string(257, 's')), "device_identity_scope_required");
    EXPECT_EQ(code("quenlo.auth.v1.x\n"), "device_identity_scope_required");
    EXPECT_EQ(code(std::string(256, 's')), "no failure");
}

TEST(LanClient, TransitionsClearStateAndNotify)
{
    LanClient client([]() -> QCoro::Task<HostIdentity> { throw StateError("unused"); co_return HostIdentity::generateAt(0); },
                     "quenlo.auth.v1.scope");
    int notified = 0;
    int details = 0;
    client.addListener([&] { ++notified; });
    client.gamepadDetails().addListener([&] { ++details; });

    client.suspend();
    EXPECT_EQ(notified, 1);
    EXPECT_FALSE(client.controlActive());
    EXPECT_FALSE(client.hasOutgoingHandoff());

    client.timing().durations()[1] = 5;
    client.timing().order().push_back(1);
    client.disconnect();
    EXPECT_EQ(notified, 2);
    EXPECT_EQ(client.connectionGeneration(), 1u);
    EXPECT_TRUE(client.timing().empty());
    EXPECT_TRUE(client.knownIds().empty());
    EXPECT_FALSE(client.gamepadDetails().value());
    quenlo::test::runTask(client.closeFiles());
    EXPECT_FALSE(client.fileControls().holdsPrepared());

    client.dispose();
    client.dispose();
    EXPECT_EQ(notified, 3) << "dispose notifies once, however often it is called";
    EXPECT_TRUE(client.disposed());
    EXPECT_EQ(client.connectionGeneration(), 2u);
    EXPECT_TRUE(client.gamepadDetails().disposed());
    client.suspend();
    client.disconnect();
    EXPECT_EQ(notified, 3) << "no notifications after dispose";
    EXPECT_EQ(details, 0);
}

} // namespace
} // namespace quenlo::lan
