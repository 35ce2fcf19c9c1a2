#pragma once
// A stand-in for the hosted document database, served over real HTTP on 127.0.0.1 by
// LocalHttpServer under the document service's base address, shaped after its published REST
// interface: document GET, collection listings in name order with page tokens (which hold "+",
// "/" and "="), and "documents:commit" with one write and its precondition. Bearer tokens are
// checked with the local account service: a request may only touch its own account's documents.
// Faults can be set per request kind: any reply or network fault, a commit applied and then
// answered badly, hand-made answers, and another device writing just before a commit.
//
// The tests use it as their fake document database (memory only, update times from a counter).
// The local development service is the same class with developmentOptions(): documents kept in an
// owner-only file, update times from the wall clock, no request recording.
#include "cloud/firestore_store.h"
#include "core/json.h"
#include "local_account_service.h"
#include "local_http_server.h"

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quenlo::devsvc {

class LocalDocumentService {
public:
    enum class RequestKind { get, list, commit };

    struct Document {
        Json fields;
        std::string createTime;
        std::string updateTime;
    };

    struct Options {
        // Empty: memory only. Otherwise the documents are read from this file at start and
        // written back after every change.
        QString dataFile;
        bool recordRequests = true;
        // Update times from the wall clock (UTC, microseconds, always increasing) instead of a
        // counter starting at a fixed date.
        bool wallClockTimes = false;
    };
    static Options developmentOptions(QString dataFile);

    // Throws DataFileError when the data file exists but cannot be read.
    explicit LocalDocumentService(LocalAccountService& accounts, std::string projectId = "quenlo-test");
    LocalDocumentService(LocalAccountService& accounts, std::string projectId, Options options);

    cloud::CloudSettings settings() const;
    LocalHttpServer& http() { return server_; }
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
    void failNext(RequestKind kind, HttpReply reply);
    // The next commit is applied, then answered with this reply instead of its result.
    void applyThenReply(HttpReply reply);
    // Runs just before the next commit is applied (another device writing in between).
    void beforeNextCommit(std::function<void()> action);
    // Answers a request of this kind while set (nothing: answer normally).
    void setOverride(RequestKind kind, std::function<std::optional<HttpReply>(const HttpRequest&)> fn);
    void clearOverrides() { overrides_.clear(); }

    // Requests of one kind, as received.
    std::vector<HttpRequest> requestsOf(RequestKind kind) const;
    static RequestKind kindOf(const HttpRequest& request);

    // A service error reply: {"error":{"code":status,"message":...,"status":...}}.
    static HttpReply errorReply(int status, const std::string& statusText, const std::string& message = "error");

private:
    HttpReply handle(const HttpRequest& request);
    HttpReply getDocument(const std::string& name);
    HttpReply listCollection(const std::string& collection, const HttpRequest& request);
    HttpReply applyCommit(const Json& body, const std::string& uid);
    Json documentJson(const std::string& name, const Document& document) const;
    std::string nextTime();
    void load();
    void save();

    LocalAccountService* accounts_;
    Options options_;
    std::string projectId_;
    LocalHttpServer server_;
    std::map<std::string, Document> documents_;
    std::deque<std::pair<RequestKind, HttpReply>> faults_;
    std::optional<HttpReply> applyThenReply_;
    std::function<void()> beforeCommit_;
    std::map<RequestKind, std::function<std::optional<HttpReply>(const HttpRequest&)>> overrides_;
    std::int64_t clock_ = 0;
};

} // namespace quenlo::devsvc
