#include "cloud/firestore_store.h"

#include "auth/auth_failure.h"
#include "core/shared_result.h"
#include "core/text.h"

#include <QString>

#include <chrono>

namespace quenlo::cloud {

namespace {

[[noreturn]] void fail(CloudFailureCode code)
{
    throw CloudFailure(code);
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// "^[a-z][a-z0-9-]{4,28}[a-z0-9]$"
bool isProjectId(const std::string& text)
{
    if (text.size() < 6 || text.size() > 30 || text.front() < 'a' || text.front() > 'z')
        return false;
    for (char c : text)
        if (!((c >= 'a' && c <= 'z') || isDigit(c) || c == '-'))
            return false;
    return text.back() != '-';
}

// "^[A-Za-z0-9_-]{1,128}$"
bool isUid(const std::string& text)
{
    if (text.empty() || text.size() > 128)
        return false;
    for (char c : text)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '_' || c == '-'))
            return false;
    return true;
}

// A text of at most maxUnits UTF-16 units with no code point below `lowest` and none equal to 127.
bool isPlainText(const std::string& text, std::size_t minUnits, std::size_t maxUnits, char32_t lowest)
{
    const QString wide = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    const auto units = static_cast<std::size_t>(wide.size());
    if (units < minUnits || units > maxUnits)
        return false;
    for (const QChar c : wide)
        if (c.unicode() < lowest || c.unicode() == 127)
            return false;
    return true;
}

// A wait of at most `micros` that the store's close can end early with closed.
template <typename T>
struct Race {
    // Settles once, when the source finished, gave up or was closed; the source's value is kept
    // beside it so the one waiter can move it out (a listing page is megabytes of parsed JSON).
    SharedResult<> result;
    std::optional<T> value;
    TimerHandle timer;
};

// Holds `start` in its frame: a provider made from a lambda coroutine reads its captures from the
// callable, which must live until the task it made has ended, even after the wait gave up.
template <typename T>
QCoro::Task<void> driveRace(std::function<QCoro::Task<T>()> start, std::shared_ptr<Race<T>> race)
{
    std::optional<T> value;
    std::exception_ptr error;
    try {
        auto source = start();
        value.emplace(co_await std::move(source));
    } catch (...) {
        error = std::current_exception();
    }
    if (race->result.isDone())
        co_return;
    race->timer.cancel();
    if (error) {
        race->result.reject(error);
    } else {
        race->value = std::move(value);
        race->result.resolve();
    }
}

template <typename T, typename State>
QCoro::Task<T> within(std::function<QCoro::Task<T>()> start, Clock& clock, std::int64_t micros,
                      std::shared_ptr<State> state, bool endsOnClose)
{
    auto race = std::make_shared<Race<T>>();
    {
        auto driver = driveRace<T>(std::move(start), race);
        (void)driver;
    }
    std::weak_ptr<Race<T>> weak = race;
    if (!race->result.isDone()) {
        race->timer = clock.schedule(micros, [weak]() {
            if (auto r = weak.lock(); r && !r->result.isDone())
                r->result.reject(std::make_exception_ptr(CloudFailure(CloudFailureCode::network)));
        });
    }
    std::uint64_t waiter = 0;
    if (endsOnClose && !race->result.isDone()) {
        waiter = ++state->nextWaiter;
        state->closeWaiters[waiter] = [weak]() {
            if (auto r = weak.lock(); r && !r->result.isDone()) {
                r->timer.cancel();
                r->result.reject(std::make_exception_ptr(CloudFailure(CloudFailureCode::closed)));
            }
        };
    }
    SharedResult<> result = race->result;
    std::exception_ptr error;
    try {
        co_await result;
    } catch (...) {
        error = std::current_exception();
    }
    state->closeWaiters.erase(waiter);
    race->timer.cancel();
    if (error)
        std::rethrow_exception(error);
    co_return std::move(*race->value);
}

QCoro::Task<CloudReply> httpCall(Clock& clock, CloudRequest request)
{
    HttpRequest http;
    http.method = request.method;
    http.url = request.url;
    http.headers.append({QByteArrayLiteral("authorization"), QByteArray("Bearer ") + QByteArray::fromStdString(request.idToken)});
    if (request.body) {
        http.headers.append({QByteArrayLiteral("content-type"), QByteArrayLiteral("application/json; charset=utf-8")});
        http.body = QByteArray::fromStdString(dumpJson(*request.body));
    }
    http.abort = request.abort;
    HttpLimits limits;
    limits.connectMicros = FirestoreStore::kConnectLimitMicros;
    limits.totalMicros = FirestoreStore::kExchangeLimitMicros;
    limits.maxBodyBytes = request.maxBodyBytes;

    std::optional<HttpResponse> response;
    CloudFailureCode failure = CloudFailureCode::network;
    try {
        auto exchange = httpExchange(clock, std::move(http), limits);
        response = co_await std::move(exchange);
    } catch (const HttpFailure& e) {
        failure = e.code() == "http_body_too_large" ? CloudFailureCode::invalidData : CloudFailureCode::network;
    }
    if (!response)
        throw CloudFailure(failure);
    CloudReply reply;
    reply.status = response->status;
    if (!response->body.isEmpty()) {
        try {
            reply.body = parseJsonStrict(std::string_view(response->body.constData(), static_cast<std::size_t>(response->body.size())),
                                         kDocumentJsonLimits);
        } catch (const std::exception&) {
            throw CloudFailure(CloudFailureCode::invalidData);
        }
    }
    co_return reply;
}

bool isStringValue(const Json& field)
{
    return field.is_object() && field.size() == 1 && field.contains("stringValue") && field["stringValue"].is_string();
}

Json fieldsFor(CloudKind kind, const std::optional<std::string>& payload, const std::optional<std::string>& epoch)
{
    Json fields = Json::object();
    fields["v"] = Json{{"integerValue", "1"}};
    if (cloudKindHasPayload(kind))
        fields["payload"] = Json{{"stringValue", *payload}};
    if (cloudKindHasEpoch(kind))
        fields["epoch"] = Json{{"stringValue", *epoch}};
    return fields;
}

} // namespace

