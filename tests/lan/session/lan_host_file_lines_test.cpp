// File-control lines the session host must not end a phone's line for: a well-formed line of the
// full 8192 bytes whose kind is "file_offer", from a phone without a file channel (ignored) and from
// one with a live channel (a malformed offer closes that channel only). The phones are the
// simulator over real TLS; the live channel is the real file subsystem's.
#include "core/random_id.h"
#include "files/file_control_channel.h"
#include "support/file_desk.h"
#include "support/host_phone.h"
#include "workspace/local_file_sessions.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace quenlo::test {
namespace {

using phonesim::HelloOptions;
using phonesim::PhoneSim;

constexpr std::size_t kLineBytes = LineChannel::kMaxLineBytes;

// The message with a "pad" string that makes its compact form exactly `bytes` long.
std::string lineOf(Json message, std::size_t bytes)
{
    message["pad"] = "";
    const std::size_t bare = dumpJson(message).size();
    EXPECT_LE(bare, bytes);
    message["pad"] = std::string(bytes - bare, 'p');
    return dumpJson(message);
}

// A full line of objects that each stay below the parser's key limit.
std::string offerOfManyKeys(const std::string& session)
{
    Json offer = {{"kind", "file_offer"}, {"v", 1}, {"session", session}, {"epoch", randomId()}, {"id", randomId()}};
    for (int object = 0; dumpJson(offer).size() < kLineBytes - 800; ++object) {
        Json keys = Json::object();
        for (int key = 0; key < 63; ++key)
            keys["k" + std::to_string(key)] = key;
        offer["o" + std::to_string(object)] = keys;
    }
    return lineOf(offer, kLineBytes);
}

// A full line whose bulk is one string.
std::string offerOfOneLongString(const std::string&)
{
    return lineOf(Json{{"kind", "file_offer"}}, kLineBytes);
}

// A heartbeat answered: everything the phone sent before was handled and the line is open.
bool fileLinesRoundTrip(PhoneSim& phone)
{
    const auto seq = phone.heartbeat();
    auto answer = runTask(phone.nextMatching([seq](const Json& line) {
        return line.value("kind", std::string()) == "heartbeat" && line.value("seq", 0) == seq;
    }));
    return answer.has_value();
}

TEST(LanHostFileLines, AFullFileOfferLineNeverClosesThePhonesLine)
{
    enum class Files { noScope, scopeWithoutChannel, liveChannel };
    struct Phone {
        const char* name;
        Files files;
    };
    struct Shape {
        const char* name;
        std::function<std::string(const std::string& session)> line;
    };
    const Phone phones[] = {
        {"a line without file control (relay tunnel or Bluetooth)", Files::noScope},
        {"file control confirmed, nothing prepared", Files::scopeWithoutChannel},
        {"a live file channel", Files::liveChannel},
    };
    const Shape shapes[] = {
        {"objects of 63 keys", offerOfManyKeys},
        {"one long string", offerOfOneLongString},
    };
    for (const auto& p : phones) {
        for (const auto& s : shapes) {
            SCOPED_TRACE(std::string(p.name) + ", " + s.name);
            LanHostHarness h;
            h.fileSessions = std::make_shared<files::LocalFileSessions>(h.clock);
            LanHostHarness::Options options;
            options.wifiAddresses = p.files != Files::noScope;
            h.makeHost(options);
            h.start();
            auto phone = makePhone(h, h.ownerPhone());
            const auto welcome = pairPhone(h, *phone);
            ASSERT_TRUE(welcome) << phone->lastError();
            ASSERT_EQ(welcome->contains("fileControl"), p.files != Files::noScope);
            const std::string session = phone->sessionId();

            QTemporaryDir folder;
            FileDesk desk(h, folder.path(), [] { return std::uint16_t(0); });
            if (p.files != Files::noScope) {
                phone->announceFileControl();
                ASSERT_TRUE(nextLine(*phone, "file_control_ack"));
            }
            if (p.files == Files::liveChannel) {
                ASSERT_TRUE(desk.prepare(session));
                ASSERT_FALSE(desk.channel->closed());
            }

            const std::string line = s.line(session);
            ASSERT_EQ(line.size(), kLineBytes);
            ASSERT_NO_THROW(parseJsonStrict(line)) << "well-formed for the host's reader";
            phone->sendLine(line);
            EXPECT_TRUE(fileLinesRoundTrip(*phone)) << "the line must stay open";
            EXPECT_TRUE(phone->connected());
            if (p.files == Files::liveChannel) {
                EXPECT_TRUE(desk.channel->closed()) << "a malformed offer closes the file channel";
                EXPECT_TRUE(desk.transfers.empty());
            }
            // Still a working line: a second such line, then another answer.
            phone->sendLine(line);
            EXPECT_TRUE(fileLinesRoundTrip(*phone));
            if (p.files == Files::liveChannel)
                runTask(h.host->closeFiles(session));
        }
    }
}

} // namespace
} // namespace quenlo::test
