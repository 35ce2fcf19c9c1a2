#include "core/crypto.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/random_id.h"
#include "core/serial_queue.h"
#include "core/shared_result.h"
#include "core/text.h"
#include "support/fake_clock.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <set>

namespace quenlo {
namespace {

TEST(RandomId, HasFormAndDiffers)
{
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        auto id = randomId();
        EXPECT_TRUE(isRandomId(id));
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 50u);
}

TEST(RandomId, RefusesOtherForms)
{
    const std::string good(48, 'a');
    EXPECT_TRUE(isRandomId(good));
    for (const std::string& bad : {std::string(47, 'a'), std::string(49, 'a'), std::string(48, 'A'),
                                  std::string(47, 'a') + "g", std::string(), std::string(47, 'a') + " "})
        EXPECT_FALSE(isRandomId(bad)) << bad;
}

TEST(Text, Utf16LengthAndControlCharacters)
{
    struct Case {
        std::string text;
        std::size_t units;
        bool control;
    } cases[] = {
        {"abc", 3, false},
        {"\xC3\xA7", 1, false},             // ç
        {"\xF0\x9F\x98\x80", 2, false},     // emoji outside the basic plane
        {"a\tb", 3, true},
        {"\x7F", 1, true},
        {"\xC2\x80", 1, false},             // U+0080 is not screened
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf16Length(c.text), c.units) << c.text;
        EXPECT_EQ(hasControlCodePoint(c.text), c.control) << c.text;
    }
}

TEST(Text, StrictUtf8)
{
    EXPECT_TRUE(isValidUtf8("h\xC3\xA9llo"));
    for (const std::string& bad : {std::string("\xC3"), std::string("\xC0\xAF"), std::string("\xED\xA0\x80"),
                            std::string("\xF4\x90\x80\x80"), std::string("\x80")})
        EXPECT_FALSE(isValidUtf8(bad));
}

TEST(Json, StrictParse)
{
    EXPECT_EQ(parseJsonStrict(R"({"a":1,"b":[1,2]})")["b"][1], 2);
    for (const std::string& bad : {std::string(R"({"a":1,"a":2})"), std::string(R"({"x":{"a":1,"a":1}})"), std::string("{"),
                            std::string("{\"a\":\"\xC3\"}"), std::string("")}) {
        try {
            parseJsonStrict(bad);
            ADD_FAILURE() << "accepted " << bad;
        } catch (const FormatError& e) {
            EXPECT_EQ(e.code(), "invalid_json");
        }
    }
}

// A repeated key is refused in an object of any size: small objects are searched member by
// member, larger ones through a set filled once they grow.
TEST(Json, RepeatedKeysInLargeObjects)
{
    // `keys` distinct keys k0, k1, ..., with `repeated` written again after the `repeatAt`-th.
    auto objectOf = [](std::size_t keys, std::size_t repeatAt, const std::string& repeated = "k0") {
        std::string text = "{";
        for (std::size_t i = 0; i < keys; ++i) {
            text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
            if (i + 1 == repeatAt)
                text += ",\"" + repeated + "\":1";
        }
        return text + "}";
    };
    struct Case {
        const char* name;
        std::string text;
        bool accepted;
    };
    const std::size_t none = 0; // no repeat
    const Case cases[] = {
        {"15 keys", objectOf(15, none), true},
        {"repeat as the 16th member", objectOf(15, 15), false},
        {"repeat as the 17th member", objectOf(16, 16), false},
        {"repeat as the 18th member", objectOf(20, 17), false},
        {"repeat of a key added after the set was filled", objectOf(40, 30, "k20"), false},
        {"repeat of the key that filled the set", objectOf(40, 30, "k16"), false},
        {"repeat far into a document", objectOf(500, 499), false},
        {"500 distinct keys", objectOf(500, none), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.accepted) {
            Json value;
            ASSERT_NO_THROW(value = parseJsonStrict(c.text, kDocumentJsonLimits));
            // Order kept and every member readable.
            EXPECT_EQ(value.begin().key(), "k0");
            EXPECT_EQ(value["k14"], 0);
            continue;
        }
        try {
            parseJsonStrict(c.text, kDocumentJsonLimits);
            ADD_FAILURE() << "accepted";
        } catch (const FormatError& e) {
            EXPECT_EQ(e.code(), "invalid_json");
        }
    }
}

