#include "local_document_service.h"

#include "data_file.h"

#include "core/crypto.h"

#include <QDateTime>
#include <QTimeZone>

#include <cstdio>

namespace quenlo::devsvc {

namespace {

HttpReply jsonReply(int status, const Json& body)
{
    return HttpReply::json(status, dumpJson(body));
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

LocalDocumentService::LocalDocumentService(LocalAccountService& accounts, std::string projectId)
    : LocalDocumentService(accounts, std::move(projectId), Options{})
{
}

LocalDocumentService::LocalDocumentService(LocalAccountService& accounts, std::string projectId, Options options)
    : accounts_(&accounts), options_(std::move(options)), projectId_(std::move(projectId)),
      server_([this](const HttpRequest& request) { return handle(request); })
{
    server_.setRecording(options_.recordRequests);
    load();
}

LocalDocumentService::Options LocalDocumentService::developmentOptions(QString dataFile)
{
    Options options;
    options.dataFile = std::move(dataFile);
    options.recordRequests = false;
    options.wallClockTimes = true;
    return options;
}

void LocalDocumentService::load()
{
    if (options_.dataFile.isEmpty())
        return;
    const auto stored = readDataFile(options_.dataFile);
    if (!stored)
        return;
    const auto damaged = [&]() {
        return DataFileError(options_.dataFile.toStdString() + " is damaged (not the JSON this service writes)");
    };
    try {
        const Json& root = *stored;
        if (root.value("format", 0) != 1 || !root.at("documents").is_array())
            throw damaged();
        clock_ = root.at("clock").get<std::int64_t>();
        for (const auto& item : root.at("documents")) {
            Document document{item.at("fields"), item.at("createTime").get<std::string>(),
                              item.at("updateTime").get<std::string>()};
            if (!document.fields.is_object())
                throw damaged();
            documents_[item.at("name").get<std::string>()] = std::move(document);
        }
    } catch (const Json::exception&) {
        throw damaged();
    }
}

void LocalDocumentService::save()
{
    if (options_.dataFile.isEmpty())
        return;
    Json documents = Json::array();
    for (const auto& [documentName, document] : documents_)
        documents.push_back(Json{{"name", documentName},
                                 {"fields", document.fields},
                                 {"createTime", document.createTime},
                                 {"updateTime", document.updateTime}});
    writeDataFile(options_.dataFile, Json{{"format", 1}, {"clock", clock_}, {"documents", std::move(documents)}});
}

cloud::CloudSettings LocalDocumentService::settings() const
{
    return cloud::CloudSettings{server_.baseUrl(), projectId_};
}

std::string LocalDocumentService::name(const std::string& path) const
{
    return "projects/" + projectId_ + "/databases/(default)/documents/" + path;
}

const LocalDocumentService::Document* LocalDocumentService::document(const std::string& path) const
{
    auto it = documents_.find(name(path));
    return it == documents_.end() ? nullptr : &it->second;
}

std::string LocalDocumentService::nextTime()
{
    if (options_.wallClockTimes) {
        // Microseconds since the epoch, one past the last time given when the clock has not moved
        // on (or was set back), so every write still has an update time of its own.
        const std::int64_t micros = std::max<std::int64_t>(QDateTime::currentMSecsSinceEpoch() * 1000, clock_ + 1);
        clock_ = micros;
        const QDateTime at = QDateTime::fromMSecsSinceEpoch(micros / 1000, QTimeZone::utc());
        char fraction[16];
        std::snprintf(fraction, sizeof fraction, ".%06lldZ", static_cast<long long>(micros % 1'000'000));
        return at.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")).toStdString() + fraction;
    }
    // One millisecond apart, so every write has an update time of its own.
    const std::int64_t millis = ++clock_;
    const std::int64_t seconds = millis / 1000;
    char text[64];
    std::snprintf(text, sizeof text, "2026-12-01T%02lld:%02lld:%02lld.%03lld123Z",
                  static_cast<long long>(10 + seconds / 3600 % 14), static_cast<long long>(seconds / 60 % 60),
                  static_cast<long long>(seconds % 60), static_cast<long long>(millis % 1000));
    return text;
}

std::string LocalDocumentService::put(const std::string& path, Json fields)
{
    auto& document = documents_[name(path)];
    const std::string time = nextTime();
    if (document.createTime.empty())
        document.createTime = time;
    document.fields = std::move(fields);
    document.updateTime = time;
    save();
    return time;
}

Json LocalDocumentService::fields(std::optional<std::string> payload, std::optional<std::string> epoch)
{
    Json fields = Json::object();
    fields["v"] = Json{{"integerValue", "1"}};
    if (payload)
        fields["payload"] = Json{{"stringValue", *payload}};
    if (epoch)
        fields["epoch"] = Json{{"stringValue", *epoch}};
    return fields;
}

void LocalDocumentService::erase(const std::string& path)
{
    documents_.erase(name(path));
    save();
}

std::size_t LocalDocumentService::countFor(const std::string& uid) const
{
    const std::string prefix = name("accounts/" + uid + "/");
    std::size_t count = 0;
    for (const auto& [key, document] : documents_)
        if (key.rfind(prefix, 0) == 0)
            ++count;
    return count;
}

void LocalDocumentService::failNext(RequestKind kind, HttpReply reply)
{
    faults_.emplace_back(kind, std::move(reply));
}

void LocalDocumentService::applyThenReply(HttpReply reply)
{
    applyThenReply_ = std::move(reply);
}

void LocalDocumentService::beforeNextCommit(std::function<void()> action)
{
    beforeCommit_ = std::move(action);
}

void LocalDocumentService::setOverride(RequestKind kind,
                                      std::function<std::optional<HttpReply>(const HttpRequest&)> fn)
{
    overrides_[kind] = std::move(fn);
}

LocalDocumentService::RequestKind LocalDocumentService::kindOf(const HttpRequest& request)
{
    if (request.path.ends_with(":commit"))
        return RequestKind::commit;
    const std::string marker = "/documents/";
    auto at = request.path.find(marker);
    if (at == std::string::npos)
        return RequestKind::get;
    return split(request.path.substr(at + marker.size())).size() % 2 == 1 ? RequestKind::list : RequestKind::get;
}

std::vector<HttpRequest> LocalDocumentService::requestsOf(RequestKind kind) const
{
    std::vector<HttpRequest> found;
    for (const auto& request : server_.requests())
        if (kindOf(request) == kind)
            found.push_back(request);
    return found;
}

HttpReply LocalDocumentService::errorReply(int status, const std::string& statusText, const std::string& message)
{
    return jsonReply(status, Json{{"error", Json{{"code", status}, {"message", message}, {"status", statusText}}}});
}

Json LocalDocumentService::documentJson(const std::string& documentName, const Document& document) const
{
    Json body = Json::object();
    body["name"] = documentName;
    body["fields"] = document.fields;
    body["createTime"] = document.createTime;
    body["updateTime"] = document.updateTime;
    return body;
}

HttpReply LocalDocumentService::handle(const HttpRequest& request)
{
    const RequestKind kind = kindOf(request);
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->first == kind) {
            HttpReply reply = std::move(it->second);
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
            body = parseJsonStrict(request.body.toStdString(), kDocumentJsonLimits);
        } catch (const std::exception&) {
            return errorReply(400, "INVALID_ARGUMENT", "Invalid JSON payload received.");
        }
        if (beforeCommit_) {
            auto action = std::move(beforeCommit_);
            beforeCommit_ = nullptr;
            action();
        }
        HttpReply reply = errorReply(500, "INTERNAL", "not saved");
        try {
            reply = applyCommit(body, *uid);
        } catch (const DataFileError&) {
            // Answered as a failure: the client must not take an unsaved write for a saved one.
            return errorReply(500, "INTERNAL", "The document could not be saved.");
        }
        if (applyThenReply_ && reply.status == 200) {
            HttpReply broken = std::move(*applyThenReply_);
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

HttpReply LocalDocumentService::getDocument(const std::string& documentName)
{
    auto it = documents_.find(documentName);
    if (it == documents_.end())
        return errorReply(404, "NOT_FOUND", "Document not found");
    return jsonReply(200, documentJson(documentName, it->second));
}

HttpReply LocalDocumentService::listCollection(const std::string& collection, const HttpRequest& request)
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

HttpReply LocalDocumentService::applyCommit(const Json& body, const std::string& uid)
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
        save();
        return jsonReply(200, Json{{"writeResults", Json::array({Json::object()})}, {"commitTime", time}});
    }
    auto& document = documents_[target];
    if (document.createTime.empty())
        document.createTime = time;
    document.fields = write["update"]["fields"];
    document.updateTime = time;
    save();
    return jsonReply(200, Json{{"writeResults", Json::array({Json{{"updateTime", time}}})}, {"commitTime", time}});
}

} // namespace quenlo::devsvc
