#pragma once
// A stand-in for the hosted document database, served over real HTTP on 127.0.0.1 by
// FakeHttpServer under the document service's base address, shaped after its published REST
// interface: document GET, collection listings in name order with page tokens (which hold "+",
// "/" and "="), and "documents:commit" with one write and its precondition. Bearer tokens are
// checked with the fake account service: a request may only touch its own account's documents.
// Faults can be set per request kind: any reply or network fault, a commit applied and then
// answered badly, hand-made answers, and another device writing just before a commit.
#include "cloud/firestore_store.h"
#include "core/json.h"
#include "fakes/fake_account_service.h"
#include "fakes/fake_http_server.h"

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quenlo::test {

class FakeDocumentService {
public:
    enum class RequestKind { get, list, commit };

    struct Document {
        Json fields;
        std::string createTime;
        std::string updateTime;
    };

    explicit FakeDocumentService(FakeAccountService& accounts, std::string projectId = "quenlo-test");

    cloud::CloudSettings settings() const;
    FakeHttpServer& http() { return server_; }
    const std::string& projectId() const { return projectId_; }

    // "projects/<id>/databases/(default)/documents/" + path
    std::string name(const std::string& path) const;
    // "accounts/<uid>/" + relative
    static std::string accountPath(const std::string& uid, const std::string& relative) { return "accounts/" + uid + "/" + relative; }

    // Documents by full name.
    const std::map<std::string, Document>& documents() const { return documents_; }
    const Document* document(const std::string& path) const;
    // Writes a document as another device would (a fresh update time); gives its update time.
    std::string put(const std::string& path, Json fields);
    // The typed fields of a record.
    static Json fields(std::optional<std::string> payload, std::optional<std::string> epoch = std::nullopt);
    void erase(const std::string& path);
    // Documents below "accounts/<uid>/".
    std::size_t countFor(const std::string& uid) const;

    // Faults, each for the next request of its kind.
    void failNext(RequestKind kind, FakeHttpReply reply);
    // The next commit is applied, then answered with this reply instead of its result.
    void applyThenReply(FakeHttpReply reply);
    // Runs just before the next commit is applied (another device writing in between).
    void beforeNextCommit(std::function<void()> action);
    // Answers a request of this kind while set (nothing: answer normally).
    void setOverride(RequestKind kind, std::function<std::optional<FakeHttpReply>(const RecordedRequest&)> fn);
    void clearOverrides() { overrides_.clear(); }

    // Requests of one kind, as received.
    std::vector<RecordedRequest> requestsOf(RequestKind kind) const;
    static RequestKind kindOf(const RecordedRequest& request);

    // A service error reply: {"error":{"code":status,"message":...,"status":...}}.
    static FakeHttpReply errorReply(int status, const std::string& statusText, const std::string& message = "error");

private:
    FakeHttpReply handle(const RecordedRequest& request);
    FakeHttpReply getDocument(const std::string& name);
    FakeHttpReply listCollection(const std::string& collection, const RecordedRequest& request);
    FakeHttpReply applyCommit(const Json& body, const std::string& uid);
    Json documentJson(const std::string& name, const Document& document) const;
    std::string nextTime();

    FakeAccountService* accounts_;
    std::string projectId_;
    FakeHttpServer server_;
    std::map<std::string, Document> documents_;
    std::deque<std::pair<RequestKind, FakeHttpReply>> faults_;
    std::optional<FakeHttpReply> applyThenReply_;
    std::function<void()> beforeCommit_;
    std::map<RequestKind, std::function<std::optional<FakeHttpReply>(const RecordedRequest&)>> overrides_;
    std::int64_t clock_ = 0;
};

} // namespace quenlo::test
