// The document store against the fake document database over real HTTP on loopback: exact
// requests, the screening of every answer, status mapping, listings and their bounds, closing
// and time limits.
#include "cloud/firestore_store.h"
#include "cloud_test_support.h"

#include <gtest/gtest.h>

namespace quenlo::test {
namespace {

using cloud::CloudAddress;
using cloud::CloudFailure;
using cloud::CloudKind;
using cloud::CloudSnapshot;
using Kind = FakeDocumentService::RequestKind;

class StoreTest : public CloudFixture {
protected:
    std::unique_ptr<cloud::FirestoreStore> store = makeStore();
    const CloudAddress profile{CloudKind::profile};

    std::string docName(const std::string& relative) const { return docs.name(path(relative)); }

    // A document body as the service would send it.
    Json documentBody(const std::string& relative, Json fields, const std::string& updateTime = "2026-01-02T03:04:05.123456Z")
    {
        return Json{{"name", docName(relative)}, {"fields", std::move(fields)}, {"createTime", updateTime}, {"updateTime", updateTime}};
    }
};

TEST_F(StoreTest, WriteReadDeleteSendExactRequests)
{
    auto written = runTask(store->write(profile, std::nullopt, std::string("{\"nick\":\"Ada\"}")));
    auto commits = docs.requestsOf(Kind::commit);
    ASSERT_EQ(commits.size(), 1u);
    const std::string name = docName("profile/main");
    EXPECT_EQ(commits[0].body.toStdString(),
              "{\"writes\":[{\"update\":{\"name\":\"" + name
                  + "\",\"fields\":{\"v\":{\"integerValue\":\"1\"},\"payload\":{\"stringValue\":\"{\\\"nick\\\":\\\"Ada\\\"}\"}}},"
                    "\"currentDocument\":{\"exists\":false}}]}");
    EXPECT_EQ(commits[0].method, "POST");
    EXPECT_EQ(commits[0].path, "/v1/projects/quenlo-test/databases/(default)/documents:commit");
    EXPECT_EQ(commits[0].header("authorization").toStdString(), "Bearer " + token);
    EXPECT_EQ(commits[0].header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(written.name, name);
    EXPECT_EQ(written.updateTime, docs.document(path("profile/main"))->updateTime);

    auto read = runTask(store->read(profile));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, written);
    auto gets = docs.requestsOf(Kind::get);
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0].path, "/v1/" + name);
    EXPECT_TRUE(gets[0].body.isEmpty());
    EXPECT_FALSE(gets[0].hasHeader("content-type"));

    // With a base, the precondition is the base's update time, and a stale base conflicts.
    auto second = runTask(store->write(profile, written, std::string("{}")));
    EXPECT_NE(second.updateTime, written.updateTime);
    EXPECT_NE(docs.requestsOf(Kind::commit)[1].body.toStdString().find(
                  "\"currentDocument\":{\"updateTime\":\"" + written.updateTime + "\"}"),
              std::string::npos);
    EXPECT_EQ(cloudCode(store->write(profile, written, std::string("{}"))), "conflict");
    EXPECT_EQ(cloudCode(store->write(profile, std::nullopt, std::string("{}"))), "conflict") << "ALREADY_EXISTS";
    EXPECT_EQ(cloudCode(store->remove(written)), "conflict") << "stale delete";

    docs.http().clearRequests();
    runTask(store->remove(second));
    EXPECT_EQ(docs.requestsOf(Kind::commit)[0].body.toStdString(),
              "{\"writes\":[{\"delete\":\"" + name + "\",\"currentDocument\":{\"updateTime\":\"" + second.updateTime + "\"}}]}");
    EXPECT_EQ(docs.document(path("profile/main")), nullptr);
    EXPECT_FALSE(runTask(store->read(profile)).has_value());
    runTask(store->remove(second)); // already gone (404) counts as removed
    // Writing over a document that vanished since it was read conflicts (404).
    EXPECT_EQ(cloudCode(store->write(profile, second, std::string("{}"))), "conflict");