bool isCloudUpdateTime(std::string_view text)
{
    // "^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(?:\.\d{1,9})?Z$"
    const std::string s(text);
    static constexpr std::string_view shape = "dddd-dd-ddTdd:dd:dd";
    if (s.size() < shape.size() + 1 || s.back() != 'Z')
        return false;
    for (std::size_t i = 0; i < shape.size(); ++i)
        if (shape[i] == 'd' ? !isDigit(s[i]) : s[i] != shape[i])
            return false;
    const std::size_t rest = s.size() - shape.size() - 1; // between the seconds and "Z"
    if (rest != 0) {
        if (rest < 2 || rest > 10 || s[shape.size()] != '.')
            return false;
        for (std::size_t i = shape.size() + 1; i < s.size() - 1; ++i)
            if (!isDigit(s[i]))
                return false;
    }
    const int year = std::stoi(s.substr(0, 4));
    const unsigned month = static_cast<unsigned>(std::stoi(s.substr(5, 2)));
    const unsigned day = static_cast<unsigned>(std::stoi(s.substr(8, 2)));
    const int hour = std::stoi(s.substr(11, 2));
    const int minute = std::stoi(s.substr(14, 2));
    const int second = std::stoi(s.substr(17, 2));
    // A rolled-over value (30 February, 24:00, a leap second) would not read back as written.
    const std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{month}, std::chrono::day{day}};
    return date.ok() && hour < 24 && minute < 60 && second < 60;
}

