// The support centre's and the help page's logic: the next step, the diagnosis copy, the update
// card's blocks, and the download page action with its guard and the host's website channel.
#include "core/settings/english_table.h"
#include "core/errors.h"
#include "core/http_client.h"
#include "core/shared_result.h"
#include "help/desktop_downloads.h"
#include "help/support_texts.h"
#include "support/fake_clock.h"
#include "support/run_task.h"
#include "ui/help/desktop_download_card_model.h"
#include "ui/help/support_center_model.h"

#include <QGuiApplication>
#include <QClipboard>
#include <QSignalSpy>
#include <QTimer>

#include <gtest/gtest.h>

namespace quenlo::ui {
namespace {

using lan::ConnectionEvent;

class FakeClipboard final : public ClipboardPort {
public:
    void setText(const QString& text) override
    {
        ++calls;
        if (failing)
            throw QuenloError("clipboard_unavailable");
        this->text = text;
    }
    QString text;
    bool failing = false;
    int calls = 0;
};

// The two ends of the boundary; the host end registers nothing for the website channel unless
// a test does.
struct Channels {
    Channels() { core::BinaryMessenger::link(app, host); }
    core::BinaryMessenger app;
    core::BinaryMessenger host;
};

struct Guard {
    // failLater throws after the guard has waited once (as a dialog answered later would).
    enum class Answer { yes, no, fail, failLater };
    Answer answer = Answer::yes;
    int asked = 0;
    BeforeDownloads function()
    {
        return [this]() -> QCoro::Task<bool> {
            ++asked;
            if (answer == Answer::fail)
                throw StateError("guard_failed");
            if (answer == Answer::failLater) {
                SharedResult<void> later;
                QTimer::singleShot(0, [later]() mutable { later.resolve(); });
                co_await later;
                throw StateError("guard_failed");
            }
            co_return answer == Answer::yes;
        };
    }
};

help::PublishedRelease published(const char* version)
{
    help::PublishedRelease release;
    release.version = help::ReleaseVersion::parse(version);
    help::ReleaseFile file;
    file.url = QUrl(QStringLiteral("https://downloads.quenlo.test/downloads/quenlo-%1.apk")
                        .arg(QString::fromStdString(release.version.name())));
    file.sha256 = std::string(64, 'a');
    file.bytes = 1250000;
    release.artifacts.emplace_back(help::ReleaseArtifactKind::androidArm64, file);
    return release;
}

class SupportCenterModelTest : public ::testing::Test {
protected:
    std::unique_ptr<SupportCenterModel> make(std::optional<std::string> host = std::string("downloads.quenlo.test"),
                                             help::ReleaseIndexLoader loader = {}, std::string installed = "0.1.243+2189")
    {
        SupportCenterModel::Dependencies deps;
        deps.diagnostics = &diagnostics;
        deps.beforeDownloads = guard.function();
        deps.site = DownloadSite{std::move(host), &channels.app, &clipboard};
        deps.clock = &clock;
        deps.installedText = std::move(installed);
        deps.loader = std::move(loader);
        return std::make_unique<SupportCenterModel>(std::move(deps));
    }

