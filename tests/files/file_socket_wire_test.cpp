#include "fakes/file_fakes.h"
#include "file_peer.h"
#include "wire_setup.h"
#include "file_test_support.h"
#include "files/file_socket_wire.h"
#include "support/fake_clock.h"
#include "support/run_task.h"
#include "support/test_tls.h"

#include <QDateTime>

#include <gtest/gtest.h>

namespace quenlo::files {
namespace {

using namespace quenlo::files::test;
using quenlo::test::FakeClock;
using quenlo::test::FileTlsOptions;
using quenlo::test::makeFileTlsPair;
using quenlo::test::pumpFor;
using quenlo::test::pumpUntil;

struct WireFixture : ::testing::Test, WireSetup {};

FileTlsOptions tlsOptions(std::function<void(FileTlsOptions&)> change)
{
    FileTlsOptions o;
    change(o);
    return o;
}

TEST_F(WireFixture, OpensAfterTheSymmetricHandshake)
{
    std::unique_ptr<FilePeer> phone;
    auto wire = openWire(phone);
    ASSERT_TRUE(wire);
    EXPECT_TRUE(wire->isOpen());
    EXPECT_TRUE(permit->claimed());
    const auto first = phone->nextControl();
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, permit->message("file_hello", FileSocketRole::receive));
    EXPECT_EQ(first->size(), 7u);
    const auto second = phone->nextControl();
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, permit->message("file_ready"));

    // Frames flow both ways; close is shared and ends the phone's connection.
    std::vector<FileFrame> got;
    bool ended = false;
    wire->subscribe([&](FileFrame f) { got.push_back(std::move(f)); }, [&] { ended = true; });
    phone->write(FileFrame::data(0, "abc"));
    ASSERT_TRUE(pumpUntil([&] { return !got.empty(); }));
    EXPECT_EQ(got[0].readData().bytes, QByteArrayView("abc"));
    EXPECT_TRUE(quenlo::test::runTask(wire->send(FileFrame::control(Json{{"x", 1}}))));
    EXPECT_EQ(phone->nextControl(), (Json{{"x", 1}}));
    auto a = wire->close();
    auto b = wire->close();
    EXPECT_TRUE(a.sameAs(b));
    EXPECT_TRUE(a.get());
    EXPECT_TRUE(ended);
    EXPECT_TRUE(phone->waitEnded());
}

TEST_F(WireFixture, ClaimRefusals)
{
    static const auto other = quenlo::test::makeSelfSignedIdentity(QStringLiteral("other-phone"));
    struct Case {
        const char* what;
        FileTlsOptions options;
        std::function<void(WireSetup&)> before;
    };
    const std::vector<Case> cases = {
        {"no protocol", tlsOptions([](auto& o) { o.clientAlpn = false; }), {}},
        {"no client certificate", tlsOptions([](auto& o) { o.presentClientCertificate = false; }), {}},
        {"another certificate", tlsOptions([](auto& o) { o.clientIdentity = &other; }), {}},
        {"remote address 127.0.0.2", tlsOptions([](auto& o) { o.clientBind = QStringLiteral("127.0.0.2"); }), {}},
        {"certificate expired", {}, [](WireSetup& f) { f.clock.setWall(QDateTime::currentMSecsSinceEpoch() + 40LL * 86400000); }},
        {"certificate not yet valid", {}, [](WireSetup& f) { f.clock.setWall(QDateTime::currentMSecsSinceEpoch() - 2LL * 86400000); }},
        {"30 s after issue", {}, [](WireSetup& f) { f.clock.advance(kFilePermitMicros); }},
        {"binding ineligible", {}, [](WireSetup& f) { *f.bound.ok = false; }},
        {"approval withdrawn", {}, [](WireSetup& f) { f.approved = false; }},
    };
    for (const auto& c : cases) {
        WireSetup f;
        if (c.before)
            c.before(f);
        auto pair = makeFileTlsPair(c.options);
        QPointer<QSslSocket> server = pair.server.get();
        FilePeer phone(std::move(pair.client));
        auto opened = quenlo::test::runTask(FileSocketWire::open(pair.server.release(), f.permit, FileSocketRole::receive));
        EXPECT_FALSE(opened) << c.what;
        EXPECT_FALSE(f.permit->claimed()) << c.what;
        EXPECT_TRUE(phone.waitEnded()) << c.what << ": the socket is destroyed";
    }
    // A permit admits one socket only.
    std::unique_ptr<FilePeer> phone;
    ASSERT_TRUE(openWire(phone));
    auto pair = makeFileTlsPair();
    FilePeer second(std::move(pair.client));
    EXPECT_FALSE(quenlo::test::runTask(FileSocketWire::open(pair.server.release(), permit, FileSocketRole::receive)));
    EXPECT_TRUE(second.waitEnded());
}

