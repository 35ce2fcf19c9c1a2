#pragma once
// Client of the hosted document database (its REST interface) for one signed-in account. Every
// document of the account lies under "accounts/<uid>/"; the store reads one document, lists the
// device documents of a collection, writes and deletes one document under an update-time
// precondition, and erases the whole account. Every answer is screened before use (exact fields,
// typed values, size caps, names, update times); every failure is a CloudFailure. Each request
// carries the account's current ID token, asked of the account provider, and uses its own HTTP
// client, torn down as soon as the reply is read.
#include "auth/account_session.h"
#include "cloud/cloud_types.h"
#include "core/clock.h"
#include "core/http_client.h"
#include "core/json.h"

#include <QUrl>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

namespace quenlo::cloud {

struct CloudSettings {
    std::string documentServiceUrl; // base address (normalised, no trailing "/")
    std::string projectId;          // "^[a-z][a-z0-9-]{4,28}[a-z0-9]$"
};

// Gives the current signed-in account (the workspace refreshes the token behind it).
using AccountProvider = std::function<QCoro::Task<auth::AccountSession>()>;

struct CloudRequest {
    QByteArray method;
    QUrl url;
    std::string idToken;
    std::optional<Json> body;
    std::int64_t maxBodyBytes = 0;
    std::shared_ptr<HttpAbort> abort; // the store cuts the exchange off through it on close
};

struct CloudReply {
    int status = 0;
    std::optional<Json> body; // nothing for an empty body
};

// Sends one request and gives the reply; a CloudFailure passes unchanged, anything else counts as
// a network failure.
using CloudTransport = std::function<QCoro::Task<CloudReply>(CloudRequest)>;

class FirestoreStore {
public:
    static constexpr std::int64_t kAccountLimitMicros = 6 * kMicrosPerSecond;
    static constexpr std::int64_t kConnectLimitMicros = 8 * kMicrosPerSecond;
    static constexpr std::int64_t kExchangeLimitMicros = 9 * kMicrosPerSecond;
    static constexpr std::int64_t kRequestLimitMicros = 10 * kMicrosPerSecond;
    static constexpr std::int64_t kMaxReplyBytes = 262'144;
    static constexpr std::int64_t kMaxListingBytes = 4'194'304;
    static constexpr int kPageSize = 16;
    static constexpr int kMaxPages = 8;
    static constexpr std::size_t kMaxListed = 128;
    static constexpr std::size_t kMaxPageTokenLength = 4096;
    static constexpr int kMarkTries = 3;
    // The erase walks each collection by first pages until it is empty, at most this many rounds.
    static constexpr int kMaxEraseRounds = 256;

    // Throws CloudFailure invalidData for a bad project id or uid.
    FirestoreStore(CloudSettings settings, AccountProvider provider, std::string uid, Clock& clock = systemClock());
    ~FirestoreStore();
    FirestoreStore(const FirestoreStore&) = delete;
    FirestoreStore& operator=(const FirestoreStore&) = delete;

    // The snapshot, or nothing when the document does not exist.
    QCoro::Task<std::optional<CloudSnapshot>> read(CloudAddress address);
    // Every document of the deviceSettings or usage collection, in listing order.
    QCoro::Task<std::vector<CloudSnapshot>> listDevices(CloudKind kind);
    // Without a base the document must not exist yet; with one its update time must still be the
    // base's. Gives the written document.
    QCoro::Task<CloudSnapshot> write(CloudAddress address, std::optional<CloudSnapshot> base,
                                     std::optional<std::string> payload = std::nullopt,
                                     std::optional<std::string> epoch = std::nullopt);
    // Removes the document while its update time is still the snapshot's (already gone counts).
    QCoro::Task<void> remove(CloudSnapshot snapshot);
    // Marks the account erased ("sync/state" with the erasure epoch), then deletes every other
    // document of the account, collection by collection.
    QCoro::Task<void> eraseAccountData();
    // Idempotent. Requests in progress end with closed (or network, where the close cut their
    // connection); every later one fails with closed.
    void close();
    bool isClosed() const { return state_->closed; }

    // The full document name of an address.
    std::string documentName(const CloudAddress& address) const;
    const std::string& uid() const { return uid_; }

    // The transport every request goes through (tests hand in their own).
    void setTransport(CloudTransport transport) { transport_ = std::move(transport); }
    // The default transport: one bounded HTTP exchange per request.
    static CloudTransport httpTransport(Clock& clock);

private:
    struct State {
        bool closed = false;
        std::set<std::shared_ptr<HttpAbort>> liveClients;
        std::map<std::uint64_t, std::function<void()>> closeWaiters;
        std::uint64_t nextWaiter = 0;
    };
    using Query = std::vector<std::pair<std::string, std::string>>;

    // path: the request path below the base address ("/v1/...").
    QCoro::Task<CloudReply> call(QByteArray method, std::string path, std::optional<Json> body, Query query);
    QCoro::Task<CloudReply> callInner(QByteArray method, std::string path, std::optional<Json> body, Query query);
    QCoro::Task<CloudReply> commit(Json write);
    // The account's collection path ("accounts/<uid>/<collection>") below the database root.
    std::string collectionName(std::string_view collection) const;
    QCoro::Task<void> eraseCollection(std::string collection);
    [[noreturn]] static void failReply(const CloudReply& reply);

    CloudSettings settings_;
    AccountProvider provider_;
    std::string uid_;
    Clock* clock_;
    CloudTransport transport_;
    std::shared_ptr<State> state_;
};

// The update-time rule: "YYYY-MM-DDTHH:MM:SS[.1-9 digits]Z" naming a real UTC moment.
bool isCloudUpdateTime(std::string_view text);

// The snapshot of a document body for the address (exposed for the fakes and tests); throws
// CloudFailure invalidData when the body breaks any rule.
CloudSnapshot parseCloudSnapshot(const CloudAddress& address, const std::string& documentName, const Json& body);

} // namespace quenlo::cloud