CloudSnapshot parseCloudSnapshot(const CloudAddress& address, const std::string& documentName, const Json& body)
{
    const CloudKind kind = address.kind();
    if (!body.is_object())
        fail(CloudFailureCode::invalidData);
    auto name = jsonString(body, "name");
    auto updateTime = jsonString(body, "updateTime");
    if (!name || *name != documentName || !updateTime || !isCloudUpdateTime(*updateTime))
        fail(CloudFailureCode::invalidData);
    auto fields = body.find("fields");
    if (fields == body.end() || !fields->is_object())
        fail(CloudFailureCode::invalidData);
    const bool payloadKind = cloudKindHasPayload(kind);
    const bool epochKind = cloudKindHasEpoch(kind);
    const std::size_t expected = 1 + (payloadKind ? 1 : 0) + (epochKind ? 1 : 0);
    if (fields->size() != expected || !fields->contains("v") || (payloadKind && !fields->contains("payload"))
        || (epochKind && !fields->contains("epoch")))
        fail(CloudFailureCode::invalidData);
    const Json& v = (*fields)["v"];
    if (!v.is_object() || v.size() != 1 || !v.contains("integerValue") || v["integerValue"] != "1")
        fail(CloudFailureCode::invalidData);
    CloudSnapshot snapshot{address, *name, *updateTime, std::nullopt, std::nullopt};
    if (payloadKind) {
        const Json& payload = (*fields)["payload"];
        if (!isStringValue(payload))
            fail(CloudFailureCode::invalidData);
        std::string text = payload["stringValue"].get<std::string>();
        if (text.size() > *cloudPayloadLimit(kind))
            fail(CloudFailureCode::invalidData);
        snapshot.payload = std::move(text);
    }
    if (epochKind) {
        const Json& epoch = (*fields)["epoch"];
        if (!isStringValue(epoch))
            fail(CloudFailureCode::invalidData);
        std::string text = epoch["stringValue"].get<std::string>();
        if (!isCloudEpoch(text))
            fail(CloudFailureCode::invalidData);
        snapshot.epoch = std::move(text);
    }
    return snapshot;
}

FirestoreStore::FirestoreStore(CloudSettings settings, AccountProvider provider, std::string uid, Clock& clock)
    : settings_(std::move(settings)), provider_(std::move(provider)), uid_(std::move(uid)), clock_(&clock),
      transport_(httpTransport(clock)), state_(std::make_shared<State>())
{
    if (!isProjectId(settings_.projectId) || !isUid(uid_))
        fail(CloudFailureCode::invalidData);
}

FirestoreStore::~FirestoreStore()
{
    close();
}

CloudTransport FirestoreStore::httpTransport(Clock& clock)
{
    Clock* c = &clock;
    return [c](CloudRequest request) { return httpCall(*c, std::move(request)); };
}

std::string FirestoreStore::collectionName(std::string_view collection) const
{
    return "projects/" + settings_.projectId + "/databases/(default)/documents/accounts/" + uid_ + "/"
        + std::string(collection);
}

std::string FirestoreStore::documentName(const CloudAddress& address) const
{
    return collectionName(address.path());
}

void FirestoreStore::close()
{
    auto state = state_;
    if (state->closed)
        return;
    state->closed = true;
    auto clients = std::move(state->liveClients);
    state->liveClients.clear();
    for (const auto& client : clients)
        client->abort();
    auto waiters = std::move(state->closeWaiters);
    state->closeWaiters.clear();
    for (auto& [id, wake] : waiters)
        wake();
}

QCoro::Task<CloudReply> FirestoreStore::call(QByteArray method, std::string path, std::optional<Json> body, Query query)
{
    try {
        auto inner = callInner(std::move(method), std::move(path), std::move(body), std::move(query));
        co_return co_await std::move(inner);
    } catch (const CloudFailure&) {
        throw;
    } catch (const auth::AuthFailure& e) {
        if (e.code() == "network_error")
            fail(CloudFailureCode::network);
        fail(CloudFailureCode::authentication);
    } catch (...) {
        fail(CloudFailureCode::network);
    }
}

