// The loopback HTTP server on its own: framing, limits and gaps of request bodies, the head
// limits, both loopback addresses, and closing.
#include "auth/loopback_http_server.h"
#include "core/errors.h"
#include "support/fake_clock.h"
#include "support/run_task.h"
#include "test_browser.h"

#include <QNetworkProxy>
#include <QTcpServer>

#include <gtest/gtest.h>

namespace quenlo::auth {
namespace {

using test::BrowserConnection;
using test::BrowserRequest;
using test::TestBrowser;

constexpr std::size_t kLimit = 100;
constexpr std::int64_t kGap = 5 * kMicrosPerSecond;

struct Record {
    int calls = 0;
    HttpRequest request;
    std::optional<HttpBody> body;
};

// Reads the body with a limit of 100 bytes and answers with what happened to it.
QCoro::Task<void> recordingHandler(std::shared_ptr<Record> record, HttpExchange& exchange)
{
    ++record->calls;
    record->request = exchange.request();
    auto reading = exchange.readBody(kLimit, kGap);
    HttpBody body = co_await std::move(reading);
    record->body = body;
    const char* outcome = body.status == HttpBody::Status::complete   ? "complete"
                          : body.status == HttpBody::Status::tooLarge ? "too_large"
                                                                      : "failed";
    auto answering = exchange.respond(200, {{"Content-Type", "text/plain"}}, std::string(outcome) + ":" + body.bytes);
    co_await std::move(answering);
}

class LoopbackHttpServerTest : public ::testing::Test {
protected:
    LoopbackHttpServerTest()
        : record(std::make_shared<Record>()),
          server(clock, [r = record](HttpExchange& exchange) { return recordingHandler(r, exchange); })
    {
        server.listen(0);
    }

    BrowserRequest post(std::string body)
    {
        BrowserRequest request;
        request.method = "POST";
        request.target = "/x";
        request.header("Host", "localhost");
        request.body = std::move(body);
        return request;
    }

