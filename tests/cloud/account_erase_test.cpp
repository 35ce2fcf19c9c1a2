// Erasing an account's cloud data and deleting the account: the mark first, every document after
// it whatever its content, retries where the order needs them, and a deletion that can always be
// completed by running it again.
#include "auth/account_cleanup.h"
#include "auth/firebase_auth_api.h"
#include "cloud/cloud_account_eraser.h"
#include "cloud_test_support.h"

#include <gtest/gtest.h>

namespace quenlo::test {
namespace {

using cloud::CloudAddress;
using cloud::CloudKind;
using Kind = FakeDocumentService::RequestKind;

constexpr const char* kPassword = "correct horse battery";

class EraseTest : public CloudFixture {
protected:
    std::unique_ptr<cloud::FirestoreStore> store = makeStore();

    void fill(int devices, int usages)
    {
        docs.put(path("profile/main"), FakeDocumentService::fields(std::string("{\"nick\":\"Ada\"}")));
        docs.put(path("controlProfiles/main"), FakeDocumentService::fields(std::string("[]")));
        for (int i = 0; i < devices; ++i)
            docs.put(path("deviceSettings/" + hex64(i)), FakeDocumentService::fields(std::string("{}")));
        for (int i = 0; i < usages; ++i)
            docs.put(path("usage/" + hex64(i)), FakeDocumentService::fields(std::string("{}"), epoch48('a')));
    }

    // What each commit did, in order: "mark" or the deleted document's path below the account.
    std::vector<std::string> commitLog()
    {
        std::vector<std::string> log;
        const std::string prefix = docs.name(path(""));
        for (const auto& request : docs.requestsOf(Kind::commit)) {
            Json write = parseJsonStrict(request.body.toStdString())["writes"][0];
            if (write.contains("delete"))
                log.push_back(write["delete"].get<std::string>().substr(prefix.size()));
            else
                log.push_back("mark:" + write["update"]["fields"]["epoch"]["stringValue"].get<std::string>().substr(0, 4)
                              + (write["currentDocument"].contains("exists") ? ":new" : ":over"));
        }
        return log;
    }

