#include "core/errors.h"
#include "lan/identity/pairing_invite.h"

#include <gtest/gtest.h>

#include <array>
#include <set>

namespace quenlo::lan {
namespace {

constexpr std::int64_t kInviteSecond = 1000 * 1000;

std::string inviteFailCode(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const QuenloError& e) {
        return e.code();
    }
    return "no failure";
}

class PairingInviteTest : public ::testing::Test {
protected:
    std::int64_t now = 5 * kInviteSecond;
    PairingInvite invite{[this] { return now; }};
};

TEST_F(PairingInviteTest, CodeFormatIsNineDigitsWithoutLeadingZero)
{
    EXPECT_FALSE(invite.available()) << "no code before the first renew";
    auto nine = [](const std::string& code) {
        if (code.size() != 9 || code[0] < '1' || code[0] > '9')
            return false;
        for (char c : code)
            if (c < '0' || c > '9')
                return false;
        return true;
    };
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        invite.renew();
        EXPECT_TRUE(nine(invite.code())) << "code #" << i << " has the wrong form";
        seen.insert(invite.code());
    }
    EXPECT_GT(seen.size(), 190u);
}

TEST(PairingCode, DrawsAreSpreadOverTheWholeRange)
{
    // A coarse check that the draw covers 100000000..999999999 evenly: 9 buckets by first digit.
    std::array<int, 10> buckets{};
    const int draws = 9000;
    for (int i = 0; i < draws; ++i)
        ++buckets[drawPairingCode()[0] - '0'];
    EXPECT_EQ(buckets[0], 0);
    for (int d = 1; d <= 9; ++d)
        EXPECT_NEAR(buckets[d], draws / 9, 200) << "first digit " << d;
}

TEST_F(PairingInviteTest, LivesFor120SecondsByTheClock)
{
    invite.renew();
    const std::string code = invite.code();
    now += 120 * kInviteSecond - 1;
    EXPECT_TRUE(invite.available());
    now += 1;
    EXPECT_FALSE(invite.available());
    EXPECT_TRUE(invite.code() == code) << "expiry keeps the code";
    EXPECT_EQ(inviteFailCode([&] { invite.consume(code); }), "invalid_invite");
    invite.renew();
    EXPECT_TRUE(invite.available());
    EXPECT_NO_THROW(invite.consume(invite.code()));
}

TEST_F(PairingInviteTest, FiveFailuresSpendTheCode)
{
    invite.renew();
    const std::string code = invite.code();
    const std::string wrong = code == "123456789" ? "987654321" : "123456789";
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(inviteFailCode([&] { invite.consume(wrong); }), "invalid_invite");
    EXPECT_TRUE(invite.available());
    EXPECT_NO_THROW(invite.consume(code)) << "four wrong codes then the right one succeed";

    invite.renew();
    const std::string fresh = invite.code();
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(inviteFailCode([&] { invite.consume(""); }), "invalid_invite") << "an empty code always counts";
    EXPECT_FALSE(invite.available());
    EXPECT_EQ(inviteFailCode([&] { invite.consume(fresh); }), "invalid_invite");
    EXPECT_EQ(invite.failures(), 6) << "a try on a spent code still counts";

    invite.renew();
    EXPECT_EQ(invite.failures(), 0);
    EXPECT_NO_THROW(invite.consume(invite.code()));
}

TEST_F(PairingInviteTest, OneUseOnly)
{
    invite.renew();
    const std::string code = invite.code();
    invite.consume(code);
    EXPECT_FALSE(invite.available());
    EXPECT_EQ(inviteFailCode([&] { invite.consume(code); }), "invalid_invite");
    EXPECT_EQ(invite.failures(), 1);
}

// The hello compares through matches(): the current code only, whatever the length of a guess,
// without counting a try (consume counts it).
TEST_F(PairingInviteTest, MatchesOnlyTheCurrentCodeAndCountsNothing)
{
    EXPECT_FALSE(invite.matches("")) << "no code before the first renew";
    invite.renew();
    const std::string code = invite.code();
    std::string lastDigitMoved = code;
    lastDigitMoved.back() = lastDigitMoved.back() == '9' ? '0' : static_cast<char>(lastDigitMoved.back() + 1);
    EXPECT_TRUE(invite.matches(code));
    for (const std::string& guess : {std::string(), code.substr(0, 8), code + "0", lastDigitMoved, " " + code})
        EXPECT_FALSE(invite.matches(guess)) << guess;
    EXPECT_EQ(invite.failures(), 0);
    EXPECT_TRUE(invite.available());
}

TEST_F(PairingInviteTest, RenewInvalidatesThePreviousCodeAtOnce)
{
    invite.renew();
    std::string old = invite.code();
    do
        invite.renew();
    while (invite.code() == old);
    EXPECT_EQ(inviteFailCode([&] { invite.consume(old); }), "invalid_invite");
}

TEST_F(PairingInviteTest, FailureTextNeverCarriesTheCode)
{
    invite.renew();
    try {
        invite.consume("000000000");
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()).find(invite.code()), std::string::npos);
        EXPECT_EQ(std::string(e.what()).find("000000000"), std::string::npos);
    }
}

const std::string kFp(64, 'a');

TEST(PairingDetails, RefusesWhatAPhoneCouldNotUse)
{
    struct Case {
        const char* host;
        int port;
        const char* code;
    } refused[] = {
        {"127.0.0.1", 41435, "123456789"},    {"8.8.8.8", 41435, "123456789"},
        {"192.168.1.020", 41435, "123456789"}, {"fe80::1", 41435, "123456789"},
        {"::ffff:192.168.1.20", 41435, "123456789"},
        {"192.168.1.20", 0, "123456789"},      {"192.168.1.20", 65536, "123456789"},
        {"192.168.1.20", 41435, "12345678"},   {"192.168.1.20", 41435, "1234567890"},
        {"192.168.1.20", 41435, "12345678a"},  {"192.168.1.20", 41435, "١٢٣٤٥٦٧٨٩"},
        {"pc.local", 41435, "123456789"},      {" 192.168.1.20", 41435, "123456789"},
        {"192.168.1", 41435, "123456789"},     {"", 41435, "123456789"},
    };
    for (const auto& c : refused)
        EXPECT_EQ(inviteFailCode([&] { PairingDetails(c.code, kFp, c.host, c.port); }), "invalid_pairing")
            << c.host << " port " << c.port;
    EXPECT_EQ(inviteFailCode([&] { PairingDetails("123456789", std::string(63, 'a'), "192.168.1.20", 41435); }),
              "invalid_fingerprint");
    EXPECT_EQ(inviteFailCode([&] { PairingDetails("123456789", kFp, "10.0.0.1", 65535); }), "no failure");
    EXPECT_EQ(inviteFailCode([&] { PairingDetails("123456789", kFp, "172.16.5.4", 1); }), "no failure");
}

TEST(PairingDetails, EncodesTheLocalPairingUri)
{
    std::string spaced;
    for (int i = 0; i < 32; ++i)
        spaced += (i ? ":" : "") + std::string("AB");
    PairingDetails details("123456789", spaced, "192.168.1.20", 41435);
    std::string expected = "quenlo://pair?v=1&host=192.168.1.20&port=41435&fp=";
    for (int i = 0; i < 32; ++i)
        expected += "ab";
    expected += "&code=123456789";
    EXPECT_EQ(details.encode(), expected);
    EXPECT_EQ(details.fingerprint().size(), 64u);
}

} // namespace
} // namespace quenlo::lan