    // Usage and state carry an epoch after the payload.
    const CloudAddress usage(CloudKind::usage, hex64(1));
    auto stamped = runTask(store->write(usage, std::nullopt, std::string("{}"), epoch48('a')));
    EXPECT_EQ(stamped.epoch, epoch48('a'));
    EXPECT_NE(docs.requestsOf(Kind::commit).back().body.toStdString().find(
                  "\"payload\":{\"stringValue\":\"{}\"},\"epoch\":{\"stringValue\":\"" + epoch48('a') + "\"}"),
              std::string::npos);
}

TEST_F(StoreTest, RefusesBadArgumentsBeforeSending)
{
    EXPECT_THROW((void)CloudAddress(CloudKind::usage), CloudFailure);
    EXPECT_THROW(CloudAddress(CloudKind::profile, hex64(1)), CloudFailure);
    EXPECT_THROW(CloudAddress(CloudKind::deviceSettings, std::string(64, 'A')), CloudFailure);
    EXPECT_EQ(CloudAddress(CloudKind::deviceSettings, hex64(7)).path(), "deviceSettings/" + hex64(7));
    EXPECT_EQ(CloudAddress(CloudKind::state).path(), "sync/state");
    EXPECT_THROW(cloud::FirestoreStore({docs.settings().documentServiceUrl, "Bad"}, provider(), uid, clock), CloudFailure);
    EXPECT_THROW(cloud::FirestoreStore(docs.settings(), provider(), "a/b", clock), CloudFailure);
    EXPECT_EQ(CloudFailure(cloud::CloudFailureCode::invalidData).toString(), "Cloud synchronization failed (invalidData)");

    EXPECT_EQ(cloudCode(store->write(profile, std::nullopt, std::string(110'000, 'x'))), "none");
    docs.http().clearRequests();
    EXPECT_EQ(cloudCode(store->write(profile, std::nullopt, std::string(110'001, 'x'))), "invalidData");
    EXPECT_EQ(cloudCode(store->write(profile, std::nullopt, std::nullopt)), "invalidData");
    EXPECT_EQ(cloudCode(store->write(profile, std::nullopt, std::string("{}"), epoch48('a'))), "invalidData");
    EXPECT_EQ(cloudCode(store->write(CloudAddress(CloudKind::state), std::nullopt, std::nullopt, epoch48('A'))), "invalidData");
    EXPECT_EQ(cloudCode(store->write(CloudAddress(CloudKind::state), std::nullopt, std::string("{}"), epoch48('a'))), "invalidData");
    CloudSnapshot foreign{CloudAddress(CloudKind::controlProfiles), docName("profile/main"), "2026-01-01T00:00:00Z", "{}", std::nullopt};
    EXPECT_EQ(cloudCode(store->write(CloudAddress(CloudKind::controlProfiles), foreign, std::string("{}"))), "invalidData");
    EXPECT_EQ(cloudCode(store->remove(foreign)), "invalidData");
    EXPECT_EQ(cloudCode(store->listDevices(CloudKind::profile)), "invalidData");
    EXPECT_TRUE(docs.http().requests().empty());
}

TEST_F(StoreTest, UpdateTimeRule)
{
    struct Case {
        const char* text;
        bool ok;
    };
    for (const Case& c : {Case{"2024-02-29T23:59:59Z", true}, Case{"2026-01-02T03:04:05.123456789Z", true},
                          Case{"2026-01-02T03:04:05.1Z", true}, Case{"2026-01-02T03:04:05.1234567890Z", false},
                          Case{"2026-02-30T00:00:00Z", false}, Case{"2025-02-29T00:00:00Z", false},
                          Case{"2026-01-02T24:00:00Z", false}, Case{"2026-01-02T03:04:60Z", false},
                          Case{"2026-01-02 03:04:05Z", false}, Case{"2026-01-02T03:04:05", false},
                          Case{"2026-01-02T03:04:05.Z", false}, Case{"2026-13-02T03:04:05Z", false}})
        EXPECT_EQ(cloud::isCloudUpdateTime(c.text), c.ok) << c.text;
}

TEST_F(StoreTest, MalformedAnswersAreInvalidData)
{
    const Json good = FakeDocumentService::fields(std::string("{}"));
    auto reply = [](const Json& body) { return FakeHttpReply::json(200, dumpJson(body)); };
    Json thirdField = good;
    thirdField["extra"] = Json{{"stringValue", "x"}};
    Json versionTwo = good;
    versionTwo["v"] = Json{{"integerValue", "2"}};
    Json twoMembers = good;
    twoMembers["payload"] = Json{{"stringValue", "x"}, {"nullValue", nullptr}};
    Json foreignName = documentBody("profile/main", good);
    foreignName["name"] = docs.name("accounts/someone-else/profile/main");
    Json noTime = documentBody("profile/main", good);
    noTime.erase("updateTime");
    Json longPayload = FakeDocumentService::fields(std::string(110'001, 'x'));

    struct Case {
        const char* label;
        FakeHttpReply reply;
    };
    std::vector<Case> cases = {
        {"foreign name", reply(foreignName)},
        {"third field", reply(documentBody("profile/main", thirdField))},
        {"v is 2", reply(documentBody("profile/main", versionTwo))},
        {"typed value with two members", reply(documentBody("profile/main", twoMembers))},
        {"30 February", reply(documentBody("profile/main", good, "2026-02-30T00:00:00Z"))},
        {"ten fraction digits", reply(documentBody("profile/main", good, "2026-01-02T03:04:05.1234567890Z"))},
        {"no update time", reply(noTime)},
        {"payload over its limit", reply(documentBody("profile/main", longPayload))},
        {"not an object", FakeHttpReply::json(200, "[]")},
        {"empty body", FakeHttpReply::json(200, "")},
        {"not JSON", FakeHttpReply::json(200, "{")},
        {"repeated key", FakeHttpReply::json(200, "{\"name\":1,\"name\":2}")},
        {"262,145 bytes", FakeHttpReply::json(200, std::string(262'145, ' '))},
    };
    for (auto& c : cases) {
        docs.failNext(Kind::get, c.reply);
        EXPECT_EQ(cloudCode(store->read(profile)), "invalidData") << c.label;
    }
    // Exactly at the cap still passes the size rule.
    std::string padded = dumpJson(documentBody("profile/main", good));
    padded += std::string(262'144 - padded.size(), ' ');
    docs.failNext(Kind::get, FakeHttpReply::json(200, padded));
    EXPECT_EQ(cloudCode(store->read(profile)), "none");

    // A write done but answered badly reports invalidData although the document was written.
    docs.applyThenReply(FakeHttpReply::json(200, "{\"writeResults\":[]}"));
    EXPECT_EQ(cloudCode(store->write(profile, std::nullopt, std::string("{}"))), "invalidData");
    EXPECT_NE(docs.document(path("profile/main")), nullptr);
}

TEST_F(StoreTest, StatusMapping)
{
    struct Case {
        int status;
        const char* errorStatus;
        const char* code;
    };
    for (const Case& c : {Case{400, "INVALID_ARGUMENT", "invalidData"}, Case{401, "UNAUTHENTICATED", "authentication"},
                          Case{403, "PERMISSION_DENIED", "denied"}, Case{409, "", "conflict"}, Case{412, "", "conflict"},
                          Case{429, "RESOURCE_EXHAUSTED", "quota"}, Case{500, "INTERNAL", "network"},
                          Case{503, "UNAVAILABLE", "network"}, Case{302, "", "network"},
                          Case{400, "FAILED_PRECONDITION", "conflict"}, Case{500, "ABORTED", "conflict"},
                          Case{403, "ALREADY_EXISTS", "conflict"}}) {
        docs.failNext(Kind::get, FakeDocumentService::errorReply(c.status, c.errorStatus));
        EXPECT_EQ(cloudCode(store->read(profile)), c.code) << c.status << " " << c.errorStatus;
    }
    // The service's own checks: a token of another account cannot reach these documents.
    const std::string other = accounts.addAccount("bob@example.com", "correct horse battery");
    const std::string otherToken = accounts.issueIdToken(other);
    cloud::FirestoreStore foreign(docs.settings(), [&]() -> QCoro::Task<auth::AccountSession> {
        co_return auth::AccountSession(uid, "ada@example.com", otherToken, true, std::nullopt, {});
    }, uid, clock);
    EXPECT_EQ(cloudCode(foreign.read(profile)), "denied");
    // A connection closed without an answer (the HTTP client retries a closed connection once).
    for (int i = 0; i < 3; ++i)
        docs.failNext(Kind::get, FakeHttpReply::withFault(FakeHttpReply::Fault::close));
    EXPECT_EQ(cloudCode(store->read(profile)), "network");
}

TEST_F(StoreTest, AccountProviderFailures)
{
    auto storeWith = [&](std::function<QCoro::Task<auth::AccountSession>()> fn) {
        return std::make_unique<cloud::FirestoreStore>(docs.settings(), std::move(fn), uid, clock);
    };
    auto networkDown = storeWith([]() -> QCoro::Task<auth::AccountSession> {
        throw auth::AuthFailure("network_error");
        co_return auth::AccountSession("x", "", "", true, std::nullopt, {});
    });
    EXPECT_EQ(cloudCode(networkDown->read(profile)), "network");
    auto revoked = storeWith([]() -> QCoro::Task<auth::AccountSession> {
        throw auth::AuthFailure("saved_session_invalid");
        co_return auth::AccountSession("x", "", "", true, std::nullopt, {});
    });
    EXPECT_EQ(cloudCode(revoked->read(profile)), "authentication");
    struct Case {
        const char* label;
        std::string uid;
        std::string token;
        bool verified;
    };
    for (const Case& c : {Case{"unverified", uid, token, false}, Case{"other uid", "someone", token, true},
                          Case{"empty token", uid, "", true}, Case{"space in token", uid, "a b", true},
                          Case{"DEL in token", uid, "a\x7f", true}, Case{"token too long", uid, std::string(4097, 'a'), true}}) {
        auto account = auth::AccountSession(c.uid, "ada@example.com", c.token, c.verified, std::nullopt, {});
        auto bad = storeWith([account]() -> QCoro::Task<auth::AccountSession> {
            auth::AccountSession copy = account;
            co_return copy;
        });
        EXPECT_EQ(cloudCode(bad->read(profile)), "authentication") << c.label;
    }
    EXPECT_TRUE(docs.http().requests().empty());
}

TEST_F(StoreTest, ListingsPageThroughAndKeepTheirBounds)
{
    for (int i = 0; i < 128; ++i)
        docs.put(path("usage/" + hex64(i)), FakeDocumentService::fields(std::string("{}"), epoch48('a')));
    docs.put(path("usage/" + hex64(999) + "/sub/doc"), FakeDocumentService::fields(std::string("{}")));
    auto listed = runTask(store->listDevices(CloudKind::usage));
    ASSERT_EQ(listed.size(), 128u);
    EXPECT_EQ(listed.front().address.device(), hex64(0));
    EXPECT_EQ(listed.back().address.device(), hex64(127));
    auto pages = docs.requestsOf(Kind::list);
    ASSERT_EQ(pages.size(), 8u);
    EXPECT_EQ(pages[0].path, "/v1/" + docName("usage"));
    EXPECT_EQ(pages[0].target.toStdString(), "/v1/" + docName("usage") + "?pageSize=16");
    // Tokens hold "+", "/" and "=", and go out percent-encoded.
    EXPECT_NE(pages[1].target.indexOf("&pageToken=%2B%2F"), -1) << pages[1].target.toStdString();
    EXPECT_EQ(pages[1].target.indexOf('+'), -1);
    EXPECT_TRUE(runTask(store->listDevices(CloudKind::deviceSettings)).empty());

    docs.put(path("usage/" + hex64(128)), FakeDocumentService::fields(std::string("{}"), epoch48('a')));
    EXPECT_EQ(cloudCode(store->listDevices(CloudKind::usage)), "invalidData") << "129 documents";
}

TEST_F(StoreTest, HandMadeListingsAreScreened)
{
    auto entry = [&](int device) {
        return documentBody("deviceSettings/" + hex64(device), FakeDocumentService::fields(std::string("{}")));
    };
    auto page = [&](std::vector<int> devices, std::optional<std::string> token) {
        Json body = Json::object();
        Json documents = Json::array();
        for (int d : devices)
            documents.push_back(entry(d));
        body["documents"] = documents;
        if (token)
            body["nextPageToken"] = *token;
        return FakeHttpReply::json(200, dumpJson(body));
    };
    std::vector<int> seventeen(17);
    for (int i = 0; i < 17; ++i)
        seventeen[static_cast<std::size_t>(i)] = i;
    Json foreignEntry = entry(1);
    foreignEntry["name"] = docs.name("accounts/x/deviceSettings/" + hex64(1));
    Json badDevice = documentBody("deviceSettings/ABC", FakeDocumentService::fields(std::string("{}")));

    struct Case {
        const char* label;
        std::vector<FakeHttpReply> pages;
    };
    std::vector<Case> cases = {
        {"17 documents", {page(seventeen, std::nullopt)}},
        {"name repeated on a later page", {page({1}, "t1"), page({1}, std::nullopt)}},
        {"token repeated", {page({1}, "t1"), page({2}, "t1")}},
        {"token on page 8", {page({1}, "a"), page({2}, "b"), page({3}, "c"), page({4}, "d"), page({5}, "e"),
                             page({6}, "f"), page({7}, "g"), page({8}, "h")}},
        {"extra member", {FakeHttpReply::json(200, "{\"documents\":[],\"kind\":1}")}},
        {"foreign entry", {FakeHttpReply::json(200, dumpJson(Json{{"documents", Json::array({foreignEntry})}}))}},
        {"bad device id", {FakeHttpReply::json(200, dumpJson(Json{{"documents", Json::array({badDevice})}}))}},
        {"token with a control character", {page({1}, std::string("a\x1f"))}},
        {"token too long", {page({1}, std::string(4097, 'a'))}},
        {"4 MiB + 1", {FakeHttpReply::json(200, std::string(4'194'305, ' '))}},
    };
    for (auto& c : cases) {
        for (auto& p : c.pages)
            docs.failNext(Kind::list, p);
        EXPECT_EQ(cloudCode(store->listDevices(CloudKind::deviceSettings)), "invalidData") << c.label;
    }
    // An empty token counts as none.
    docs.failNext(Kind::list, page({3}, std::string()));
    EXPECT_EQ(runTask(store->listDevices(CloudKind::deviceSettings)).size(), 1u);
}

TEST_F(StoreTest, CloseAndTimeLimits)
{
    // A request whose connection the close cuts fails with network; later ones with closed.
    docs.failNext(Kind::get, FakeHttpReply::withFault(FakeHttpReply::Fault::stall));
    auto pending = startTask(store->read(profile));
    ASSERT_TRUE(pumpUntil([&] { return docs.http().requests().size() == 1; }));
    store->close();
    store->close();
    EXPECT_EQ(pending.code(), "other:network");
    EXPECT_EQ(cloudCode(store->read(profile)), "closed");

    // A provider still answering when the store closes gives closed.
    bool asked = false;
    cloud::FirestoreStore waiting(docs.settings(), [&]() -> QCoro::Task<auth::AccountSession> {
        asked = true;
        co_await clock.sleep(60 * kMicrosPerSecond);
        co_return session();
    }, uid, clock);
    auto held = startTask(waiting.read(profile));
    ASSERT_TRUE(asked);
    waiting.close();
    EXPECT_EQ(held.code(), "other:closed");

    // The provider has 6 s, the request 10 s.
    cloud::FirestoreStore slow(docs.settings(), [&]() -> QCoro::Task<auth::AccountSession> {
        co_await clock.sleep(60 * kMicrosPerSecond);
        co_return session();
    }, uid, clock);
    auto late = startTask(slow.read(profile));
    clock.advance(5'999'000);
    pumpFor(std::chrono::milliseconds(20));
    EXPECT_FALSE(late.done()) << late.code();
    clock.advance(1000);
    EXPECT_EQ(late.code(), "other:network");

    auto fresh = makeStore();
    docs.failNext(Kind::get, FakeHttpReply::withFault(FakeHttpReply::Fault::stall));
    auto stalled = startTask(fresh->read(profile));
    ASSERT_TRUE(pumpUntil([&] { return docs.http().requests().size() == 2; }));
    clock.advance(7'900'000);
    pumpFor(std::chrono::milliseconds(20));
    EXPECT_FALSE(stalled.done());
    clock.advance(2'100'000);
    EXPECT_EQ(stalled.code(), "other:network");
    // Let the providers' own sleeps end.
    clock.advance(60 * kMicrosPerSecond);
    pumpFor(std::chrono::milliseconds(20));
}

} // namespace
} // namespace quenlo::test