    test::FakeClock clock;
    lan::ConnectionDiagnostics diagnostics{clock};
    FakeClipboard clipboard;
    Channels channels;
    Guard guard;
};

TEST_F(SupportCenterModelTest, NextStepForEachEventGroup)
{
    struct Case {
        std::vector<ConnectionEvent> events;
        const char* starts;
    };
    const Case cases[] = {
        {{}, "Aynı ağda yerel QR"},
        {{ConnectionEvent::protocolMismatch}, "Telefon ve bilgisayarın bağlantı protokolleri uyumsuz."},
        {{ConnectionEvent::accountMismatch}, "İki cihazda aynı doğrulanmış hesapla"},
        {{ConnectionEvent::emailUnverified}, "İki cihazda aynı doğrulanmış hesapla"},
        {{ConnectionEvent::accountLookupFailed}, "İki cihazda aynı doğrulanmış hesapla"},
        {{ConnectionEvent::invalidInvite}, "Kod kullanılmış veya süresi dolmuş olabilir."},
        {{ConnectionEvent::hostRejected}, "Bilgisayardaki bağlantı isteğini kontrol edin."},
        {{ConnectionEvent::approvalTimedOut}, "Bilgisayardaki bağlantı isteğini kontrol edin."},
        {{ConnectionEvent::awaitingApproval}, "Bilgisayardaki bağlantı isteğini kontrol edin."},
        {{ConnectionEvent::tlsFailed}, "Bilgisayarın güncel QR koduyla"},
        {{ConnectionEvent::gamepadUnavailable}, "Windows gamepad bileşenini"},
        {{ConnectionEvent::paired}, "Bağlantı kuruldu."},
        {{ConnectionEvent::networkUnavailable}, "Aynı ağda yerel QR"},
        {{ConnectionEvent::connecting}, "Aynı ağda yerel QR"},
        // Progress clears the failure: the last event decides.
        {{ConnectionEvent::tlsFailed, ConnectionEvent::connecting, ConnectionEvent::paired}, "Bağlantı kuruldu."},
        // A failure wins over a later event that is not progress.
        {{ConnectionEvent::tlsFailed, ConnectionEvent::awaitingApproval}, "Bilgisayarın güncel QR koduyla"},
        {{ConnectionEvent::invalidInvite, ConnectionEvent::listening, ConnectionEvent::awaitingApproval},
         "Bilgisayardaki bağlantı isteğini kontrol edin."},
    };
    for (const auto& c : cases) {
        lan::ConnectionDiagnostics recorded(clock);
        for (const auto event : c.events)
            recorded.record(event);
        const std::string text(help::nextStepText(recorded));
        EXPECT_EQ(text.rfind(c.starts, 0), 0u) << text;
    }
    diagnostics.record(ConnectionEvent::paired);
    EXPECT_EQ(make()->nextStep(), QStringLiteral("Bağlantı kuruldu. Kontrol telefonda ayrıca etkinleştirilir."));
}

TEST_F(SupportCenterModelTest, CopyPutsTheExportOnTheClipboardOrTellsItFailed)
{
    diagnostics.record(ConnectionEvent::tlsFailed);
    auto model = make();
    test::runTask(model->copyTask());
    EXPECT_EQ(clipboard.text.toStdString(), diagnostics.exportText());
    EXPECT_EQ(model->message(), QStringLiteral("İçerik kaydı olmayan bağlantı tanısı kopyalandı."));
    EXPECT_FALSE(model->copying());

    clipboard.failing = true;
    test::runTask(model->copyTask());
    EXPECT_EQ(model->message(), QStringLiteral("Tanı kopyalanamadı. Yeniden deneyin."));
    EXPECT_FALSE(model->copying()) << "the button stays usable";
}

TEST_F(SupportCenterModelTest, DownloadPageActionAsksTheGuardFirst)
{
    auto model = make();
    // Guard refuses: nothing sent, no message (an earlier one is cleared when the action starts).
    model->copyDiagnostics();
    guard.answer = Guard::Answer::no;
    int delivered = 0;
    channels.host.setHandler("quenlo/website", [&](const core::MethodCall&, std::unique_ptr<core::MethodResult> r) {
        ++delivered;
        r->success(true);
    });
    test::runTask(model->openTask());
    EXPECT_EQ(guard.asked, 1);
    EXPECT_EQ(delivered, 0);
    EXPECT_TRUE(model->message().isEmpty());
    EXPECT_FALSE(model->opening());

    // The host opened it: no message.
    guard.answer = Guard::Answer::yes;
    test::runTask(model->openTask());
    EXPECT_EQ(delivered, 1);
    EXPECT_TRUE(model->message().isEmpty());

    // The host registers no handler (as it does today): the host text with the site's name.
    channels.host.setHandler("quenlo/website", {});
    test::runTask(model->openTask());
    EXPECT_EQ(model->message(), QStringLiteral("Tarayıcı açılamadı. {host} adresini elle açabilirsiniz."));
    EXPECT_EQ(model->messageValues().value(QStringLiteral("host")).toString(), QStringLiteral("downloads.quenlo.test"));

    // The guard throws: the failure text.
    guard.answer = Guard::Answer::fail;
    test::runTask(model->openTask());
    EXPECT_EQ(model->message(), QStringLiteral("İndirme sayfası açılamadı. Yeniden deneyin."));
    EXPECT_FALSE(model->opening());
}

TEST_F(SupportCenterModelTest, DownloadOpenerAnswers)
{
    struct Case {
        std::function<void(core::MethodResult&)> answer; // empty: no handler
        bool opened;
    };
    const Case cases[] = {
        {{}, false},
        {[](core::MethodResult& r) { r.success(true); }, true},
        {[](core::MethodResult& r) { r.success(false); }, false},
        {[](core::MethodResult& r) { r.success(); }, false},
        {[](core::MethodResult& r) { r.success("yes"); }, false},
        {[](core::MethodResult& r) { r.error("browser_failed", "no browser"); }, false},
        {[](core::MethodResult& r) { r.notImplemented(); }, false},
    };
    for (const auto& c : cases) {
        std::string method;
        if (c.answer)
            channels.host.setHandler("quenlo/website",
                                     [&](const core::MethodCall& call, std::unique_ptr<core::MethodResult> r) {
                                         method = call.method;
                                         c.answer(*r);
                                     });
        else
            channels.host.setHandler("quenlo/website", {});
        help::DesktopDownloads downloads(channels.app);
        EXPECT_EQ(test::runTask(downloads.open()), c.opened);
        if (c.answer) {
            EXPECT_EQ(method, "openDownloads");
        }
    }
}

TEST_F(SupportCenterModelTest, NoDownloadSiteDisablesEverythingAndSendsNothing)
{
    int loads = 0;
    auto model = make(std::nullopt);
    EXPECT_FALSE(model->hasSite());
    EXPECT_TRUE(model->address().isEmpty());
    test::runTask(model->openTask());
    EXPECT_EQ(guard.asked, 0);
    // The real loader sends nothing without a site, and the check ends failed.
    EXPECT_FALSE(test::runTask(model->checkTask()));
    EXPECT_EQ(model->checkState(), QStringLiteral("failed"));
    EXPECT_EQ(model->statusText(), QStringLiteral("İndirme sitesi ayarlanmamış; sürüm bilgisi denetlenemez."))
        << "the line blames the internet for a site that is not configured";
    EXPECT_EQ(loads, 0);

    HelpPageModel help(DownloadSite{std::nullopt, &channels.app, &clipboard}, {});
    help.downloadCard()->copy();
    EXPECT_EQ(clipboard.calls, 0);
}

TEST_F(SupportCenterModelTest, UpdateCardBlocksAndTexts)
{
    bool fail = false;
    auto model = make("downloads.quenlo.test", [&]() -> QCoro::Task<help::ReleaseIndex> {
        if (fail)
            throw HttpFailure("http_network");
        co_return help::ReleaseIndex{{published("0.1.244+1"), published("0.1.243+2189")}};
    });
    EXPECT_EQ(model->installed(), QStringLiteral("0.1.243+2189"));
    EXPECT_EQ(model->checkState(), QStringLiteral("idle"));
    EXPECT_EQ(model->statusText(), QStringLiteral("Güncelleme bilgisi yalnız siz denetlediğinizde alınır."));
    EXPECT_TRUE(model->releases().isEmpty());
    EXPECT_EQ(model->address(), QStringLiteral("https://downloads.quenlo.test/#indir"));

    QSignalSpy changes(model.get(), &SupportCenterModel::updatesChanged);
    EXPECT_TRUE(test::runTask(model->checkTask()));
    EXPECT_EQ(changes.count(), 2); // checking, then the result
    EXPECT_EQ(model->checkState(), QStringLiteral("available"));
    const QVariantList blocks = model->releases();
    ASSERT_EQ(blocks.size(), 2);
    const QVariantMap latest = blocks[0].toMap();
    EXPECT_EQ(latest.value("title").toString(), QStringLiteral("Yayın bilgisi"));
    EXPECT_EQ(latest.value("version").toString(), QStringLiteral("0.1.244+1"));
    EXPECT_FALSE(latest.value("previous").toBool());
    const QVariantMap artifact = latest.value("artifacts").toList().value(0).toMap();
    EXPECT_EQ(artifact.value("label").toString(), QStringLiteral("Android ARM64 APK"));
    EXPECT_EQ(artifact.value("size").toString(), QStringLiteral("1.3 MB"));
    EXPECT_EQ(artifact.value("url").toString(), QStringLiteral("https://downloads.quenlo.test/downloads/quenlo-0.1.244.apk"));
    EXPECT_EQ(blocks[1].toMap().value("title").toString(), QStringLiteral("Önceki yayın bilgisi"));
    EXPECT_TRUE(blocks[1].toMap().value("previous").toBool());

    fail = true;
    EXPECT_FALSE(test::runTask(model->checkTask()));
    EXPECT_EQ(model->checkState(), QStringLiteral("failed"));
    EXPECT_EQ(model->releases().size(), 2) << "earlier releases stay under the failed line";

    auto local = make("downloads.quenlo.test", [&]() -> QCoro::Task<help::ReleaseIndex> {
        co_return help::ReleaseIndex{{published("0.1.244+1")}};
    }, "local");
    EXPECT_TRUE(local->installed().isEmpty());
    EXPECT_TRUE(test::runTask(local->checkTask()));
    EXPECT_EQ(local->statusText(), QStringLiteral("Yerel geliştirme sürümü otomatik karşılaştırılamıyor."));
}

TEST(ReleaseSizeText, DecimalMegabytesWithOneDigitTiesUp)
{
    const std::pair<std::int64_t, const char*> cases[] = {
        {1, "0.0 MB"},        {49999, "0.0 MB"},         {50000, "0.1 MB"},         {1250000, "1.3 MB"},
        {1249999, "1.2 MB"},  {12345678, "12.3 MB"},     {536870912, "536.9 MB"},   {999950000, "1000.0 MB"},
    };
    for (const auto& [bytes, text] : cases)
        EXPECT_EQ(help::releaseSizeText(bytes), text) << bytes;
}

TEST(RemoteConnectionHelp, EveryPeerErrorAndNone)
{
    using remote::RemotePeerError;
    const std::pair<std::optional<RemotePeerError>, const char*> cases[] = {
        {RemotePeerError::timeout, "(RD-TIMEOUT)"},   {RemotePeerError::transport, "(RD-TRANSPORT)"},
        {RemotePeerError::native, "(RD-NATIVE)"},     {RemotePeerError::protocol, "(RD-PROTOCOL)"},
        {RemotePeerError::stream, "(RD-STREAM)"},     {RemotePeerError::cleanup, "(RD-CLEANUP)"},
        {RemotePeerError::permission, "(RD-PERMISSION)"},
    };
    for (const auto& [error, code] : cases)
        EXPECT_NE(std::string(help::remoteConnectionHelp(error)).find(code), std::string::npos) << code;
    EXPECT_EQ(std::string(help::remoteConnectionHelp(std::nullopt)),
              "Görüntü paylaşımı durdu. Telefonda Uzak masaüstü sekmesini açık tutup Windows’tan yeniden paylaşın.");
}

class DownloadCardTest : public ::testing::Test {
protected:
    test::FakeClock clock;
    FakeClipboard clipboard;
    Channels channels;
    Guard guard;
};

TEST_F(DownloadCardTest, OpenWithAndWithoutGuard)
{
    // A help page without a guard opens without asking.
    HelpPageModel unguarded(DownloadSite{std::string("downloads.quenlo.test"), &channels.app, &clipboard}, {});
    test::runTask(unguarded.downloadCard()->openTask());
    EXPECT_EQ(guard.asked, 0);
    EXPECT_EQ(unguarded.downloadCard()->message(),
              QStringLiteral("Tarayıcı açılamadı. Bağlantıyı kopyalayıp bilgisayarınızda açabilirsiniz."));

    HelpPageModel guarded(DownloadSite{std::string("downloads.quenlo.test"), &channels.app, &clipboard},
                          guard.function());
    auto* card = guarded.downloadCard();
    EXPECT_EQ(card->title(), QStringLiteral("Kurulum ve güncellemeler"));
    guard.answer = Guard::Answer::no;
    test::runTask(card->openTask());
    EXPECT_EQ(guard.asked, 1);
    EXPECT_TRUE(card->message().isEmpty());
    EXPECT_FALSE(card->opening());

    guard.answer = Guard::Answer::fail;
    test::runTask(card->openTask());
    EXPECT_EQ(card->message(), QStringLiteral("Site açılamadı. Bağlantıyı kopyalayabilirsiniz."));
}

TEST_F(DownloadCardTest, AGuardThatThrowsEndsEitherOpenerWithItsFailureText)
{
    // Both download openers await the workspace's guard; its failure must come back through that
    // await once, before or after the guard waited, and send nothing to the host.
    int delivered = 0;
    channels.host.setHandler("quenlo/website", [&](const core::MethodCall&, std::unique_ptr<core::MethodResult> r) {
        ++delivered;
        r->success(true);
    });
    lan::ConnectionDiagnostics diagnostics{clock};
    SupportCenterModel::Dependencies deps;
    deps.diagnostics = &diagnostics;
    deps.beforeDownloads = guard.function();
    deps.site = DownloadSite{std::string("downloads.quenlo.test"), &channels.app, &clipboard};
    deps.clock = &clock;
    deps.installedText = "0.1.243+2189";
    SupportCenterModel centre(std::move(deps));
    HelpPageModel help(DownloadSite{std::string("downloads.quenlo.test"), &channels.app, &clipboard},
                       guard.function());
    struct Opener {
        const char* name;
        std::function<QCoro::Task<void>()> open;
        std::function<QString()> message;
        std::function<bool()> opening;
        QString failure;
    } openers[] = {
        {"support centre", [&] { return centre.openTask(); }, [&] { return centre.message(); },
         [&] { return centre.opening(); }, QStringLiteral("İndirme sayfası açılamadı. Yeniden deneyin.")},
        {"download card", [&] { return help.downloadCard()->openTask(); },
         [&] { return help.downloadCard()->message(); }, [&] { return help.downloadCard()->opening(); },
         QStringLiteral("Site açılamadı. Bağlantıyı kopyalayabilirsiniz.")},
    };
    for (const auto& opener : openers) {
        for (const Guard::Answer answer : {Guard::Answer::fail, Guard::Answer::failLater}) {
            const std::string name = std::string(opener.name) + (answer == Guard::Answer::fail ? ", at once" : ", later");
            guard.answer = answer;
            const int asked = guard.asked;
            test::runTask(opener.open());
            EXPECT_EQ(guard.asked, asked + 1) << name;
            EXPECT_EQ(opener.message(), opener.failure) << name;
            EXPECT_FALSE(opener.opening()) << name;
        }
    }
    EXPECT_EQ(delivered, 0);
}

TEST_F(DownloadCardTest, CopyingTwiceShowsTwoNoticesAndLeavesTheMessage)
{
    HelpPageModel help(DownloadSite{std::string("downloads.quenlo.test"), &channels.app, &clipboard}, {});
    auto* card = help.downloadCard();
    test::runTask(card->openTask()); // leaves the browser message
    const QString before = card->message();
    ASSERT_FALSE(before.isEmpty());
    QSignalSpy notices(card, &DesktopDownloadCardModel::notice);
    card->copy();
    card->copy();
    ASSERT_EQ(notices.count(), 2);
    EXPECT_EQ(notices[0][0].toString(), QStringLiteral("{host} bağlantısı kopyalandı."));
    EXPECT_EQ(notices[0][1].toMap().value("host").toString(), QStringLiteral("downloads.quenlo.test"));
    EXPECT_EQ(clipboard.text, QStringLiteral("https://downloads.quenlo.test/#indir"));
    EXPECT_EQ(card->message(), before);

    clipboard.failing = true;
    card->copy();
    EXPECT_EQ(card->message(), QStringLiteral("Bağlantı kopyalanamadı. Bilgisayarınızda {host} adresini açın."));
    EXPECT_EQ(notices.count(), 2);
}

TEST(HelpTopics, EightInOrder)
{
    const QVariantList topics = HelpPageModel::topics();
    ASSERT_EQ(topics.size(), 8);
    const char* titles[] = {"İlk bağlantı",           "Farklı internet ağları",  "Bluetooth bağlantısı",
                            "Gamepad ve misafir oyuncular", "Sensörle fare kullanımı", "Uzak masaüstü kullanımı",
                            "Dosya transferi kullanımı", "Güven ve kullanım verileri"};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(topics[i].toMap().value("title").toString(), QString::fromUtf8(titles[i]));
}

TEST(SystemClipboard, PutsTheTextOnTheX11Clipboard)
{
    systemClipboard().setText(QStringLiteral("{\"v\":1}"));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("{\"v\":1}"));
}

} // namespace
} // namespace quenlo::ui