QCoro::Task<CloudReply> FirestoreStore::callInner(QByteArray method, std::string path, std::optional<Json> body,
                                                  Query query)
{
    auto state = state_;
    if (state->closed)
        fail(CloudFailureCode::closed);
    AccountProvider provider = provider_;
    auto asking = within<auth::AccountSession>([provider]() { return provider(); }, *clock_, kAccountLimitMicros,
                                               state, true);
    auth::AccountSession account = co_await std::move(asking);
    if (state->closed)
        fail(CloudFailureCode::closed);
    if (!account.verified() || account.uid() != uid_ || !isPlainText(account.idToken(), 1, 4096, 33))
        fail(CloudFailureCode::authentication);

    QUrl url(QString::fromStdString(settings_.documentServiceUrl + path));
    if (!query.empty()) {
        // Every value goes out percent-encoded: page tokens may hold "+", "/" and "=".
        QByteArray text;
        for (const auto& [name, value] : query) {
            if (!text.isEmpty())
                text += '&';
            text += QUrl::toPercentEncoding(QString::fromStdString(name)) + '=' + QUrl::toPercentEncoding(QString::fromStdString(value));
        }
        url.setQuery(QString::fromLatin1(text), QUrl::StrictMode);
    }
    if (!url.isValid())
        fail(CloudFailureCode::network);

    CloudRequest request;
    request.method = std::move(method);
    request.url = url;
    request.idToken = account.idToken();
    request.body = std::move(body);
    const bool listing = path.ends_with("/usage") || path.ends_with("/deviceSettings");
    request.maxBodyBytes = listing ? kMaxListingBytes : kMaxReplyBytes;
    auto client = std::make_shared<HttpAbort>();
    request.abort = client;
    state->liveClients.insert(client);

    CloudTransport transport = transport_;
    std::optional<CloudReply> reply;
    std::exception_ptr error;
    try {
        auto sending = within<CloudReply>([transport, request]() { return transport(request); }, *clock_,
                                          kRequestLimitMicros, state, false);
        reply.emplace(co_await std::move(sending));
    } catch (...) {
        error = std::current_exception();
    }
    state->liveClients.erase(client);
    client->abort(); // nothing may linger after the reply was read
    if (error)
        std::rethrow_exception(error);
    if (state->closed)
        fail(CloudFailureCode::closed);
    co_return std::move(*reply);
}

void FirestoreStore::failReply(const CloudReply& reply)
{
    if (reply.body && reply.body->is_object()) {
        auto error = reply.body->find("error");
        if (error != reply.body->end() && error->is_object()) {
            auto status = jsonString(*error, "status");
            if (status && (*status == "FAILED_PRECONDITION" || *status == "ABORTED" || *status == "ALREADY_EXISTS"))
                fail(CloudFailureCode::conflict);
        }
    }
    switch (reply.status) {
    case 400:
        fail(CloudFailureCode::invalidData);
    case 401:
        fail(CloudFailureCode::authentication);
    case 403:
        fail(CloudFailureCode::denied);
    case 409:
    case 412:
        fail(CloudFailureCode::conflict);
    case 429:
        fail(CloudFailureCode::quota);
    default:
        fail(CloudFailureCode::network);
    }
}

QCoro::Task<std::optional<CloudSnapshot>> FirestoreStore::read(CloudAddress address)
{
    const std::string name = documentName(address);
    auto calling = call("GET", "/v1/" + name, std::nullopt, {});
    CloudReply reply = co_await std::move(calling);
    if (reply.status == 404)
        co_return std::nullopt;
    if (reply.status != 200)
        failReply(reply);
    if (!reply.body)
        fail(CloudFailureCode::invalidData);
    co_return parseCloudSnapshot(address, name, *reply.body);
}

