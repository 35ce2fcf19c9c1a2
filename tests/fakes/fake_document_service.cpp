#include "fakes/fake_document_service.h"

#include "core/crypto.h"

#include <cstdio>

namespace quenlo::test {

namespace {

FakeHttpReply jsonReply(int status, const Json& body)
{
    return FakeHttpReply::json(status, dumpJson(body));
}

std::string encodeToken(const std::string& lastName)
{
    // Opaque to the client, and on purpose full of the characters a query must escape.
    return "+/" + base64Encode(QByteArray::fromStdString(lastName)) + "=";
}

std::optional<std::string> decodeToken(const std::string& token)
{
    if (token.size() < 3 || token.rfind("+/", 0) != 0 || token.back() != '=')
        return std::nullopt;
    auto bytes = base64DecodeCanonical(token.substr(2, token.size() - 3));
    if (!bytes)
        return std::nullopt;
    return bytes->toStdString();
}

std::vector<std::string> split(const std::string& text)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        auto cut = text.find('/', start);
        parts.push_back(text.substr(start, cut == std::string::npos ? std::string::npos : cut - start));
        if (cut == std::string::npos)
            return parts;
        start = cut + 1;
    }
}

} // namespace

FakeDocumentService::FakeDocumentService(FakeAccountService& accounts, std::string projectId)
    : accounts_(&accounts), projectId_(std::move(projectId)),
      server_([this](const RecordedRequest& request) { return handle(request); })
{
}

cloud::CloudSettings FakeDocumentService::settings() const
{
    return cloud::CloudSettings{server_.baseUrl(), projectId_};
}

std::string FakeDocumentService::name(const std::string& path) const
{
    return "projects/" + projectId_ + "/databases/(default)/documents/" + path;
}

const FakeDocumentService::Document* FakeDocumentService::document(const std::string& path) const
{
    auto it = documents_.find(name(path));
    return it == documents_.end() ? nullptr : &it->second;
}

std::string FakeDocumentService::nextTime()
{
    // One millisecond apart, so every write has an update time of its own.
    const std::int64_t millis = ++clock_;
    const std::int64_t seconds = millis / 1000;
    char text[64];
    std::snprintf(text, sizeof text, "2026-12-01T%02lld:%02lld:%02lld.%03lld123Z",
                  static_cast<long long>(10 + seconds / 3600 % 14), static_cast<long long>(seconds / 60 % 60),
                  static_cast<long long>(seconds % 60), static_cast<long long>(millis % 1000));
    return text;
}

std::string FakeDocumentService::put(const std::string& path, Json fields)
{
    auto& document = documents_[name(path)];
    const std::string time = nextTime();
    if (document.createTime.empty())
        document.createTime = time;
    document.fields = std::move(fields);
    document.updateTime = time;
    return time;
}

Json FakeDocumentService::fields(std::optional<std::string> payload, std::optional<std::string> epoch)
{
    Json fields = Json::object();
    fields["v"] = Json{{"integerValue", "1"}};
    if (payload)
        fields["payload"] = Json{{"stringValue", *payload}};
    if (epoch)
        fields["epoch"] = Json{{"stringValue", *epoch}};
    return fields;
}

void FakeDocumentService::erase(const std::string& path)
{
    documents_.erase(name(path));
}

std::size_t FakeDocumentService::countFor(const std::string& uid) const
{
    const std::string prefix = name("accounts/" + uid + "/");
    std::size_t count = 0;
    for (const auto& [key, document] : documents_)
        if (key.rfind(prefix, 0) == 0)
            ++count;
    return count;
}

void FakeDocumentService::failNext(RequestKind kind, FakeHttpReply reply)
{
    faults_.emplace_back(kind, std::move(reply));
}

void FakeDocumentService::applyThenReply(FakeHttpReply reply)
{
    applyThenReply_ = std::move(reply);
}

void FakeDocumentService::beforeNextCommit(std::function<void()> action)
{
    beforeCommit_ = std::move(action);
}