// Objects of many keys and deep nesting are refused while parsing; every message size the system
// uses still passes, including 64 KiB media messages.
TEST(Json, KeyCountAndDepthBounds)
{
    auto objectOf = [](std::size_t keys) {
        std::string text = "{";
        for (std::size_t i = 0; i < keys; ++i)
            text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
        return text + "}";
    };
    auto nested = [](int depth, char open, char close) {
        std::string text(static_cast<std::size_t>(depth), open);
        if (open == '{') {
            text.clear();
            for (int i = 0; i < depth; ++i)
                text += i + 1 < depth ? "{\"a\":" : "{";
        }
        return text + std::string(static_cast<std::size_t>(depth), close);
    };
    struct Case {
        std::string name;
        std::string text;
        bool accepted;
    };
    const std::string media = R"({"type":"offer","sdp":")" + std::string(65536 - 32, 'v') + R"("})";
    const Case cases[] = {
        {"64 keys", objectOf(kMaxJsonObjectKeys), true},
        {"65 keys", objectOf(kMaxJsonObjectKeys + 1), false},
        {"900 keys", objectOf(900), false},
        {"65 keys inside an array", "[" + objectOf(kMaxJsonObjectKeys + 1) + "]", false},
        {"65 keys deep inside", R"({"a":{"b":)" + objectOf(kMaxJsonObjectKeys + 1) + "}}", false},
        {"many objects of 64 keys", "[" + objectOf(64) + "," + objectOf(64) + "," + objectOf(64) + "]", true},
        {"8 nested arrays", nested(kMaxJsonDepth, '[', ']'), true},
        {"9 nested arrays", nested(kMaxJsonDepth + 1, '[', ']'), false},
        {"8 nested objects", nested(kMaxJsonDepth, '{', '}'), true},
        {"9 nested objects", nested(kMaxJsonDepth + 1, '{', '}'), false},
        {"4096 nested arrays", nested(4096, '[', ']'), false},
        {"64 KiB media message", media, true},
        {"frame with a key chord",
         R"({"v":1,"session":"s","epoch":"e","seq":1,"command":"mouseShortcut","payload":{"button":"back","down":true,"keys":["Control","C"]}})",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.accepted) {
            EXPECT_NO_THROW(parseJsonStrict(c.text));
            continue;
        }
        try {
            parseJsonStrict(c.text);
            ADD_FAILURE() << "accepted";
        } catch (const FormatError& e) {
            EXPECT_EQ(e.code(), "invalid_json");
        }
    }
    EXPECT_EQ(parseJsonStrict(media)["sdp"].get_ref<const std::string&>().size(), 65536u - 32);
}

TEST(Json, IntegersAndOrder)
{
    auto v = parseJsonStrict(R"({"z":1,"a":1.0,"m":-3,"big":18446744073709551615})");
    EXPECT_TRUE(isJsonInteger(v["z"]));
    EXPECT_FALSE(isJsonInteger(v["a"]));
    EXPECT_EQ(jsonInt64(v["m"]), -3);
    EXPECT_EQ(jsonInt64(v["big"]), std::nullopt);
    EXPECT_EQ(dumpJson(v), R"({"z":1,"a":1.0,"m":-3,"big":18446744073709551615})");
    EXPECT_TRUE(hasExactKeys(v, {"a", "z", "m", "big"}));
    EXPECT_FALSE(hasExactKeys(v, {"a", "z", "m"}));
    Json s = {{"t", "\xC3\xA7"}};
    EXPECT_EQ(dumpJson(s), "{\"t\":\"\xC3\xA7\"}");
}