QCoro::Task<std::vector<CloudSnapshot>> FirestoreStore::listDevices(CloudKind kind)
{
    if (kind != CloudKind::deviceSettings && kind != CloudKind::usage)
        fail(CloudFailureCode::invalidData);
    const std::string placeholder = documentName(CloudAddress(kind, std::string(64, '0')));
    const std::string prefix = placeholder.substr(0, placeholder.rfind('/') + 1);
    const std::string path = "/v1/" + prefix.substr(0, prefix.size() - 1);

    std::vector<CloudSnapshot> snapshots;
    std::set<std::string> names;
    std::set<std::string> tokens;
    std::optional<std::string> token;
    for (int page = 1; page <= kMaxPages; ++page) {
        Query query{{"pageSize", std::to_string(kPageSize)}};
        if (token)
            query.emplace_back("pageToken", *token);
        auto calling = call("GET", path, std::nullopt, std::move(query));
        CloudReply reply = co_await std::move(calling);
        if (reply.status != 200)
            failReply(reply);
        if (!reply.body || !reply.body->is_object() || !keysWithin(*reply.body, {"documents", "nextPageToken"}))
            fail(CloudFailureCode::invalidData);
        const Json& body = *reply.body;
        if (auto documents = body.find("documents"); documents != body.end()) {
            if (!documents->is_array() || documents->size() > static_cast<std::size_t>(kPageSize))
                fail(CloudFailureCode::invalidData);
            for (const Json& entry : *documents) {
                auto name = entry.is_object() ? jsonString(entry, "name") : std::nullopt;
                if (!name || !name->starts_with(prefix) || !names.insert(*name).second)
                    fail(CloudFailureCode::invalidData);
                const std::string device = name->substr(prefix.size());
                if (!isCloudDeviceId(device))
                    fail(CloudFailureCode::invalidData);
                snapshots.push_back(parseCloudSnapshot(CloudAddress(kind, device), *name, entry));
            }
        }
        token.reset();
        if (auto next = body.find("nextPageToken"); next != body.end()) {
            if (!next->is_string() || !isPlainText(next->get<std::string>(), 0, kMaxPageTokenLength, 32))
                fail(CloudFailureCode::invalidData);
            if (!next->get<std::string>().empty())
                token = next->get<std::string>();
        }
        if (!token)
            co_return snapshots;
        if (!tokens.insert(*token).second || snapshots.size() >= kMaxListed || page == kMaxPages)
            fail(CloudFailureCode::invalidData);
    }
    fail(CloudFailureCode::invalidData);
}

QCoro::Task<CloudReply> FirestoreStore::commit(Json write)
{
    Json body = Json::object();
    body["writes"] = Json::array({std::move(write)});
    auto calling = call("POST", "/v1/projects/" + settings_.projectId + "/databases/(default)/documents:commit",
                        std::move(body), {});
    co_return co_await std::move(calling);
}

QCoro::Task<CloudSnapshot> FirestoreStore::write(CloudAddress address, std::optional<CloudSnapshot> base,
                                                 std::optional<std::string> payload, std::optional<std::string> epoch)
{
    const CloudKind kind = address.kind();
    const std::string name = documentName(address);
    if (cloudKindHasPayload(kind) != payload.has_value() || (payload && payload->size() > *cloudPayloadLimit(kind)))
        fail(CloudFailureCode::invalidData);
    if (cloudKindHasEpoch(kind) != epoch.has_value() || (epoch && !isCloudEpoch(*epoch)))
        fail(CloudFailureCode::invalidData);
    if (base && base->name != name)
        fail(CloudFailureCode::invalidData);
    // Sent text must be valid UTF-8 (the JSON encoding refuses anything else).
    if (payload && !isValidUtf8(*payload))
        fail(CloudFailureCode::invalidData);

    Json fields = fieldsFor(kind, payload, epoch);
    Json update = Json::object();
    update["name"] = name;
    update["fields"] = fields;
    Json write = Json::object();
    write["update"] = std::move(update);
    write["currentDocument"] = base ? Json{{"updateTime", base->updateTime}} : Json{{"exists", false}};
    auto calling = commit(std::move(write));
    CloudReply reply = co_await std::move(calling);
    if (reply.status == 404)
        fail(CloudFailureCode::conflict);
    if (reply.status != 200)
        failReply(reply);
    if (!reply.body || !reply.body->is_object())
        fail(CloudFailureCode::invalidData);
    auto results = reply.body->find("writeResults");
    if (results == reply.body->end() || !results->is_array() || results->size() != 1 || !(*results)[0].is_object())
        fail(CloudFailureCode::invalidData);
    Json written = Json::object();
    written["name"] = name;
    written["fields"] = std::move(fields);
    if (auto time = (*results)[0].find("updateTime"); time != (*results)[0].end())
        written["updateTime"] = *time;
    co_return parseCloudSnapshot(address, name, written);
}