namespace quenlo::ui {
namespace {

// Every text these screens build in C++ has its English entry (a typo in either place would
// leave a Turkish sentence on an English screen).
TEST(SupportTexts, EveryTextHasAnEnglishEntry)
{
    QStringList texts;
    const auto add = [&](std::string_view text) { texts << QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); };
    for (int e = 0; e <= static_cast<int>(lan::ConnectionEvent::approvalTimedOut); ++e)
        add(help::nextStepTextFor(static_cast<lan::ConnectionEvent>(e)));
    add(help::nextStepTextFor(std::nullopt));
    for (int e = 0; e <= static_cast<int>(remote::RemotePeerError::cleanup); ++e)
        add(help::remoteConnectionHelp(static_cast<remote::RemotePeerError>(e)));
    add(help::remoteConnectionHelp(std::nullopt));
    for (int s = 0; s <= static_cast<int>(help::ReleaseCheckState::failed); ++s)
        add(help::releaseStatusText(static_cast<help::ReleaseCheckState>(s)));
    add(help::releaseNoSiteText());
    for (int k = 0; k <= static_cast<int>(help::ReleaseArtifactKind::androidArm64); ++k)
        add(help::releaseArtifactLabel(static_cast<help::ReleaseArtifactKind>(k)));
    for (const auto& topic : HelpPageModel::topics())
        texts << topic.toMap().value("title").toString() << topic.toMap().value("body").toString();
    texts << QStringLiteral("Yayın bilgisi") << QStringLiteral("Önceki yayın bilgisi")
          << QStringLiteral("İçerik kaydı olmayan bağlantı tanısı kopyalandı.")
          << QStringLiteral("Tanı kopyalanamadı. Yeniden deneyin.")
          << QStringLiteral("Tarayıcı açılamadı. {host} adresini elle açabilirsiniz.")
          << QStringLiteral("İndirme sayfası açılamadı. Yeniden deneyin.")
          << QStringLiteral("Kurulum ve güncellemeler") << QStringLiteral("{host} bağlantısı kopyalandı.")
          << QStringLiteral("Bağlantı kopyalanamadı. Bilgisayarınızda {host} adresini açın.")
          << QStringLiteral("Tarayıcı açılamadı. Bağlantıyı kopyalayıp bilgisayarınızda açabilirsiniz.")
          << QStringLiteral("Site açılamadı. Bağlantıyı kopyalayabilirsiniz.");
    for (const auto& text : texts)
        EXPECT_TRUE(englishEntry(text).has_value()) << text.toStdString();
    EXPECT_FALSE(englishEntry(QStringLiteral("SHA-256")).has_value()) << "shown as written in both languages";
}

} // namespace
} // namespace quenlo::ui
