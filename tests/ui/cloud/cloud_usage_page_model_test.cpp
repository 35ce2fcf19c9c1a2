// The account statistics screen's model over phones' usage documents in the fake document
// database: the first read without a press, the three periods around the first of a month, an
// account without statistics, the confirmed and the refused reset, failures that keep the last
// summary, and leaving the screen while a request waits.
#include "cloud_pages_fixture.h"
#include "ui/cloud/cloud_usage_page_model.h"

#include <gtest/gtest.h>

namespace quenlo::test {
namespace {

using ui::CloudUsagePageModel;

const QDate kFirstOfMarch(2025, 3, 1);

Json counts(std::int64_t mouse, std::int64_t mouseMs = 0)
{
    return Json{{"mouse", mouse}, {"keyboard", 0}, {"mouseMs", mouseMs}, {"keyboardMs", 0}, {"gamepadMs", 0}};
}

// A phone's usage record with days and button counts.
Json phoneRecord(std::int64_t mouse, Json days, std::array<std::int64_t, 5> buttons, std::int64_t starts)
{
    return Json{{"v", 5},
                {"enabled", true},
                {"mouse", mouse},
                {"keyboard", 7},
                {"mouseMs", 90'061'000},
                {"keyboardMs", 999},
                {"gamepadMs", 0},
                {"days", std::move(days)},
                {"buttons", Json::array({buttons[0], buttons[1], buttons[2], buttons[3], buttons[4]})},
                {"gamepadStarts", starts}};
}

QStringList values(const QVariantList& rows)
{
    QStringList list;
    for (const QVariant& row : rows)
        list << row.toMap().value("value").toString();
    return list;
}

class CloudUsagePageTest : public CloudPagesFixture {
protected:

    void setEpoch(const std::string& epoch)
    {
        docs.put(path("sync/state"), FakeDocumentService::fields(std::nullopt, epoch));
    }
    void putUsage(int device, const Json& record, const std::string& epoch)
    {
        docs.put(path("usage/" + hex64(device)), FakeDocumentService::fields(dumpJson(record), epoch));
    }
    // Two phones of the current epoch, one of an old epoch (not counted).
    void twoPhones()
    {
        setEpoch(epoch48('a'));
        putUsage(1,
                 phoneRecord(20,
                             Json{{"2025-02-22", counts(1)},
                                  {"2025-02-23", counts(2)},
                                  {"2025-02-28", counts(3)},
                                  {"2025-03-01", counts(4, 61'000)}},
                             {5, 3, 1, 0, 1}, 2),
                 epoch48('a'));
        putUsage(2, phoneRecord(30, Json{{"2025-03-01", counts(10)}, {"2025-03-02", counts(5)}}, {9, 0, 0, 0, 0}, 1),
                 epoch48('a'));
        putUsage(3, phoneRecord(1000, Json::object(), {0, 0, 0, 0, 0}, 9), epoch48('b'));
    }
    std::unique_ptr<CloudUsagePageModel> open(std::shared_ptr<cloud::FirestoreStore> store = nullptr)
    {
        auto page = std::make_unique<CloudUsagePageModel>(store ? store : makeStoreShared(), &navigator,
                                                          [] { return kFirstOfMarch; });
        return page;
    }
    static void settle(const CloudUsagePageModel& page)
    {
        ASSERT_TRUE(pumpUntil([&] { return !page.busy(); }));
    }
};

TEST(UsageDuration, WholeHoursMinutesAndSecondsInEitherLanguage)
{
    struct Case {
        std::int64_t millis;
        const char* turkish;
        const char* english;
    } cases[] = {
        {90'061'000, "25 sa 1 dk 1 sn", "25 h 1 min 1 s"},
        {999, "0 sa 0 dk 0 sn", "0 h 0 min 0 s"},
        {0, "0 sa 0 dk 0 sn", "0 h 0 min 0 s"},
        {3'599'999, "0 sa 59 dk 59 sn", "0 h 59 min 59 s"},
        // The counter ceiling: hours without days and without grouping.
        {9'000'000'000'000'000, "2500000000 sa 0 dk 0 sn", "2500000000 h 0 min 0 s"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ui::usageDurationText(c.millis, false), QString::fromUtf8(c.turkish)) << c.millis;
        EXPECT_EQ(ui::usageDurationText(c.millis, true), QString::fromUtf8(c.english)) << c.millis;
    }
}

TEST_F(CloudUsagePageTest, OpensWithAReadAndShowsEachPeriodOnTheFirstOfAMonth)
{
    twoPhones();
    auto page = open();
    EXPECT_TRUE(page->busy()) << "the first read starts without a press";
    EXPECT_FALSE(page->hasResult());
    // Switching the period while the read runs is allowed and only redraws.
    page->setPeriod(CloudUsagePageModel::Week);
    page->setPeriod(CloudUsagePageModel::Total);
    settle(*page);
    ASSERT_TRUE(page->hasResult());
    EXPECT_EQ(page->message(), QString());
    EXPECT_EQ(page->devices(), 2);

    // Totals are the phones' all-time counters, not the sum of their days.
    EXPECT_EQ(values(page->counts()),
              (QStringList{"50", "14", "50 sa 2 dk 2 sn", "0 sa 0 dk 1 sn", "0 sa 0 dk 0 sn"}));
    page->setPeriod(CloudUsagePageModel::Today);
    EXPECT_EQ(values(page->counts()).mid(0, 3), (QStringList{"14", "0", "0 sa 1 dk 1 sn"}));
    // Seven calendar days back from 1 March: 23 February to 1 March (the 22nd and the 2nd of
    // March fall outside).
    page->setPeriod(CloudUsagePageModel::Week);
    EXPECT_EQ(values(page->counts()).at(0), QStringLiteral("19"));

    page->setEnglish(true);
    page->setPeriod(CloudUsagePageModel::Total);
    EXPECT_EQ(values(page->counts()).at(2), QStringLiteral("50 h 2 min 2 s"));

    // The details are all time whatever the period: 14 left, 3 right, 1 middle, 0 back,
    // 1 forward, and 31 clicks of no known button.
    page->setPeriod(CloudUsagePageModel::Today);
    EXPECT_EQ(values(page->buttons()), (QStringList{"14", "3", "1", "0", "1"}));
    EXPECT_EQ(page->unclassified(), QStringLiteral("31"));
    EXPECT_EQ(page->gamepadStarts(), QStringLiteral("3"));
}

TEST_F(CloudUsagePageTest, AnAccountWithoutStatisticsShowsZeros)
{
    auto page = open();
    settle(*page);
    ASSERT_TRUE(page->hasResult());
    EXPECT_EQ(page->message(), QString());
    EXPECT_EQ(page->devices(), 0);
    EXPECT_EQ(values(page->counts()),
              (QStringList{"0", "0", "0 sa 0 dk 0 sn", "0 sa 0 dk 0 sn", "0 sa 0 dk 0 sn"}));
    EXPECT_EQ(values(page->buttons()), (QStringList{"0", "0", "0", "0", "0"}));
    EXPECT_EQ(page->unclassified(), QString()) << "no unclassified row";
    EXPECT_EQ(page->gamepadStarts(), QStringLiteral("0"));
}

TEST_F(CloudUsagePageTest, ARefusedResetSendsNothingAndAConfirmedOneStartsANewEpoch)
{
    twoPhones();
    auto page = open();
    settle(*page);
    const std::size_t before = allRequests();

    page->reset();
    EXPECT_TRUE(page->resetDialogOpen());
    page->answerReset(false);
    EXPECT_FALSE(page->resetDialogOpen());
    EXPECT_FALSE(page->busy());
    QCoreApplication::processEvents();
    EXPECT_EQ(allRequests(), before);
    EXPECT_EQ(page->devices(), 2);

    page->reset();
    page->answerReset(true);
    EXPECT_TRUE(page->busy());
    settle(*page);
    EXPECT_EQ(page->message(), QString());
    const std::string epoch = docs.document(path("sync/state"))->fields["epoch"]["stringValue"].get<std::string>();
    EXPECT_TRUE(cloud::isCloudEpoch(epoch));
    EXPECT_NE(epoch, epoch48('a'));
    EXPECT_EQ(page->devices(), 0);
    EXPECT_EQ(values(page->counts()).at(0), QStringLiteral("0"));
}

TEST_F(CloudUsagePageTest, FailuresShowTheirTextAndKeepTheLastSummary)
{
    twoPhones();
    auto page = open();
    settle(*page);
    ASSERT_EQ(page->devices(), 2);
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool reset;
        const char* message;
    } cases[] = {
        {"erased account, reset", [&] { setEpoch(epoch48('0')); }, true,
         "Erişim izni yok. Hesap silme başlatıldıysa Ayarlar’dan tamamlayın."},
        {"unreadable phone record", [&] { setEpoch(epoch48('a')); putUsage(4, Json{{"v", 4}}, epoch48('a')); }, false,
         "İstatistik kaydı okunamadı; üzerine yazılmadı."},
        {"another device resets meanwhile", [&] {
             docs.erase(path("usage/" + hex64(4)));
             docs.beforeNextCommit([&] { setEpoch(epoch48('c')); });
         }, true, "Kayıt değişmiş veya bu cihazda daha eski bir sayım var. Özeti yenileyin; gerekiyorsa hesap sayımlarını sıfırlayın."},
    };
    for (const Case& c : cases) {
        c.arrange();
        if (c.reset) {
            page->reset();
            page->answerReset(true);
        } else {
            page->refresh();
        }
        settle(*page);
        EXPECT_EQ(page->message(), QString::fromUtf8(c.message)) << c.name;
        EXPECT_EQ(page->devices(), 2) << c.name;
        EXPECT_EQ(values(page->counts()).at(0), QStringLiteral("50")) << c.name;
    }
    // The next successful read clears the message and replaces the summary.
    page->refresh();
    EXPECT_EQ(page->message(), QString()) << "a run clears the message when it starts";
    settle(*page);
    EXPECT_EQ(page->devices(), 0);
}

TEST_F(CloudUsagePageTest, LeavingClosesTheStoreAndDropsTheRequest)
{
    twoPhones();
    auto gate = std::make_shared<ProviderGate>();
    Computer phoneless(*this, gate);
    auto page = open(phoneless.store);
    auto pushed = keepResult(navigator.push(QStringLiteral("CloudUsagePage"), page.get()), pageResult);
    ASSERT_TRUE(pumpUntil([&] { return gate->waiting == 1; }));
    ASSERT_TRUE(page->busy());

    EXPECT_TRUE(navigator.back()) << "leaving is allowed while a request waits";
    EXPECT_FALSE(navigator.contains(page.get()));
    ASSERT_TRUE(pumpUntil([&] { return pageResult.has_value(); }));
    EXPECT_TRUE(phoneless.store->isClosed());
    gate->open.resolve();
    QCoreApplication::processEvents();
    EXPECT_FALSE(page->hasResult()) << "the outcome is dropped";
    EXPECT_EQ(page->message(), QString());
    EXPECT_EQ(allRequests(), 0u);
    page->refresh();
    page->reset();
    EXPECT_FALSE(page->resetDialogOpen());
}

} // namespace
} // namespace quenlo::test
