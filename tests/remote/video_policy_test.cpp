// The screen share's video rules: the presets' down-scale for a monitor, what counts as a frame
// dimension, the encoder budget's corrections and give-up, and the session descriptions the
// video-only validator admits and refuses.
#include "core/errors.h"
#include "remote/video_policy.h"

#include <gtest/gtest.h>

#include <string>

namespace quenlo::test {
namespace {

using remote::EncodedVideoBudget;
using remote::RemoteSdpKind;
using remote::RemoteSdpPolicy;
using remote::VideoQuality;

template <typename F>
std::string failureOf(F&& action)
{
    try {
        action();
    } catch (const QuenloError& error) {
        return error.code();
    }
    return "";
}

Json settings(Json width, Json height)
{
    return Json{{"width", std::move(width)}, {"height", std::move(height)}};
}

TEST(VideoQualityTest, EncodingScalesTheMonitorIntoThePreset)
{
    struct Case {
        VideoQuality quality;
        Json settings;
        double scale;
    } cases[] = {
        {VideoQuality::economy, settings(3840, 2160), 4.0},
        {VideoQuality::balanced, settings(3840, 2160), 3.0},
        {VideoQuality::detail, settings(3840, 2160), 2.0},
        {VideoQuality::balanced, settings(2560, 1440), 2.0},
        {VideoQuality::detail, settings(1920, 1200), 1200.0 / 1080.0},
        {VideoQuality::balanced, settings(1080, 1920), 1.5}, // portrait: long and short sides
        {VideoQuality::balanced, settings(1024, 600), 1.0},  // already inside
        {VideoQuality::balanced, Json{{"height", 1440}}, 1.0},
        {VideoQuality::balanced, settings("2560", 1440), 2.0},
        {VideoQuality::balanced, settings("256000", 1440), 1.0}, // six digits
        {VideoQuality::balanced, settings("2560.0", 1440), 1.0},
        {VideoQuality::balanced, settings(2560.0, 1440), 2.0},
        {VideoQuality::balanced, settings(40000, 1440), 1.0},
        {VideoQuality::balanced, settings(2560.5, 1440), 1.0},
        {VideoQuality::balanced, settings(0, 1440), 1.0},
        {VideoQuality::balanced, settings(true, 1440), 1.0},
        {VideoQuality::balanced, Json::array(), 1.0},
    };
    for (const auto& c : cases) {
        const auto encoding = remote::encodingFor(c.quality, c.settings);
        EXPECT_DOUBLE_EQ(encoding.scaleResolutionDownBy, c.scale) << c.settings.dump();
    }
    const auto detail = remote::encodingFor(VideoQuality::detail, settings(1920, 1080)).toJson();
    EXPECT_EQ(detail, (Json{{"active", true},
                            {"maxBitrate", 6'000'000},
                            {"maxFramerate", 30},
                            {"numTemporalLayers", 1},
                            {"scaleResolutionDownBy", 1.0},
                            {"priority", "low"}}));
    EXPECT_EQ(remote::qualityFromName("economy"), VideoQuality::economy);
    EXPECT_EQ(remote::qualityFromName("Economy"), std::nullopt);
}

TEST(EncodedVideoBudgetTest, CorrectsAtMostEveryTwoSecondsAndGivesUpAfterThree)
{
    constexpr std::int64_t kSecond = 1'000'000;
    EncodedVideoBudget budget(VideoQuality::balanced, 1.0);
    EXPECT_EQ(budget.observe(1282, 722, 0), std::nullopt) << "two pixels over still fit";
    const auto first = budget.observe(1283, 720, kSecond);
    ASSERT_TRUE(first.has_value());
    EXPECT_DOUBLE_EQ(*first, 1283.0 / 1280.0);
    budget.accept(*first);
    EXPECT_EQ(budget.observe(2560, 1440, 2 * kSecond), std::nullopt) << "within two seconds of the last correction";

    const auto second = budget.observe(2560, 1440, 3 * kSecond + 1);
    ASSERT_TRUE(second.has_value());
    EXPECT_DOUBLE_EQ(*second, *first * 2.0) << "the frame's scale on top of the one in force";
    EXPECT_TRUE(budget.observe(2560, 1440, 6 * kSecond).has_value());
    EXPECT_EQ(failureOf([&] { budget.observe(2560, 1440, 9 * kSecond); }), "Encoder did not honor video budget");

    // A frame that fits in between starts the count again.
    EncodedVideoBudget reset(VideoQuality::balanced, 1.0);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(reset.observe(1920, 1080, i * 3 * kSecond).has_value());
    EXPECT_EQ(reset.observe(1280, 720, 10 * kSecond), std::nullopt);
    EXPECT_TRUE(reset.observe(1920, 1080, 13 * kSecond).has_value());

    // Unknown sizes are ignored; a correction beyond 64 fails.
    EXPECT_EQ(reset.observe("wide", 1080, 20 * kSecond), std::nullopt);
    EncodedVideoBudget steep(VideoQuality::economy, 40.0);
    EXPECT_EQ(failureOf([&] { steep.observe(3840, 2160, 0); }), "Invalid encoder scale");
    EXPECT_EQ(failureOf([] { EncodedVideoBudget(VideoQuality::economy, 0.5); }), "Invalid encoder scale");
}

// An offer as a WebRTC sender writes it: one send-only video section, bundled, DTLS-keyed.
std::string offer()
{
    return "v=0\r\n"
           "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
           "s=-\r\n"
           "t=0 0\r\n"
           "a=group:BUNDLE video0\r\n"
           "a=msid-semantic: WMS\r\n"
           "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\n"
           "c=IN IP4 0.0.0.0\r\n"
           "a=rtcp:9 IN IP4 0.0.0.0\r\n"
           "a=ice-ufrag:Xa3+\r\n"
           "a=ice-pwd:abcdefghijklmnopqrstuv/+\r\n"
           "a=fingerprint:sha-256 "
           "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89\r\n"
           "a=setup:actpass\r\n"
           "a=mid:video0\r\n"
           "a=sendonly\r\n"
           "a=rtcp-mux\r\n"
           "a=rtpmap:96 VP8/90000\r\n"
           "a=rtpmap:97 rtx/90000\r\n"
           "a=fmtp:97 apt=96\r\n";
}

std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

// The phone's answer to it: receive-only, the DTLS role taken, the fingerprint at session level.
std::string answer()
{
    std::string text = replaced(offer(), "a=setup:actpass", "a=setup:active");
    text = replaced(text, "a=sendonly", "a=recvonly");
    const std::string fingerprint =
        "a=fingerprint:sha-256 "
        "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89\r\n";
    text = replaced(text, fingerprint, "");
    return replaced(text, "a=msid-semantic: WMS\r\n", "a=msid-semantic: WMS\r\n" + fingerprint);
}

TEST(RemoteSdpPolicyTest, AdmitsOneBundledDtlsVideoSection)
{
    EXPECT_EQ(RemoteSdpPolicy::validate(offer(), RemoteSdpKind::screenOffer), "video0");
    EXPECT_EQ(RemoteSdpPolicy::validate(answer(), RemoteSdpKind::viewerAnswer), "video0");
    // Plain line ends and a trailing empty line change nothing.
    std::string lf = offer();
    for (auto at = lf.find("\r\n"); at != std::string::npos; at = lf.find("\r\n"))
        lf.erase(at, 1);
    EXPECT_EQ(RemoteSdpPolicy::validate(lf + "\n", RemoteSdpKind::screenOffer), "video0");
    EXPECT_EQ(RemoteSdpPolicy::validate(offer() + "\r\n", RemoteSdpKind::screenOffer), "video0");
    // The direction may stand at session level when the section has none.
    const std::string sessionDirection =
        replaced(replaced(offer(), "a=sendonly\r\n", ""), "t=0 0\r\n", "t=0 0\r\na=sendonly\r\n");
    EXPECT_EQ(RemoteSdpPolicy::validate(sessionDirection, RemoteSdpKind::screenOffer), "video0");
}

TEST(RemoteSdpPolicyTest, RefusesEverythingElse)
{
    std::string longSdp = offer();
    while (longSdp.size() <= RemoteSdpPolicy::kMaxBytes)
        longSdp += "a=x-filler:0123456789012345678901234567890123456789\r\n";
    std::string manyLines = offer();
    for (std::size_t i = 0; i < RemoteSdpPolicy::kMaxLines; ++i)
        manyLines += "a=x:1\r\n";

    const struct Case {
        const char* what;
        std::string sdp;
        RemoteSdpKind kind;
    } cases[] = {
        {"an audio section", offer() + "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:audio0\r\n", RemoteSdpKind::screenOffer},
        {"send and receive", replaced(offer(), "a=sendonly", "a=sendrecv"), RemoteSdpKind::screenOffer},
        {"two directions", replaced(offer(), "a=sendonly", "a=sendonly\r\na=inactive"), RemoteSdpKind::screenOffer},
        {"no direction", replaced(offer(), "a=sendonly\r\n", ""), RemoteSdpKind::screenOffer},
        {"no rtcp-mux", replaced(offer(), "a=rtcp-mux\r\n", ""), RemoteSdpKind::screenOffer},
        {"a bundle of two", replaced(offer(), "BUNDLE video0", "BUNDLE video0 audio0"), RemoteSdpKind::screenOffer},
        {"no bundle", replaced(offer(), "a=group:BUNDLE video0\r\n", ""), RemoteSdpKind::screenOffer},
        {"SDES keys", offer() + "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:abcd\r\n", RemoteSdpKind::screenOffer},
        {"offer taking a role", replaced(offer(), "a=setup:actpass", "a=setup:active"), RemoteSdpKind::screenOffer},
        {"answer leaving the role", replaced(answer(), "a=setup:active", "a=setup:actpass"), RemoteSdpKind::viewerAnswer},
        {"answer sending", replaced(answer(), "a=recvonly", "a=sendonly"), RemoteSdpKind::viewerAnswer},
        {"an offer as answer", offer(), RemoteSdpKind::viewerAnswer},
        {"two fingerprints that differ",
         replaced(offer(), "t=0 0\r\n", "t=0 0\r\na=fingerprint:sha-256 " + std::string(95, '0') + "\r\n"),
         RemoteSdpKind::screenOffer},
        {"a SHA-1 fingerprint", replaced(offer(), "sha-256 AB:", "sha-1 AB:"), RemoteSdpKind::screenOffer},
        {"a short ufrag", replaced(offer(), "ice-ufrag:Xa3+", "ice-ufrag:Xa3"), RemoteSdpKind::screenOffer},
        {"a pwd with a space", replaced(offer(), "ice-pwd:abcdef", "ice-pwd:abc def"), RemoteSdpKind::screenOffer},
        {"two mids", replaced(offer(), "a=mid:video0", "a=mid:video0\r\na=mid:video0"), RemoteSdpKind::screenOffer},
        {"a mid with a dot", replaced(replaced(offer(), "a=mid:video0", "a=mid:v.0"), "BUNDLE video0", "BUNDLE v.0"),
         RemoteSdpKind::screenOffer},
        {"a payload type over 127", replaced(offer(), "SAVPF 96 97", "SAVPF 96 128"), RemoteSdpKind::screenOffer},
        {"no payload type", replaced(offer(), "SAVPF 96 97", "SAVPF"), RemoteSdpKind::screenOffer},
        {"another port", replaced(offer(), "m=video 9 ", "m=video 5004 "), RemoteSdpKind::screenOffer},
        {"a lone carriage return", replaced(offer(), "s=-\r\n", "s=-\r"), RemoteSdpKind::screenOffer},
        {"a control character", replaced(offer(), "s=-", std::string("s=\x01")), RemoteSdpKind::screenOffer},
        {"a NUL", replaced(offer(), "s=-", std::string("s=\0", 3)), RemoteSdpKind::screenOffer},
        {"not starting with v=0", replaced(offer(), "v=0", "v=1"), RemoteSdpKind::screenOffer},
        {"an upper-case line", offer() + "A=x\r\n", RemoteSdpKind::screenOffer},
        {"a line of 4097 characters", offer() + "a=" + std::string(4095, 'x') + "\r\n", RemoteSdpKind::screenOffer},
        {"2049 lines", manyLines, RemoteSdpKind::screenOffer},
        {"over 64 KiB", longSdp, RemoteSdpKind::screenOffer},
        {"empty", "", RemoteSdpKind::screenOffer},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failureOf([&] { RemoteSdpPolicy::validate(c.sdp, c.kind); }), "Invalid video-only SDP") << c.what;
    }
    // Exactly at the limits is fine: 4096 characters (counted as characters, not bytes) and 2048 lines.
    EXPECT_EQ(RemoteSdpPolicy::validate(offer() + "a=" + std::string(4094, 'x') + "\r\n", RemoteSdpKind::screenOffer),
              "video0");
    std::string wide = offer() + "a=";
    for (int i = 0; i < 4094; ++i)
        wide += "ş";
    EXPECT_EQ(RemoteSdpPolicy::validate(wide, RemoteSdpKind::screenOffer), "video0");
}

} // namespace
} // namespace quenlo::test