    bool onlyMarkLeft()
    {
        const auto* state = docs.document(path("sync/state"));
        return docs.countFor(uid) == 1 && state
            && state->fields["epoch"]["stringValue"] == std::string(cloud::kErasureEpoch);
    }
};

TEST_F(EraseTest, MarksThenDeletesInOrder)
{
    fill(2, 2);
    docs.put(path("sync/state"), FakeDocumentService::fields(std::nullopt, epoch48('b')));
    runTask(store->eraseAccountData());
    EXPECT_EQ(commitLog(), (std::vector<std::string>{"mark:0000:over", "profile/main", "controlProfiles/main",
                                                     "deviceSettings/" + hex64(0), "deviceSettings/" + hex64(1),
                                                     "usage/" + hex64(0), "usage/" + hex64(1)}));
    EXPECT_TRUE(onlyMarkLeft());
    // Every delete carried the update time it was listed with.
    for (const auto& request : docs.requestsOf(Kind::commit))
        EXPECT_NE(request.body.indexOf("\"currentDocument\":{\"updateTime\":"), -1);

    // A second erase passes its own mark and finds nothing to delete.
    docs.http().clearRequests();
    runTask(store->eraseAccountData());
    EXPECT_TRUE(docs.requestsOf(Kind::commit).empty());
    EXPECT_TRUE(onlyMarkLeft());
}

TEST_F(EraseTest, MarkRetriesConflictsTwice)
{
    fill(0, 0);
    for (int i = 0; i < 2; ++i)
        docs.failNext(Kind::commit, FakeDocumentService::errorReply(400, "FAILED_PRECONDITION"));
    runTask(store->eraseAccountData());
    EXPECT_TRUE(onlyMarkLeft());
    EXPECT_EQ(docs.requestsOf(Kind::commit).size(), 5u); // three marks, two deletes

    auto other = makeStore();
    docs.erase(path("sync/state"));
    fill(0, 0);
    docs.http().clearRequests();
    for (int i = 0; i < 3; ++i)
        docs.failNext(Kind::commit, FakeDocumentService::errorReply(409, "ALREADY_EXISTS"));
    EXPECT_EQ(cloudCode(other->eraseAccountData()), "conflict");
    EXPECT_EQ(docs.requestsOf(Kind::commit).size(), 3u);
    EXPECT_NE(docs.document(path("profile/main")), nullptr) << "nothing deleted without the mark";

    // Another device rewriting the state between the read and the mark: the next try reads again.
    docs.http().clearRequests();
    docs.beforeNextCommit([&] { docs.put(path("sync/state"), FakeDocumentService::fields(std::nullopt, epoch48('c'))); });
    runTask(other->eraseAccountData());
    EXPECT_TRUE(onlyMarkLeft());
    EXPECT_EQ(commitLog().front(), "mark:0000:new");
    EXPECT_EQ(commitLog()[1], "mark:0000:over");
}

TEST_F(EraseTest, ErasesWhatNoReaderWouldAccept)
{
    fill(0, 300);
    // A device document no reader accepts: a bad id and a third field.
    Json junk = FakeDocumentService::fields(std::string("{}"));
    junk["extra"] = Json{{"booleanValue", true}};
    docs.put(path("deviceSettings/not-a-device-id"), junk);
    docs.put(path("profile/other"), Json::object());
    // A payload over every cap the readers keep.
    docs.put(path("controlProfiles/main"), FakeDocumentService::fields(std::string(200'000, 'x')));
    EXPECT_EQ(cloudCode(store->listDevices(CloudKind::usage)), "invalidData") << "readers keep their bounds";
    EXPECT_EQ(cloudCode(store->read(CloudAddress(CloudKind::controlProfiles))), "invalidData");
    runTask(store->eraseAccountData());
    EXPECT_TRUE(onlyMarkLeft());
}

TEST_F(EraseTest, HalfDoneEraseIsFinishedByASecondRun)
{
    fill(3, 3);
    int commits = 0;
    docs.setOverride(Kind::commit, [&](const RecordedRequest&) -> std::optional<FakeHttpReply> {
        if (++commits == 5)
            return FakeDocumentService::errorReply(503, "UNAVAILABLE");
        return std::nullopt;
    });
    EXPECT_EQ(cloudCode(store->eraseAccountData()), "network");
    EXPECT_EQ(docs.countFor(uid), 6u); // the mark stays; profile, control profiles and one device gone
    docs.clearOverrides();
    docs.http().clearRequests();
    runTask(store->eraseAccountData());
    EXPECT_TRUE(onlyMarkLeft());
    EXPECT_EQ(commitLog().front(), "deviceSettings/" + hex64(1)) << "the mark is not written twice";

    // A listing that shows the same documents after they were deleted is not progress.
    Json stuck = Json{{"documents", Json::array({Json{{"name", docs.name(path("profile/ghost"))},
                                                      {"fields", Json::object()},
                                                      {"updateTime", "2026-01-01T00:00:00Z"}}})}};
    docs.setOverride(Kind::list, [&](const RecordedRequest&) -> std::optional<FakeHttpReply> {
        return FakeHttpReply::json(200, dumpJson(stuck));
    });
    EXPECT_EQ(cloudCode(store->eraseAccountData()), "invalidData");
}

// The account page's deletion: cloud erase, then the account itself.
class DeletionTest : public EraseTest {
protected:
    auth::FirebaseAuthApi api{accounts.settings(), clock};
    auth::AccountCleanup cleanup = auth::cloudAccountCleanup(cloud::firestoreEraserFactory(docs.settings(), clock));

    Background<void> startDeletion()
    {
        return startTask(api.deleteAccount(session(), kPassword, cleanup));
    }
    std::size_t deleteCalls() const { return accounts.callsOf("delete").size(); }
};

TEST_F(DeletionTest, CloudFailureKeepsTheAccount)
{
    fill(1, 1);
    docs.failNext(Kind::get, FakeDocumentService::errorReply(503, "UNAVAILABLE"));
    EXPECT_EQ(failureCode(api.deleteAccount(session(), kPassword, cleanup)), "cloud_cleanup_failed");
    EXPECT_NE(accounts.account(uid), nullptr);
    EXPECT_EQ(deleteCalls(), 0u);
    EXPECT_EQ(docs.countFor(uid), 4u);

    runTask(api.deleteAccount(session(), kPassword, cleanup));
    EXPECT_EQ(accounts.account(uid), nullptr);
    EXPECT_TRUE(onlyMarkLeft());
}

TEST_F(DeletionTest, FinalDeleteIsRetriedAfterANetworkFault)
{
    fill(1, 0);
    accounts.failNext("delete", FakeHttpReply::json(503, "{}"));
    auto deletion = startDeletion();
    ASSERT_TRUE(pumpUntil([&] { return deleteCalls() == 1; }));
    pumpFor(std::chrono::milliseconds(30));
    clock.advance(999'000);
    pumpFor(std::chrono::milliseconds(30));
    EXPECT_EQ(deleteCalls(), 1u) << "the retry waits a second";
    clock.advance(1000);
    EXPECT_EQ(deletion.code(), "none");
    EXPECT_EQ(deleteCalls(), 2u);
    EXPECT_EQ(accounts.account(uid), nullptr);
}

TEST_F(DeletionTest, ARetryFindingTheAccountGoneCountsAsDeleted)
{
    // The first delete got through but its answer was lost.
    accounts.setOverride("delete", [&](const RecordedRequest&) -> std::optional<FakeHttpReply> {
        if (accounts.callsOf("delete").size() != 1)
            return std::nullopt;
        accounts.removeAccount(uid);
        return FakeHttpReply::json(502, "{}");
    });
    auto deletion = startDeletion();
    ASSERT_TRUE(pumpUntil([&] { return deleteCalls() >= 1; }));
    pumpFor(std::chrono::milliseconds(50));
    clock.advance(kMicrosPerSecond);
    EXPECT_EQ(deletion.code(), "none");
    EXPECT_EQ(accounts.account(uid), nullptr);
}

TEST_F(DeletionTest, FinalDeleteFailingThriceKeepsTheAccountUntilDeletedAgain)
{
    fill(1, 1);
    for (int i = 0; i < 3; ++i)
        accounts.failNext("delete", FakeHttpReply::json(503, "{}"));
    auto deletion = startDeletion();
    ASSERT_TRUE(pumpUntil([&] { return deleteCalls() == 1; }));
    pumpFor(std::chrono::milliseconds(30));
    clock.advance(kMicrosPerSecond);
    ASSERT_TRUE(pumpUntil([&] { return deleteCalls() == 2; }));
    pumpFor(std::chrono::milliseconds(30));
    clock.advance(2 * kMicrosPerSecond);
    EXPECT_EQ(deletion.code(), "network_error");
    EXPECT_EQ(deleteCalls(), 3u);
    EXPECT_NE(accounts.account(uid), nullptr);
    EXPECT_TRUE(onlyMarkLeft());

    // Deleting again passes the erase's own mark and completes.
    docs.http().clearRequests();
    runTask(api.deleteAccount(session(), kPassword, cleanup));
    EXPECT_EQ(accounts.account(uid), nullptr);
    EXPECT_TRUE(docs.requestsOf(Kind::commit).empty());
}

TEST_F(DeletionTest, OtherDeleteFailuresAreNotRetried)
{
    accounts.failNext("delete", FakeAccountService::errorReply("TOKEN_EXPIRED"));
    EXPECT_EQ(failureCode(api.deleteAccount(session(), kPassword, cleanup)), "TOKEN_EXPIRED");
    EXPECT_EQ(deleteCalls(), 1u);
}

} // namespace
} // namespace quenlo::test
