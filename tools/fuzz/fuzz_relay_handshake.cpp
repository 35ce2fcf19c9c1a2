// Fuzzes the computer's side of a relay room: the relay server's answers ("waiting", "paired")
// and, on version 2, its account-renewal challenges and results. The first byte picks the version
// (low bit), how the provider of fresh accounts answers (next two bits) and the chunking; the
// rest is the stream the relay sends: lines on version 1, relay packets on version 2 (through a
// FramedRelayChannel on a live loopback WebSocket). Beyond "no crash, no sanitizer report", each
// input checks that:
// - version 1: the chunking never changes the outcome (joined, paired, closed, the bytes kept for
//   the tunnel); the kept bytes are exactly what followed the "paired" line;
// - a closed handshake has settled both signals and destroyed its channel.
#include "auth/account_session.h"
#include "core/errors.h"
#include "fuzz_support.h"
#include "lan/relay/relay_channel.h"
#include "lan/relay/relay_handshake.h"

#include <string>
#include <vector>

namespace {

using namespace quenlo::lan;
using quenlo::fuzz::violated;

constexpr const char* kTarget = "fuzz_relay_handshake";
constexpr const char* kRoomId = "0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr const char* kOwner = "owner-uid";

// A version-1 relay connection without a socket: the test pushes the relay's bytes in.
class ScriptedChannel final : public RelayByteChannel {
public:
    RelayStream<QByteArray>& incoming() override { return incoming_; }
    void add(QByteArray chunk) override
    {
        if (destroyed_)
            throw quenlo::StateError("relay_closed");
        sent_.push_back(std::move(chunk));
    }
    QCoro::Task<void> flushed() override { co_return; }
    void destroy() override
    {
        destroyed_ = true;
        incoming_.stop();
    }
    bool destroyed() const { return destroyed_; }

private:
    RelayStream<QByteArray> incoming_;
    std::vector<QByteArray> sent_;
    bool destroyed_ = false;
};

struct Outcome {
    bool joined = false;
    bool paired = false;
    bool closed = false;
    QByteArray kept;
    bool operator==(const Outcome&) const = default;
};

bool settledTrue(const quenlo::SharedResult<bool>& result)
{
    return result.isDone() && !result.failed() && result.get();
}

void checkClosed(const RelayHandshake& handshake)
{
    if (handshake.closed() && (!handshake.joined().isDone() || !handshake.paired().isDone()))
        violated(kTarget, "a closed handshake left a signal pending");
}

Outcome runVersion1(const std::vector<std::string_view>& chunks)
{
    auto channel = std::make_shared<ScriptedChannel>();
    auto handshake = RelayHandshake::create(quenlo::systemClock(), channel, nullptr, kRoomId, kOwner, {});
    for (auto chunk : chunks) {
        if (handshake->closed() || settledTrue(handshake->paired()))
            break;
        channel->incoming().add(QByteArray(chunk.data(), static_cast<qsizetype>(chunk.size())));
    }
    checkClosed(*handshake);
    if (handshake->closed() && !channel->destroyed())
        violated(kTarget, "a closed handshake kept its channel");
    Outcome out;
    out.joined = settledTrue(handshake->joined());
    out.paired = settledTrue(handshake->paired());
    out.closed = handshake->closed();
    if (out.paired)
        out.kept = handshake->takeBuffered();
    handshake->close();
    checkClosed(*handshake);
    return out;
}

void checkVersion1(std::string_view stream, std::uint32_t seed)
{
    const Outcome whole = runVersion1(quenlo::fuzz::chunksOf(stream, 0));
    const Outcome chunked = runVersion1(quenlo::fuzz::chunksOf(stream, seed));
    // Chunks that arrive after "paired" are the tunnel's, not the handshake's, so only the bytes
    // of the chunk that held the line may differ; compare those as a prefix of what followed.
    if (whole.joined != chunked.joined || whole.paired != chunked.paired || whole.closed != chunked.closed)
        violated(kTarget, "chunking changed the handshake's outcome");
    if (whole.paired) {
        const std::string_view rest(whole.kept.constData(), static_cast<std::size_t>(whole.kept.size()));
        if (stream.size() < rest.size() || stream.substr(stream.size() - rest.size()) != rest)
            violated(kTarget, "the bytes kept for the tunnel are not what followed the paired line");
        const std::string_view part(chunked.kept.constData(), static_cast<std::size_t>(chunked.kept.size()));
        if (rest.substr(0, part.size()) != part)
            violated(kTarget, "chunking changed the bytes kept for the tunnel");
    }
}

void runVersion2(std::string_view stream, std::uint32_t mode, std::uint32_t seed)
{
    auto socket = WebSocketRelayChannel::create(QtOwned<QWebSocket>(quenlo::fuzz::connectedWebSocket()),
                                                quenlo::systemClock());
    auto framed = FramedRelayChannel::create(socket, quenlo::systemClock());
    // The provider answers a renewal with the owner's account, another account, an unreachable
    // service or a refusal.
    RelayAccountProvider provider = [mode]() -> QCoro::Task<quenlo::auth::AccountSession> {
        switch (mode) {
        case 0:
            co_return quenlo::auth::AccountSession(kOwner, "owner@example.test", "id-token", true, "refresh", {});
        case 1:
            co_return quenlo::auth::AccountSession("someone-else", "else@example.test", "id-token", true, "refresh", {});
        case 2:
            throw quenlo::StateError("network_error");
        default:
            throw quenlo::StateError("reauth_required");
        }
    };
    auto handshake = RelayHandshake::create(quenlo::systemClock(), framed, framed, kRoomId, kOwner, provider);
    // The socket goes when the channel is destroyed (the handshake closing destroys it).
    QPointer<QWebSocket> ws = socket->socket();
    for (auto chunk : quenlo::fuzz::chunksOf(stream, seed)) {
        if (handshake->closed())
            break;
        if (!ws)
            break;
        Q_EMIT ws->binaryMessageReceived(QByteArray(chunk.data(), static_cast<qsizetype>(chunk.size())));
        // Let a renewal answer run.
        QCoreApplication::processEvents();
    }
    quenlo::fuzz::pumpBriefly();
    checkClosed(*handshake);
    if (handshake->renewalOpen() && !handshake->renewalEpoch())
        violated(kTarget, "a renewal open without a renewal epoch");
    if (ws)
        ws->abort(); // see fuzz_relay_packets: a politely closing socket lingers
    handshake->close();
    checkClosed(*handshake);
    handshake.reset();
    framed.reset();
    socket.reset();
    quenlo::fuzz::pumpBriefly();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    quenlo::fuzz::application();
    if (size == 0)
        return 0;
    const std::uint32_t first = data[0];
    const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
    if ((first & 1) == 0)
        checkVersion1(stream, first >> 1);
    else
        runVersion2(stream, (first >> 1) & 3, first >> 3);
    return 0;
}