TEST_F(WireFixture, HandshakeFaults)
{
    struct Case {
        const char* what;
        std::function<void(WireSetup&, FilePeer&)> script;
    };
    const std::vector<Case> cases = {
        {"same role", [](WireSetup& f, FilePeer& p) { p.writeControl(f.hello("receive")); p.writeControl(f.ready()); }},
        {"eighth key", [](WireSetup& f, FilePeer& p) { auto h = f.hello("send"); h["x"] = 1; p.writeControl(h); }},
        {"v 1.0", [](WireSetup& f, FilePeer& p) { auto h = f.hello("send"); h["v"] = 1.0; p.writeControl(h); }},
        {"shorter nonce", [](WireSetup& f, FilePeer& p) { auto h = f.hello("send"); h["nonce"] = f.nonce.substr(1); p.writeControl(h); }},
        {"one nonce character", [](WireSetup& f, FilePeer& p) {
             auto h = f.hello("send");
             std::string n = f.nonce;
             n[47] = n[47] == 'a' ? 'b' : 'a';
             h["nonce"] = n;
             p.writeControl(h);
         }},
        {"ready first", [](WireSetup& f, FilePeer& p) { p.writeControl(f.ready()); p.writeControl(f.hello("send")); }},
        {"data frame", [](WireSetup&, FilePeer& p) { p.write(FileFrame::data(0, "x")); }},
        {"bad magic", [](WireSetup&, FilePeer& p) { p.writeRaw(QByteArray("QX\x01\x00\x00\x00\x00\x02{}", 10)); }},
        {"other offer id", [](WireSetup& f, FilePeer& p) { auto h = f.hello("send"); h["id"] = randomId(); p.writeControl(h); }},
    };
    for (const auto& c : cases) {
        WireSetup f;
        auto pair = makeFileTlsPair();
        FilePeer phone(std::move(pair.client));
        auto opened = spawn(FileSocketWire::open(pair.server.release(), f.permit, FileSocketRole::receive));
        c.script(f, phone);
        ASSERT_TRUE(pumpUntil([&] { return opened->has_value(); })) << c.what;
        EXPECT_FALSE(**opened) << c.what;
        EXPECT_TRUE(phone.waitEnded()) << c.what;
    }
    // Silence: the 8-second handshake limit.
    WireSetup f;
    auto pair = makeFileTlsPair();
    FilePeer phone(std::move(pair.client));
    auto opened = spawn(FileSocketWire::open(pair.server.release(), f.permit, FileSocketRole::receive));
    phone.writeControl(f.hello("send"));
    pumpFor(std::chrono::milliseconds(200));
    f.clock.advance(kFileHandshakeMicros - 1);
    EXPECT_FALSE(opened->has_value());
    f.clock.advance(1);
    ASSERT_TRUE(pumpUntil([&] { return opened->has_value(); }));
    EXPECT_FALSE(**opened);
}

