// Usage records, their decode rules and the merge of the phones' documents of one epoch.
#include <array>
#include "cloud/usage_stats.h"
#include "cloud_test_support.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <random>

namespace quenlo::test {
namespace {

using cloud::UsageDate;
using cloud::UsagePeriod;
using cloud::UsageStats;
using Kind = FakeDocumentService::RequestKind;

std::string decodeCode(const std::string& text)
{
    try {
        UsageStats::decode(text);
    } catch (const QuenloError& e) {
        return e.code();
    }
    return "none";
}

Json v2(std::int64_t mouse = 10)
{
    return Json{{"v", 2}, {"enabled", true}, {"mouse", mouse}, {"keyboard", 5}, {"mouseMs", 100}, {"keyboardMs", 50}, {"gamepadMs", 0}};
}

Json dayCounts(std::int64_t mouse)
{
    return Json{{"mouse", mouse}, {"keyboard", 0}, {"mouseMs", 0}, {"keyboardMs", 0}, {"gamepadMs", 0}};
}

TEST(UsageRecord, DecodeTable)
{
    Json v1 = v2();
    v1.erase("gamepadMs");
    v1["v"] = 1;
    Json v4 = v2();
    v4["v"] = 4;
    Json v2days = v2();
    v2days["days"] = Json{{"2025-03-01", dayCounts(1)}};
    Json v5 = v2();
    v5["v"] = 5;
    v5["buttons"] = Json::array({3, 2, 1, 0, 0});
    v5["gamepadStarts"] = 2;
    Json v5over = v5;
    v5over["buttons"] = Json::array({11, 0, 0, 0, 0});
    Json v5badList = v5;
    v5badList["buttons"] = Json::array({1, 2, 3, 4});
    Json v5starts = v5;
    v5starts["gamepadStarts"] = -1;
    Json v3 = v2();
    v3["v"] = 3;
    v3["days"] = Json{{"2025-03-01", dayCounts(4)}, {"2025-03-02", dayCounts(6)}};
    Json tooMuch = v3;
    tooMuch["days"]["2025-03-03"] = dayCounts(1);
    Json noDays = v3;
    noDays["days"] = Json::object();
    Json manyDays = v3;
    manyDays["mouse"] = 1000;
    manyDays["days"] = Json::object();
    for (int i = 0; i < 401; ++i) {
        const int day = i % 28 + 1, month = i / 28 % 12 + 1, year = 2020 + i / 336;
        manyDays["days"][UsageStats::dayKey({year, month, day})] = dayCounts(0);
    }
    Json feb30 = v3;
    feb30["days"] = Json{{"2024-02-30", dayCounts(1)}};
    Json shortKey = v3;
    shortKey["days"] = Json{{"2024-2-03", dayCounts(1)}};
    Json badDay = v3;
    badDay["days"] = Json{{"2024-02-03", Json{{"mouse", 1}}}};
    Json negative = v2(-1);
    Json huge = v2(9'000'000'000'000'001);
    Json real = v2();
    real["mouse"] = 1.0;
    Json strangerKey = v3;
    strangerKey["days"] = Json{{"2025-03-01", Json{{"mouse", 1}, {"keyboard", 0}, {"mouseMs", 0}, {"keyboardMs", 0}, {"wheel", 0}}}};
    Json sixKeys = v3;
    sixKeys["days"]["2025-03-01"]["wheel"] = 0;
    Json realDay = v3;
    realDay["days"]["2025-03-02"]["gamepadMs"] = 1.5;
    Json dayArray = v3;
    dayArray["days"]["2025-03-02"] = Json::array({1, 0, 0, 0, 0});
    Json leapDay = v3;
    leapDay["days"] = Json{{"2024-02-29", dayCounts(1)}};
    Json notLeap = v3;
    notLeap["days"] = Json{{"2023-02-29", dayCounts(1)}};
    Json month13 = v3;
    month13["days"] = Json{{"2024-13-01", dayCounts(1)}};
    Json disabledText = v2();
    disabledText["enabled"] = "yes";

    struct Case {
        const char* label;
        std::string text;
        const char* code;
    };
    std::vector<Case> cases = {
        {"v1", dumpJson(v1), "none"},
        {"v2", dumpJson(v2()), "none"},
        {"v3", dumpJson(v3), "none"},
        {"v5", dumpJson(v5), "none"},
        {"v4", dumpJson(v4), "invalid_stats"},
        {"v2 with days", dumpJson(v2days), "invalid_stats"},
        {"enabled not a boolean", dumpJson(disabledText), "invalid_stats"},
        {"array", "[]", "invalid_stats"},
        {"not JSON", "{", "invalid_json"},
        {"65,537 characters", dumpJson(v2()) + std::string(65'537, ' '), "invalid_stats"},
        {"negative", dumpJson(negative), "invalid_usage_counts"},
        {"over the ceiling", dumpJson(huge), "invalid_usage_counts"},
        {"real number", dumpJson(real), "invalid_usage_counts"},
        {"buttons over mouse", dumpJson(v5over), "invalid_usage_details"},
        {"four buttons", dumpJson(v5badList), "invalid_mouse_counts"},
        {"negative starts", dumpJson(v5starts), "invalid_usage_details"},
        {"no days", dumpJson(noDays), "invalid_usage_days"},
        {"401 days", dumpJson(manyDays), "invalid_usage_days"},
        {"30 February", dumpJson(feb30), "invalid_usage_day"},
        {"unpadded month", dumpJson(shortKey), "invalid_usage_day"},
        {"day without its counts", dumpJson(badDay), "invalid_usage_counts"},
        {"days over the total", dumpJson(tooMuch), "invalid_usage_totals"},
        {"day with a stranger key", dumpJson(strangerKey), "invalid_usage_counts"},
        {"day with six keys", dumpJson(sixKeys), "invalid_usage_counts"},
        {"day with a real number", dumpJson(realDay), "invalid_usage_counts"},
        {"day as an array", dumpJson(dayArray), "invalid_usage_counts"},
        {"29 February of a leap year", dumpJson(leapDay), "none"},
        {"29 February of another year", dumpJson(notLeap), "invalid_usage_day"},
        {"month 13", dumpJson(month13), "invalid_usage_day"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decodeCode(c.text), c.code) << c.label;

    EXPECT_EQ(UsageStats::decode(dumpJson(v1)).gamepadMs, 0);
    auto five = UsageStats::decode(dumpJson(v5));
    EXPECT_EQ(five.buttons["right"], 2);
    EXPECT_THROW((void)five.buttons["side"], std::invalid_argument);
    EXPECT_EQ(five.unclassifiedMouse(), 4);
}

// What decode makes of a text: the code of its failure, or the record's values in one line.
std::string outcome(const std::function<UsageStats()>& read)
{
    try {
        const UsageStats s = read();
        std::string line = std::to_string(s.mouse) + "," + std::to_string(s.keyboard) + "," + std::to_string(s.mouseMs)
            + "," + std::to_string(s.keyboardMs) + "," + std::to_string(s.gamepadMs) + ",s" + std::to_string(s.gamepadStarts);
        for (auto c : s.buttons.counts())
            line += ",b" + std::to_string(c);
        for (const auto& [day, counts] : s.days)
            line += ";" + day + "=" + std::to_string(counts.mouse) + "/" + std::to_string(counts.keyboard) + "/"
                + std::to_string(counts.mouseMs) + "/" + std::to_string(counts.keyboardMs) + "/"
                + std::to_string(counts.gamepadMs);
        return line;
    } catch (const QuenloError& e) {
        return e.code();
    }
}

// decode reads plain records without the JSON tree; whatever the text, it must answer exactly what
// the tree reader answers. Texts that the plain reader must leave to the tree (forms the strict
// parser reads differently or refuses) sit beside plain ones, and each is checked both ways.
TEST(UsageRecord, PlainReaderAnswersAsTheTree)
{
    const std::string plain3 = R"({"v":3,"enabled":false,"mouse":10,"keyboard":20,"mouseMs":30,"keyboardMs":40,"gamepadMs":50,)"
                               R"("days":{"2025-03-02":{"gamepadMs":5,"keyboardMs":4,"mouseMs":3,"keyboard":2,"mouse":1},)"
                               R"("2024-02-29":{"mouse":6,"keyboard":7,"mouseMs":8,"keyboardMs":9,"gamepadMs":10}}})";
    const std::string plain5 = R"({"v":5,"enabled":true,"mouse":9000000000000000,"keyboard":0,"mouseMs":0,"keyboardMs":0,)"
                               R"("gamepadMs":0,"buttons":[1,2,3,4,5],"gamepadStarts":7})";
    auto with = [](std::string text, const std::string& from, const std::string& to) {
        const auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return text.replace(at, from.size(), to);
    };
    struct Case {
        const char* label;
        std::string text;
        bool readPlainly; // the plain reader gives the record itself
        const char* code; // decode's answer: a failure's code, or "none"
    };
    const std::vector<Case> cases = {
        {"compact v3", plain3, true, "none"},
        {"v5 at the ceiling", plain5, true, "none"},
        {"white space of every kind", with(with(plain3, "{\"v\"", " \r\n\t{ \"v\" \t"), "}}}", "} \n} \r}\t\n"), true, "none"},
        {"pretty printed", Json::parse(plain3).dump(2), true, "none"},
        {"byte-order mark", "\xEF\xBB\xBF" + plain3, false, "none"},
        {"escaped key", with(plain3, "\"mouse\":10", "\"mo\\u0075se\":10"), false, "none"},
        {"negative zero", with(plain3, "\"keyboard\":2,", "\"keyboard\":-0,"), false, "none"},
        {"leading zero", with(plain3, "\"mouse\":10", "\"mouse\":010"), false, "invalid_json"},
        {"fraction", with(plain3, "\"mouse\":10", "\"mouse\":10.0"), false, "invalid_usage_counts"},
        {"exponent", with(plain3, "\"mouse\":10", "\"mouse\":1e1"), false, "invalid_usage_counts"},
        {"one over the ceiling", with(plain5, "9000000000000000", "9000000000000001"), false, "invalid_usage_counts"},
        {"past 64 bits", with(plain5, "9000000000000000", "18446744073709551616"), false, "invalid_usage_counts"},
        {"version as a real", with(plain3, "\"v\":3", "\"v\":3.0"), false, "invalid_stats"},
        {"null", with(plain3, "\"enabled\":false", "\"enabled\":null"), false, "invalid_stats"},
        {"repeated key", with(plain3, "\"mouse\":10", "\"mouse\":10,\"mouse\":10"), false, "invalid_json"},
        {"repeated day", with(plain3, "\"2024-02-29\"", "\"2025-03-02\""), false, "invalid_json"},
        {"repeated day counter", with(plain3, "\"keyboard\":2,", "\"mouse\":2,"), false, "invalid_json"},
        {"text after the record", plain3 + "x", false, "invalid_json"},
        {"two records", plain3 + plain3, false, "invalid_json"},
        {"control character in a key", with(plain3, "\"enabled\"", "\"enab\tled\""), false, "invalid_json"},
        {"DEL in a key", with(plain3, "\"enabled\"", "\"enab\x7fled\""), false, "invalid_stats"},
        {"unknown key", with(plain3, "\"enabled\"", "\"enabler\""), false, "invalid_stats"},
        {"days over the totals", with(plain3, "\"mouse\":10", "\"mouse\":6"), false, "invalid_usage_totals"},
        {"buttons over the mouse count", with(plain5, "9000000000000000", "14"), false, "invalid_usage_details"},
        {"six buttons", with(plain5, "[1,2,3,4,5]", "[1,2,3,4,5,6]"), false, "invalid_mouse_counts"},
        {"not a date", with(plain3, "2024-02-29", "2023-02-29"), false, "invalid_usage_day"},
        {"v3 without days", with(plain3, "\"v\":3", "\"v\":2"), false, "invalid_stats"},
        {"v1 with the gamepad", with(plain3, "\"v\":3", "\"v\":1"), false, "invalid_stats"},
        {"empty days", R"({"v":3,"enabled":true,"mouse":0,"keyboard":0,"mouseMs":0,"keyboardMs":0,"gamepadMs":0,"days":{}})",
         false, "invalid_usage_days"},
        {"longer than the limit", plain3 + std::string(65'537, ' '), false, "invalid_stats"},
    };
    for (const auto& c : cases) {
        const std::string tree = outcome([&] { return UsageStats::decodeThroughTree(c.text); });
        EXPECT_EQ(outcome([&] { return UsageStats::decode(c.text); }), tree) << c.label;
        const bool failed = !tree.empty() && std::isalpha(static_cast<unsigned char>(tree[0]));
        EXPECT_EQ(failed ? tree : std::string("none"), c.code) << c.label;
        const auto quick = cloud::readPlainUsageRecord(c.text);
        EXPECT_EQ(quick.has_value(), c.readPlainly) << c.label;
        if (quick) {
            EXPECT_EQ(outcome([&] { return *quick; }), tree) << c.label;
        }
    }

    // Random damage to plain records: every text the plain reader takes, the tree reads the same.
    std::mt19937 random(20251215);
    const std::string alphabet = "{}[]:,\"\\ \t0123456789-+.eEtrufalsn\x7f\xc3\xa9vmdy";
    int taken = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string text = round % 2 ? plain3 : plain5;
        const int edits = 1 + static_cast<int>(random() % 3);
        for (int e = 0; e < edits; ++e) {
            const std::size_t at = random() % text.size();
            const char c = alphabet[random() % alphabet.size()];
            switch (random() % 4) {
            case 0:
                text[at] = c;
                break;
            case 1:
                text.insert(at, 1, c);
                break;
            case 2:
                text.erase(at, 1);
                break;
            default:
                // A digit changed: values move while the text stays plain.
                if (text[at] >= '0' && text[at] <= '9')
                    text[at] = static_cast<char>('0' + random() % 10);
            }
        }
        const auto quick = cloud::readPlainUsageRecord(text);
        if (!quick)
            continue;
        ++taken;
        ASSERT_EQ(outcome([&] { return *quick; }), outcome([&] { return UsageStats::decodeThroughTree(text); })) << text;
    }
    EXPECT_GT(taken, 1000) << "the damage left enough records plain to compare";
}

// A day's counters are read by name, whatever order the phone wrote them in.
TEST(UsageRecord, DayCountersByName)
{
    const std::string text = R"({"v":3,"enabled":true,"mouse":10,"keyboard":20,"mouseMs":30,"keyboardMs":40,"gamepadMs":50,)"
                             R"("days":{"2025-03-02":{"gamepadMs":5,"keyboardMs":4,"mouseMs":3,"keyboard":2,"mouse":1},)"
                             R"("2025-03-01":{"keyboard":7,"mouse":6,"gamepadMs":10,"mouseMs":8,"keyboardMs":9}}})";
    const UsageStats stats = UsageStats::decode(text);
    ASSERT_EQ(stats.days.size(), 2u);
    const cloud::UsageCounts& second = stats.days.at("2025-03-02");
    EXPECT_EQ((std::array{second.mouse, second.keyboard, second.mouseMs, second.keyboardMs, second.gamepadMs}),
              (std::array<std::int64_t, 5>{1, 2, 3, 4, 5}));
    const cloud::UsageCounts& first = stats.days.at("2025-03-01");
    EXPECT_EQ((std::array{first.mouse, first.keyboard, first.mouseMs, first.keyboardMs, first.gamepadMs}),
              (std::array<std::int64_t, 5>{6, 7, 8, 9, 10}));
    EXPECT_EQ(stats.days.begin()->first, "2025-03-01");
}

TEST(UsageRecord, Periods)
{
    UsageStats stats(100, 100, 100, 100, 100);
    for (const char* key : {"2025-02-24", "2025-02-25", "2025-02-28", "2025-03-03", "2025-03-04"})
        stats.days[key] = cloud::UsageCounts{1, 0, 0, 0, 0};
    EXPECT_EQ(stats.period(UsagePeriod::week, UsageDate{2025, 3, 3}).mouse, 3);
    EXPECT_EQ(stats.period(UsagePeriod::today, UsageDate{2025, 3, 3}).mouse, 1);
    EXPECT_EQ(stats.period(UsagePeriod::total, UsageDate{2025, 3, 3}).mouse, 100);
    EXPECT_EQ(UsageStats::dayKey({25, 3, 7}), "0025-03-07");
}

class CloudUsageTest : public CloudFixture {
protected:
    std::unique_ptr<cloud::FirestoreStore> store = makeStore();
    void setEpoch(const std::string& epoch) { docs.put(path("sync/state"), FakeDocumentService::fields(std::nullopt, epoch)); }
    void putUsage(int device, const Json& record, const std::string& epoch)
    {
        docs.put(path("usage/" + hex64(device)), FakeDocumentService::fields(dumpJson(record), epoch));
    }
};

TEST_F(CloudUsageTest, MergesTheCurrentEpochOnly)
{
    putUsage(1, v2(), epoch48('a'));
    EXPECT_EQ(runTask(cloud::readCloudUsage(*store)).devices, 0) << "no state document";

    setEpoch(epoch48('a'));
    Json big = v2(9'000'000'000'000'000);
    Json withDays = v2();
    withDays["v"] = 3;
    withDays["days"] = Json{{"2025-03-01", dayCounts(10)}};
    Json withButtons = v2(10);
    withButtons["v"] = 5;
    withButtons["buttons"] = Json::array({8, 2, 0, 0, 0});
    withButtons["gamepadStarts"] = 1;
    putUsage(2, big, epoch48('a'));
    putUsage(3, withDays, epoch48('a'));
    putUsage(4, withButtons, epoch48('b')); // an older epoch
    auto result = runTask(cloud::readCloudUsage(*store));
    EXPECT_EQ(result.devices, 3);
    EXPECT_EQ(result.stats.mouse, 9'000'000'000'000'000) << "held at the ceiling";
    EXPECT_EQ(result.stats.keyboard, 15);
    EXPECT_EQ(result.stats.gamepadStarts, 0);
    EXPECT_EQ(result.stats.days.at("2025-03-01").mouse, 10);

    putUsage(4, withButtons, epoch48('a'));
    result = runTask(cloud::readCloudUsage(*store));
    EXPECT_EQ(result.devices, 4);
    EXPECT_EQ(result.stats.buttons["left"], 8);
    EXPECT_EQ(result.stats.gamepadStarts, 1);

    // One unreadable phone record fails the whole read.
    putUsage(5, Json{{"v", 4}}, epoch48('a'));
    EXPECT_EQ(cloudCode(cloud::readCloudUsage(*store)), "invalidData");

    setEpoch(std::string(cloud::kErasureEpoch));
    EXPECT_EQ(cloudCode(cloud::readCloudUsage(*store)), "denied");
    EXPECT_EQ(cloudCode(cloud::resetCloudUsage(*store)), "denied");
    EXPECT_EQ(cloudCode(cloud::aggregateCloudUsage(*store, std::string(cloud::kErasureEpoch))), "denied");
    EXPECT_EQ(cloudCode(cloud::aggregateCloudUsage(*store, "abc")), "invalidData");
}

TEST_F(CloudUsageTest, DaysAreFittedUnderTheTotals)
{
    setEpoch(epoch48('a'));
    Json phone = v2(100);
    phone["v"] = 3;
    phone["days"] = Json::object();
    // 300 days on each of two phones, 50 of them shared: 550 distinct days, the newest 400 kept.
    for (int p = 0; p < 2; ++p) {
        Json record = phone;
        for (int i = 0; i < 300; ++i) {
            const int n = i + p * 250;
            record["days"][UsageStats::dayKey({2020 + n / 336, n / 28 % 12 + 1, n % 28 + 1})] = dayCounts(i == 299 ? 60 : 0);
        }
        record["days"][UsageStats::dayKey({2019, 1, 1})] = dayCounts(40);
        putUsage(p, record, epoch48('a'));
    }
    auto result = runTask(cloud::readCloudUsage(*store));
    EXPECT_LE(result.stats.days.size(), 400u);
    std::int64_t sum = 0;
    for (const auto& [key, counts] : result.stats.days)
        sum += counts.mouse;
    EXPECT_EQ(result.stats.mouse, 200);
    EXPECT_EQ(sum, 120) << "the two newest days fit; older ones are dropped past 400 or zeroed";
    EXPECT_FALSE(result.stats.days.count("2019-01-01"));
}

TEST_F(CloudUsageTest, ResetAndEpochRaces)
{
    putUsage(1, v2(), epoch48('a'));
    auto fresh = runTask(cloud::resetCloudUsage(*store));
    EXPECT_EQ(fresh.devices, 0);
    auto* state = docs.document(path("sync/state"));
    ASSERT_NE(state, nullptr);
    const std::string epoch = state->fields["epoch"]["stringValue"].get<std::string>();
    EXPECT_TRUE(cloud::isCloudEpoch(epoch));
    EXPECT_NE(epoch, std::string(cloud::kErasureEpoch));

    // A reset racing another writer of the state document conflicts and writes nothing.
    docs.beforeNextCommit([&] { setEpoch(epoch48('c')); });
    EXPECT_EQ(cloudCode(cloud::resetCloudUsage(*store)), "conflict");
    EXPECT_EQ(docs.document(path("sync/state"))->fields["epoch"]["stringValue"], epoch48('c'));

    // The epoch changing during every one of three attempts.
    int listings = 0;
    docs.setOverride(Kind::list, [&](const RecordedRequest&) -> std::optional<FakeHttpReply> {
        setEpoch(epoch48(static_cast<char>('a' + ++listings % 6)));
        return std::nullopt;
    });
    EXPECT_EQ(cloudCode(cloud::readCloudUsage(*store)), "conflict");
    EXPECT_EQ(listings, 3);
    // Changing during the first attempt only: the second gives the result.
    listings = 0;
    docs.setOverride(Kind::list, [&](const RecordedRequest&) -> std::optional<FakeHttpReply> {
        if (++listings == 1)
            setEpoch(epoch48('a'));
        return std::nullopt;
    });
    EXPECT_EQ(runTask(cloud::readCloudUsage(*store)).devices, 1);
    EXPECT_EQ(listings, 2);
}

} // namespace
} // namespace quenlo::test