TEST(Crypto, Sha256AndFingerprint)
{
    EXPECT_EQ(sha256Hex(QByteArray("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    Sha256Stream s;
    s.update(QByteArray("a"));
    s.update(QByteArray("bc"));
    EXPECT_EQ(s.finish(), sha256(QByteArray("abc")));

    const std::string fp = "BA:78:16:BF:8F:01:CF:EA:41:41:40:DE:5D:AE:22:23:B0:03:61:A3:96:17:7A:9C:B4:10:FF:61:F2:00:15:AD";
    EXPECT_EQ(normalizeFingerprint(fp), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_THROW(normalizeFingerprint("ab"), FormatError);
    EXPECT_THROW(normalizeFingerprint(std::string(63, 'a') + "g"), FormatError);
}

TEST(Crypto, CanonicalBase64)
{
    EXPECT_EQ(base64DecodeCanonical("YWJj"), QByteArray("abc"));
    EXPECT_EQ(base64DecodeCanonical("YWI="), QByteArray("ab"));
    for (const char* bad : {"YWJ", "YWI", "YWJ=", "Y WJj", "YWJj\n", "YW-j"})
        EXPECT_EQ(base64DecodeCanonical(bad), std::nullopt) << bad;
    EXPECT_EQ(base64UrlDecode(base64UrlEncode(QByteArray("\xfb\xff", 2))), QByteArray("\xfb\xff", 2));
}

TEST(SharedResult, EveryWaiterGetsTheSameOutcome)
{
    SharedResult<int> result;
    int sum = 0;
    auto waiter = [&]() -> QCoro::Task<void> { sum += co_await result; };
    auto a = waiter();
    auto b = waiter();
    EXPECT_EQ(sum, 0);
    EXPECT_TRUE(result.resolve(21));
    EXPECT_FALSE(result.resolve(5));
    EXPECT_EQ(sum, 42);
    EXPECT_EQ(test::runTask(result.wait()), 21);

    SharedResult<void> failing;
    failing.reject(std::make_exception_ptr(StateError("closed")));
    EXPECT_THROW(test::runTask(failing.wait()), StateError);
}

TEST(SerialQueue, SameKeyRunsInOrderOtherKeysDoNotWait)
{
    test::FakeClock clock;
    SerialQueue queue;
    std::vector<std::string> log;
    auto op = [&](std::string name, std::int64_t delay, bool fail) {
        return [&, name, delay, fail]() -> QCoro::Task<int> {
            log.push_back(name + "+");
            co_await clock.sleep(delay);
            log.push_back(name + "-");
            if (fail)
                throw StateError("boom");
            co_return 1;
        };
    };
    auto t1 = queue.run("k", op("a", 100, true));
    auto t2 = queue.run("k", op("b", 10, false));
    auto t3 = queue.run("other", op("c", 50, false));
    EXPECT_EQ(log, (std::vector<std::string>{"a+", "c+"}));
    EXPECT_EQ(test::runTask(std::move(t2), clock), 1);
    EXPECT_EQ(log, (std::vector<std::string>{"a+", "c+", "c-", "a-", "b+", "b-"}));
    EXPECT_THROW(test::runTask(std::move(t1), clock), StateError);
    EXPECT_EQ(queue.activeKeys(), 0u);
}

TEST(FakeClockTest, TimersFireInOrderAndCancel)
{
    test::FakeClock clock;
    std::vector<int> fired;
    auto h1 = clock.schedule(300, [&] { fired.push_back(3); });
    auto h2 = clock.schedule(100, [&] { fired.push_back(1); });
    auto h3 = clock.schedule(200, [&] { fired.push_back(2); });
    h3.cancel();
    const auto start = clock.nowMicros();
    clock.advance(250);
    EXPECT_EQ(fired, std::vector<int>{1});
    clock.advance(50);
    EXPECT_EQ(fired, (std::vector<int>{1, 3}));
    EXPECT_EQ(clock.nowMicros() - start, 300);

    int ticks = 0;
    auto every = clock.every(50 * kMicrosPerMilli, [&] { ++ticks; });
    clock.advanceMillis(175);
    EXPECT_EQ(ticks, 3);
    every.cancel();
    clock.advanceMillis(500);
    EXPECT_EQ(ticks, 3);

    const auto wall = clock.wallMillis();
    clock.setWall(wall - 60'000);
    EXPECT_EQ(clock.wallMillis(), wall - 60'000);
}

// Real time runs on its own; a step fires what falls due on the way, in due order, and what is
// left fires that much sooner in real time.
TEST(SteppableClockTest, RunsInRealTimeAndStepsForward)
{
    test::SteppableClock clock;
    std::vector<int> fired;
    const auto start = clock.nowMicros();
    auto soon = clock.schedule(20 * kMicrosPerMilli, [&] { fired.push_back(0); });
    ASSERT_TRUE(test::pumpUntil([&] { return !fired.empty(); }, std::chrono::seconds(5)));
    EXPECT_GE(clock.nowMicros() - start, 20 * kMicrosPerMilli);

    auto h3 = clock.schedule(90 * kMicrosPerSecond, [&] { fired.push_back(3); });
    auto h1 = clock.schedule(30 * kMicrosPerSecond, [&] { fired.push_back(1); });
    auto h2 = clock.schedule(60 * kMicrosPerSecond, [&] { fired.push_back(2); });
    auto gone = clock.schedule(40 * kMicrosPerSecond, [&] { fired.push_back(-1); });
    gone.cancel();
    const auto wall = clock.wallMillis();
    clock.advance(61 * kMicrosPerSecond);
    EXPECT_EQ(fired, (std::vector<int>{0, 1, 2}));
    EXPECT_GE(clock.wallMillis() - wall, 61'000);
    EXPECT_EQ(clock.pendingTimers(), 1u);
    // 29 s were left; a step of 28.9 s leaves 0.1 s, which real time then covers.
    clock.advance(28'900 * kMicrosPerMilli);
    EXPECT_EQ(fired.size(), 3u);
    ASSERT_TRUE(test::pumpUntil([&] { return fired.size() == 4; }, std::chrono::seconds(5)));
    EXPECT_EQ(fired.back(), 3);
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(SystemClockTest, SleepWaitsRealTime)
{
    auto& clock = systemClock();
    const auto start = clock.nowMicros();
    test::runTask(clock.sleep(20 * kMicrosPerMilli));
    EXPECT_GE(clock.nowMicros() - start, 20 * kMicrosPerMilli);
}

} // namespace
} // namespace quenlo