    test::FakeClock clock;
    std::shared_ptr<Record> record;
    LoopbackHttpServer server;
};

TEST_F(LoopbackHttpServerTest, ServesBothLoopbackAddressesOnOnePortAndClosesEveryConnection)
{
    for (const auto& address : {QHostAddress(QHostAddress::LocalHost), QHostAddress(QHostAddress::LocalHostIPv6)}) {
        TestBrowser browser(server.port(), address);
        auto answer = browser.send(post("{\"a\":1}"));
        EXPECT_EQ(answer.status, 200) << address.toString().toStdString();
        EXPECT_EQ(answer.body, "complete:{\"a\":1}");
        EXPECT_EQ(answer.header("connection"), "close");
        EXPECT_EQ(answer.header("content-length"), std::to_string(answer.body.size()));
        EXPECT_TRUE(record->request.peer.isLoopback());
    }
    EXPECT_EQ(record->calls, 2);
    EXPECT_TRUE(test::pumpUntil([&] { return server.openConnections() == 0; }));
}

TEST_F(LoopbackHttpServerTest, ReadsBodiesByLengthAndChunksUpToTheLimit)
{
    struct Case {
        const char* name;
        std::string raw;
        std::string expected;
    } cases[] = {
        {"length at the limit", post(std::string(kLimit, 'a')).serialize(), "complete:" + std::string(kLimit, 'a')},
        {"declared length above the limit", post(std::string(kLimit + 1, 'a')).serialize(), "too_large:"},
        {"chunked", "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3;ext=1\r\nabc\r\n2\r\nde\r\n0\r\nT: v\r\n\r\n",
         "complete:abcde"},
        {"chunks at the limit",
         [&] { BrowserRequest r = post(std::string(kLimit, 'b')); r.chunked = true; return r.serialize(); }(),
         "complete:" + std::string(kLimit, 'b')},
        {"chunks above the limit",
         [&] { BrowserRequest r = post(std::string(kLimit + 1, 'b')); r.chunked = true; return r.serialize(); }(),
         "too_large:"},
        {"both framings", "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         "failed:"},
        {"other coding", "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", "failed:"},
        {"bad length", "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 3x\r\n\r\nabc", "failed:"},
        {"two lengths", "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc", "failed:"},
        {"bad chunk size", "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", "failed:"},
        {"chunk without its line end", "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcX\r\n0\r\n\r\n",
         "failed:"},
        {"no body", "GET /x HTTP/1.1\r\nHost: h\r\n\r\n", "complete:"},
    };
    for (const auto& c : cases) {
        BrowserConnection connection(QHostAddress(QHostAddress::LocalHost), server.port());
        connection.send(c.raw);
        auto answer = connection.answer();
        EXPECT_EQ(answer.status, 200) << c.name;
        EXPECT_EQ(answer.body, c.expected) << c.name;
    }
}

TEST_F(LoopbackHttpServerTest, BodyPiecesMustArriveWithinTheGap)
{
    {
        BrowserConnection connection(QHostAddress(QHostAddress::LocalHost), server.port());
        connection.send("POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n12345");
        ASSERT_TRUE(test::pumpUntil([&] { return record->calls == 1; }));
        clock.advance(kGap - 1);
        connection.send("67890");
        auto answer = connection.answer();
        EXPECT_EQ(answer.body, "complete:1234567890");
    }
    {
        BrowserConnection connection(QHostAddress(QHostAddress::LocalHost), server.port());
        connection.send("POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n");
        ASSERT_TRUE(test::pumpUntil([&] { return record->calls == 2; }));
        clock.advance(kGap);
        auto answer = connection.answer();
        EXPECT_EQ(answer.body, "failed:");
    }
}

TEST_F(LoopbackHttpServerTest, MalformedOrOversizedHeadsReachTheHandlerAsNotWellFormed)
{
    const std::string cases[] = {
        "GET /x\r\nHost: h\r\n\r\n",
        "GET /x HTTP/2.0\r\nHost: h\r\n\r\n",
        "GET  /x HTTP/1.1\r\nHost: h\r\n\r\n",
        "GET /x HTTP/1.1\r\nHost : h\r\n\r\n",
        "GET /x HTTP/1.1\r\nHost: h\r\n folded\r\n\r\n",
        "GET /x HTTP/1.1\r\nHost: h\x01\r\n\r\n",
        "GET /x HTTP/1.1\r\nX: " + std::string(LoopbackHttpServer::kMaxHeadBytes, 'a') + "\r\n\r\n",
    };
    int calls = 0;
    for (const auto& raw : cases) {
        BrowserConnection connection(QHostAddress(QHostAddress::LocalHost), server.port());
        connection.send(raw);
        auto answer = connection.answer();
        ++calls;
        EXPECT_EQ(record->calls, calls);
        EXPECT_FALSE(record->request.wellFormed) << raw.substr(0, 40);
        EXPECT_EQ(answer.body, "failed:");
    }
}

TEST_F(LoopbackHttpServerTest, AQuietConnectionIsClosedWithoutAnAnswer)
{
    BrowserConnection connection(QHostAddress(QHostAddress::LocalHost), server.port());
    connection.send("GET /x HTTP/1.1\r\nHo");
    ASSERT_TRUE(test::pumpUntil([&] { return clock.pendingTimers() > 0; }));
    clock.advance(LoopbackHttpServer::kIdleMicros);
    auto answer = connection.answer();
    EXPECT_EQ(answer.status, 0);
    EXPECT_EQ(record->calls, 0);
}

TEST_F(LoopbackHttpServerTest, ConnectionsBeyondTheCapAreDropped)
{
    std::vector<std::unique_ptr<BrowserConnection>> idle;
    for (std::size_t i = 0; i < LoopbackHttpServer::kMaxOpenConnections; ++i)
        idle.push_back(std::make_unique<BrowserConnection>(QHostAddress(QHostAddress::LocalHost), server.port()));
    ASSERT_TRUE(test::pumpUntil([&] { return server.openConnections() == LoopbackHttpServer::kMaxOpenConnections; }));
    BrowserConnection extra(QHostAddress(QHostAddress::LocalHost), server.port());
    EXPECT_TRUE(test::pumpUntil([&] { return extra.serverClosed(); }));
    idle.clear();
    EXPECT_TRUE(test::pumpUntil([&] { return server.openConnections() == 0; }));
}

TEST_F(LoopbackHttpServerTest, CloseWaitsForTheGraceThenDropsOpenConnections)
{
    BrowserConnection open(QHostAddress(QHostAddress::LocalHost), server.port());
    ASSERT_TRUE(test::pumpUntil([&] { return server.openConnections() == 1; }));
    auto closed = server.close(kMicrosPerSecond);
    EXPECT_TRUE(server.close(kMicrosPerSecond).sameAs(closed));
    EXPECT_FALSE(closed.isDone());
    EXPECT_FALSE(server.listening());
    clock.advance(kMicrosPerSecond);
    EXPECT_TRUE(closed.isDone());
    EXPECT_TRUE(test::pumpUntil([&] { return open.serverClosed(); }));
    QTcpSocket late;
    late.setProxy(QNetworkProxy::NoProxy);
    late.connectToHost(QHostAddress(QHostAddress::LocalHost), server.port());
    EXPECT_FALSE(late.waitForConnected(2000));
}

TEST(LoopbackHttpServerBind, RefusesWhenEitherLoopbackAddressIsTaken)
{
    test::FakeClock clock;
    auto handler = [](HttpExchange&) -> QCoro::Task<void> { co_return; };
    for (const auto& takenAddress : {QHostAddress(QHostAddress::LocalHost), QHostAddress(QHostAddress::LocalHostIPv6)}) {
        // Find a port free on both addresses, then let another listener take one of them.
        LoopbackHttpServer probe(clock, handler);
        probe.listen(0);
        const std::uint16_t port = probe.port();
        probe.close(0);
        QTcpServer squatter;
        squatter.setProxy(QNetworkProxy::NoProxy);
        ASSERT_TRUE(squatter.listen(takenAddress, port));

        LoopbackHttpServer server(clock, handler);
        try {
            server.listen(port);
            ADD_FAILURE() << "listened although " << takenAddress.toString().toStdString() << " was taken";
        } catch (const StateError& e) {
            EXPECT_EQ(e.code(), "port_unavailable");
        }
        EXPECT_FALSE(server.listening());
    }
}

} // namespace
} // namespace quenlo::auth