void FakeDocumentService::setOverride(RequestKind kind,
                                      std::function<std::optional<FakeHttpReply>(const RecordedRequest&)> fn)
{
    overrides_[kind] = std::move(fn);
}

FakeDocumentService::RequestKind FakeDocumentService::kindOf(const RecordedRequest& request)
{
    if (request.path.ends_with(":commit"))
        return RequestKind::commit;
    const std::string marker = "/documents/";
    auto at = request.path.find(marker);
    if (at == std::string::npos)
        return RequestKind::get;
    return split(request.path.substr(at + marker.size())).size() % 2 == 1 ? RequestKind::list : RequestKind::get;
}

std::vector<RecordedRequest> FakeDocumentService::requestsOf(RequestKind kind) const
{
    std::vector<RecordedRequest> found;
    for (const auto& request : server_.requests())
        if (kindOf(request) == kind)
            found.push_back(request);
    return found;
}

FakeHttpReply FakeDocumentService::errorReply(int status, const std::string& statusText, const std::string& message)
{
    return jsonReply(status, Json{{"error", Json{{"code", status}, {"message", message}, {"status", statusText}}}});
}

Json FakeDocumentService::documentJson(const std::string& documentName, const Document& document) const
{
    Json body = Json::object();
    body["name"] = documentName;
    body["fields"] = document.fields;
    body["createTime"] = document.createTime;
    body["updateTime"] = document.updateTime;
    return body;
}

FakeHttpReply FakeDocumentService::handle(const RecordedRequest& request)
{
    const RequestKind kind = kindOf(request);
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->first == kind) {
            FakeHttpReply reply = std::move(it->second);
            faults_.erase(it);
            return reply;
        }
    }
    if (auto it = overrides_.find(kind); it != overrides_.end())
        if (auto reply = it->second(request))
            return *reply;

    const QByteArray authorization = request.header("authorization");
    std::optional<std::string> uid;
    if (authorization.startsWith("Bearer "))
        uid = accounts_->uidOfIdToken(authorization.mid(7).toStdString());
    if (!uid)
        return errorReply(401, "UNAUTHENTICATED", "Request had invalid authentication credentials.");

    const std::string root = "/v1/" + name("");
    const std::string own = name("accounts/" + *uid + "/");
    if (kind == RequestKind::commit) {
        if (request.method != "POST" || request.path != "/v1/projects/" + projectId_ + "/databases/(default)/documents:commit")
            return errorReply(404, "NOT_FOUND", "no such path");
        Json body;
        try {
            body = parseJsonStrict(request.body.toStdString());
        } catch (const std::exception&) {
            return errorReply(400, "INVALID_ARGUMENT", "Invalid JSON payload received.");
        }
        if (beforeCommit_) {
            auto action = std::move(beforeCommit_);
            beforeCommit_ = nullptr;
            action();
        }
        FakeHttpReply reply = applyCommit(body, *uid);
        if (applyThenReply_ && reply.status == 200) {
            FakeHttpReply broken = std::move(*applyThenReply_);
            applyThenReply_.reset();
            return broken;
        }
        return reply;
    }
    if (request.method != "GET" || request.path.rfind(root, 0) != 0)
        return errorReply(404, "NOT_FOUND", "no such path");
    const std::string full = request.path.substr(4); // without "/v1/"
    if ((full + "/").rfind(own, 0) != 0)
        return errorReply(403, "PERMISSION_DENIED", "Missing or insufficient permissions.");
    if (kind == RequestKind::list)
        return listCollection(full, request);
    return getDocument(full);
}

FakeHttpReply FakeDocumentService::getDocument(const std::string& documentName)
{
    auto it = documents_.find(documentName);
    if (it == documents_.end())
        return errorReply(404, "NOT_FOUND", "Document not found");
    return jsonReply(200, documentJson(documentName, it->second));
}