TEST_F(WireFixture, OneUndeliveredFrameAndTwoPendingWrites)
{
    std::unique_ptr<FilePeer> phone;
    auto wire = openWire(phone);
    ASSERT_TRUE(wire);
    // Held until a listener comes; a second one waiting closes the wire.
    phone->write(FileFrame::data(0, "a"));
    pumpFor(std::chrono::milliseconds(100));
    EXPECT_FALSE(wire->closed());
    std::vector<FileFrame> got;
    wire->subscribe([&](FileFrame f) { got.push_back(std::move(f)); }, {});
    EXPECT_EQ(got.size(), 1u) << "the held frame is handed over at once";
    wire->unsubscribe();
    phone->write(FileFrame::data(1, "b"));
    phone->write(FileFrame::data(2, "c"));
    EXPECT_TRUE(pumpUntil([&] { return wire->closed(); }));

    std::unique_ptr<FilePeer> phone2;
    permit = std::make_shared<FileSocketPermit>(offer, bound.binding, nonce, [] { return true; }, clock);
    auto wire2 = openWire(phone2);
    ASSERT_TRUE(wire2);
    // A write the kernel takes whole is done at once. Nothing runs the phone's loop while these
    // are written, so once the socket buffers are full a write stays pending.
    std::shared_ptr<std::optional<bool>> first;
    for (int i = 0; i < 400 && !first; ++i) {
        auto sent = spawn(wire2->send(FileFrame::data(0, QByteArray(60000, 'x'))));
        if (!sent->has_value())
            first = sent;
        else
            ASSERT_TRUE(**sent);
    }
    ASSERT_TRUE(first) << "the socket buffers never filled";
    auto second = spawn(wire2->send(FileFrame::data(0, QByteArray(60000, 'y'))));
    auto third = spawn(wire2->send(FileFrame::data(0, "z")));
    EXPECT_FALSE(second->has_value()) << "queued behind the first";
    ASSERT_TRUE(third->has_value()) << "answered at once";
    EXPECT_FALSE(**third);
    EXPECT_FALSE(wire2->closed());
    // The phone reads: both pending writes are flushed.
    ASSERT_TRUE(pumpUntil([&] { return first->has_value() && second->has_value(); }));
    EXPECT_TRUE(**first);
    EXPECT_TRUE(**second);
    EXPECT_FALSE(wire2->closed());
}

// The wire hands each frame to the kernel inside the write. A phone that is gone (its socket closed,
// its end answering with a reset) makes a later write fail inside that call: the frame is answered
// false and the wire closes then, not after a flush that could never come ran out (the clock here
// never moves).
TEST_F(WireFixture, AFrameToAPhoneThatIsGoneFailsAndClosesTheWire)
{
    std::unique_ptr<FilePeer> phone;
    auto wire = openWire(phone);
    ASSERT_TRUE(wire);
    phone->drop();
    std::vector<std::shared_ptr<std::optional<bool>>> sends;
    // Written one after another without a turn of the loop, as a sender does.
    for (int i = 0; i < 3; ++i)
        sends.push_back(spawn(wire->send(FileFrame::data(0, QByteArray(65536, 'g')))));
    ASSERT_TRUE(pumpUntil([&] {
        for (const auto& sent : sends)
            if (!sent->has_value())
                return false;
        return true;
    })) << "every write is answered without the flush limit";
    EXPECT_FALSE(**sends.back());
    EXPECT_TRUE(wire->closed());
    auto after = spawn(wire->send(FileFrame::data(0, QByteArray(1, 'h'))));
    ASSERT_TRUE(after->has_value());
    EXPECT_FALSE(**after);
}

TEST_F(WireFixture, APeerThatStopsReadingClosesTheWireAfterFiveSeconds)
{
    std::unique_ptr<FilePeer> phone;
    auto wire = openWire(phone);
    ASSERT_TRUE(wire);
    phone->socket().setReadBufferSize(1);
    phone->socket().setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
    QObject::disconnect(&phone->socket(), &QIODevice::readyRead, nullptr, nullptr);
    std::shared_ptr<std::optional<bool>> stuck;
    for (int i = 0; i < 400 && !stuck; ++i) {
        auto sent = spawn(wire->send(FileFrame::data(0, QByteArray(65536, 'q'))));
        pumpUntil([&] { return sent->has_value(); }, std::chrono::milliseconds(300));
        if (!sent->has_value())
            stuck = sent;
        else
            ASSERT_TRUE(**sent);
    }
    ASSERT_TRUE(stuck) << "the socket buffers never filled";
    clock.advance(kFileFlushMicros);
    ASSERT_TRUE(pumpUntil([&] { return stuck->has_value(); }));
    EXPECT_FALSE(**stuck);
    EXPECT_TRUE(wire->closed());
}

} // namespace
} // namespace quenlo::files