QCoro::Task<void> FirestoreStore::remove(CloudSnapshot snapshot)
{
    if (snapshot.name != documentName(snapshot.address))
        fail(CloudFailureCode::invalidData);
    Json write = Json::object();
    write["delete"] = snapshot.name;
    write["currentDocument"] = Json{{"updateTime", snapshot.updateTime}};
    auto calling = commit(std::move(write));
    CloudReply reply = co_await std::move(calling);
    if (reply.status != 200 && reply.status != 404)
        failReply(reply);
}

QCoro::Task<void> FirestoreStore::eraseCollection(std::string collection)
{
    // The erase must not depend on reading what it removes: a document that no reader would
    // accept (bad fields, too many of them) must still go. So each round lists the first page,
    // judges entries by name and update time only, deletes them under their update time, and
    // lists again until the collection is empty.
    const std::string prefix = collectionName(collection) + "/";
    const std::string path = "/v1/" + collectionName(collection);
    std::set<std::pair<std::string, std::string>> previous;
    for (int round = 0; round < kMaxEraseRounds; ++round) {
        auto calling = call("GET", path, std::nullopt, {{"pageSize", std::to_string(kPageSize)}});
        CloudReply reply = co_await std::move(calling);
        if (reply.status != 200)
            failReply(reply);
        if (!reply.body || !reply.body->is_object() || !keysWithin(*reply.body, {"documents", "nextPageToken"}))
            fail(CloudFailureCode::invalidData);
        const Json& body = *reply.body;
        auto documents = body.find("documents");
        if (documents == body.end())
            co_return;
        if (!documents->is_array() || documents->size() > static_cast<std::size_t>(kPageSize))
            fail(CloudFailureCode::invalidData);
        if (documents->empty())
            co_return;
        std::vector<std::pair<std::string, std::string>> entries;
        std::set<std::pair<std::string, std::string>> seen;
        for (const Json& entry : *documents) {
            auto name = entry.is_object() ? jsonString(entry, "name") : std::nullopt;
            auto updateTime = entry.is_object() ? jsonString(entry, "updateTime") : std::nullopt;
            if (!name || !name->starts_with(prefix) || name->size() == prefix.size()
                || name->find('/', prefix.size()) != std::string::npos || !updateTime || !isCloudUpdateTime(*updateTime)
                || !isValidUtf8(*name) || !seen.emplace(*name, *updateTime).second)
                fail(CloudFailureCode::invalidData);
            entries.emplace_back(*name, *updateTime);
        }
        if (seen == previous) // every delete was answered, yet nothing went: no progress
            fail(CloudFailureCode::invalidData);
        previous = std::move(seen);
        for (const auto& [name, updateTime] : entries) {
            Json write = Json::object();
            write["delete"] = name;
            write["currentDocument"] = Json{{"updateTime", updateTime}};
            auto deleting = commit(std::move(write));
            CloudReply deleted = co_await std::move(deleting);
            if (deleted.status != 200 && deleted.status != 404)
                failReply(deleted);
        }
    }
    fail(CloudFailureCode::invalidData);
}

QCoro::Task<void> FirestoreStore::eraseAccountData()
{
    const CloudAddress stateAddress(CloudKind::state);
    for (int attempt = 1; attempt <= kMarkTries; ++attempt) {
        auto reading = read(stateAddress);
        std::optional<CloudSnapshot> current = co_await std::move(reading);
        if (current && current->epoch == kErasureEpoch)
            break;
        try {
            auto marking = write(stateAddress, current, std::nullopt, std::string(kErasureEpoch));
            (void)co_await std::move(marking);
            break;
        } catch (const CloudFailure& e) {
            if (e.failureCode() != CloudFailureCode::conflict || attempt == kMarkTries)
                throw;
        }
    }
    for (const char* collection : {"profile", "controlProfiles", "deviceSettings", "usage"}) {
        auto erasing = eraseCollection(collection);
        co_await std::move(erasing);
    }
}

} // namespace quenlo::cloud