FakeHttpReply FakeDocumentService::listCollection(const std::string& collection, const RecordedRequest& request)
{
    int pageSize = 20;
    if (const std::string size = request.queryValue("pageSize"); !size.empty()) {
        try {
            pageSize = std::stoi(size);
        } catch (const std::exception&) {
            return errorReply(400, "INVALID_ARGUMENT", "bad page size");
        }
    }
    if (pageSize < 1 || pageSize > 300)
        pageSize = 300;
    const std::string prefix = collection + "/";
    auto it = documents_.lower_bound(prefix);
    if (const std::string token = request.queryValue("pageToken"); !token.empty()) {
        auto after = decodeToken(token);
        if (!after)
            return errorReply(400, "INVALID_ARGUMENT", "bad page token");
        it = documents_.upper_bound(*after);
    }
    Json documents = Json::array();
    std::string last;
    bool more = false;
    for (; it != documents_.end() && it->first.rfind(prefix, 0) == 0; ++it) {
        if (it->first.find('/', prefix.size()) != std::string::npos)
            continue; // a document of a sub-collection
        if (static_cast<int>(documents.size()) == pageSize) {
            more = true;
            break;
        }
        documents.push_back(documentJson(it->first, it->second));
        last = it->first;
    }
    Json body = Json::object();
    if (!documents.empty())
        body["documents"] = std::move(documents);
    if (more)
        body["nextPageToken"] = encodeToken(last);
    return jsonReply(200, body);
}

FakeHttpReply FakeDocumentService::applyCommit(const Json& body, const std::string& uid)
{
    if (!body.is_object() || !body.contains("writes") || !body["writes"].is_array() || body["writes"].size() != 1
        || !body["writes"][0].is_object())
        return errorReply(400, "INVALID_ARGUMENT", "one write expected");
    const Json& write = body["writes"][0];
    std::string target;
    bool isDelete = false;
    if (write.contains("update") && write["update"].is_object() && write["update"].contains("name")
        && write["update"]["name"].is_string() && write["update"].contains("fields")
        && write["update"]["fields"].is_object()) {
        target = write["update"]["name"].get<std::string>();
    } else if (write.contains("delete") && write["delete"].is_string()) {
        target = write["delete"].get<std::string>();
        isDelete = true;
    } else {
        return errorReply(400, "INVALID_ARGUMENT", "bad write");
    }
    if (target.rfind(name("accounts/" + uid + "/"), 0) != 0)
        return errorReply(403, "PERMISSION_DENIED", "Missing or insufficient permissions.");
    auto existing = documents_.find(target);
    if (auto pre = write.find("currentDocument"); pre != write.end()) {
        if (!pre->is_object() || pre->size() != 1)
            return errorReply(400, "INVALID_ARGUMENT", "bad precondition");
        if (pre->contains("exists")) {
            const bool exists = (*pre)["exists"] == true;
            if (!exists && existing != documents_.end())
                return errorReply(409, "ALREADY_EXISTS", "Document already exists");
            if (exists && existing == documents_.end())
                return errorReply(404, "NOT_FOUND", "No document to update");
        } else if (pre->contains("updateTime") && (*pre)["updateTime"].is_string()) {
            if (existing == documents_.end())
                return errorReply(404, "NOT_FOUND", "No document to update");
            if (existing->second.updateTime != (*pre)["updateTime"].get<std::string>())
                return errorReply(400, "FAILED_PRECONDITION", "the stored version does not match the required base version");
        } else {
            return errorReply(400, "INVALID_ARGUMENT", "bad precondition");
        }
    }
    const std::string time = nextTime();
    if (isDelete) {
        if (existing != documents_.end())
            documents_.erase(existing);
        return jsonReply(200, Json{{"writeResults", Json::array({Json::object()})}, {"commitTime", time}});
    }
    auto& document = documents_[target];
    if (document.createTime.empty())
        document.createTime = time;
    document.fields = write["update"]["fields"];
    document.updateTime = time;
    return jsonReply(200, Json{{"writeResults", Json::array({Json{{"updateTime", time}}})}, {"commitTime", time}});
}

} // namespace quenlo::test
