// The local profile editor's view model over the real profile store (on the fake encrypted store)
// and a real page navigator: the nickname rule at the save, the compare-and-set with its conflict
// and reload, the repair of an unreadable record, and the photo pick through the real normaliser.
#include "cloud/local_profile.h"
#include "core/settings/control_settings_vault.h"
#include "core/storage/storage_keys.h"
#include "fakes/fake_encrypted_store.h"
#include "support/run_task.h"
#include "ui/common/page_navigator.h"
#include "ui/cloud/profile_editor_page_model.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QImageWriter>
#include <QTemporaryDir>
#include <QTest>

#include <qcoro/qcorotimer.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace quenlo::test {
namespace {

using cloud::LocalProfile;
using cloud::LocalProfileStore;
using ui::PageNavigator;
using ui::ProfileEditorPageModel;

const std::string kEditorScope = accountScopeString("test-web-api-key");
const std::string kUid = "uid-ada";
const QString kBadNickname = QStringLiteral(
    "Takma ad en fazla 32 karakter olabilir; harf, rakam, boşluk, nokta, tire ve alt çizgi kullanın.");

bool editorWaitFor(const std::function<bool()>& condition, int ms = 10000)
{
    return QTest::qWaitFor(condition, ms);
}

QByteArray editorJpegOf(QSize size, QColor colour)
{
    QImage picture(size, QImage::Format_RGB32);
    picture.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter(&buffer, "jpeg").write(picture);
    return bytes;
}

// A small valid photo (what a normalised pick would give).
QByteArray smallPhoto()
{
    return editorJpegOf(QSize(16, 16), Qt::green);
}

QString letters(char32_t letter, int count)
{
    return QString::fromStdU32String(std::u32string(static_cast<std::size_t>(count), letter));
}

struct PageResult {
    bool left = false;
    QVariant value;
};

QCoro::Task<void> showEditorPage(PageNavigator& navigator, QObject* model, PageResult& result)
{
    auto pushing = navigator.push(QStringLiteral("ProfileEditorPage"), model);
    result.value = co_await std::move(pushing);
    result.left = true;
}

class ProfileEditorPageTest : public ::testing::Test {
protected:
    FakeEncryptedStore encrypted;
    ControlSettingsVault vault{encrypted, kEditorScope, kUid};
    LocalProfileStore store{vault, kEditorScope, kUid};
    PageNavigator navigator;
    std::unique_ptr<ProfileEditorPageModel> page;
    PageResult result;
    cloud::PhotoFileChooser chooser = [](cloud::PhotoFileDialogRequest) -> QCoro::Task<std::optional<QString>> {
        co_return std::nullopt;
    };

    void open(const LocalProfile& profile)
    {
        result = {};
        page = std::make_unique<ProfileEditorPageModel>(profile, store, chooser, &navigator);
        auto showing = showEditorPage(navigator, page.get(), result);
        (void)showing;
    }
    void saveAndSettle()
    {
        page->save();
        ASSERT_TRUE(editorWaitFor([&] { return result.left || !page->busy(); }));
    }
    LocalProfile stored() { return runTask(store.load()); }
};

TEST_F(ProfileEditorPageTest, TheNicknameRuleDecidesAtTheSave)
{
    struct Case {
        const char* name;
        QString typed;
        std::optional<QString> saved; // nothing: the nickname message, the page stays
    };
    const Case cases[] = {
        {"32 letters", QString(32, u'ş'), QString(32, u'ş')},
        {"33 letters", QString(33, u'a'), std::nullopt},
        {"a slash", QStringLiteral("Ada/Lovelace"), std::nullopt},
        {"an emoji", QStringLiteral("Ada 🙂"), std::nullopt},
        // Letters outside the Basic Multilingual Plane take two units each: the field counts 17
        // characters, the rule counts 34 units.
        {"17 letters outside the BMP", letters(U'𝐀', 17), std::nullopt},
        {"16 letters outside the BMP", letters(U'𝐀', 16), letters(U'𝐀', 16)},
        {"blanks around", QStringLiteral("  Ada Lovelace_1.0-b  "), QStringLiteral("Ada Lovelace_1.0-b")},
        {"empty", QString(), QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        runTask(encrypted.remove(store.key()));
        open(LocalProfile());
        page->setName(c.typed);
        saveAndSettle();
        if (c.saved) {
            ASSERT_TRUE(result.left);
            ASSERT_TRUE(result.value.canConvert<LocalProfile>());
            const LocalProfile saved = result.value.value<LocalProfile>();
            EXPECT_EQ(saved.nickname(), c.saved->toStdString());
            EXPECT_EQ(saved, stored());
        } else {
            EXPECT_FALSE(result.left);
            EXPECT_TRUE(navigator.isTopmost(page.get()));
            EXPECT_EQ(page->message(), kBadNickname);
            EXPECT_EQ(page->name(), c.typed); // the draft stays as typed
            EXPECT_FALSE(encrypted.value(store.key()).has_value());
            navigator.close(page.get());
        }
        page.reset();
    }
}

TEST_F(ProfileEditorPageTest, TheFieldCutsAtCharactersAndNeverInsideAPair)
{
    EXPECT_EQ(ProfileEditorPageModel::fieldLimited(QString(40, u'a')), QString(32, u'a'));
    // 17 pairs fit the field's 32 characters whole.
    EXPECT_EQ(ProfileEditorPageModel::fieldLimited(letters(U'𝐀', 17)), letters(U'𝐀', 17));
    EXPECT_EQ(ProfileEditorPageModel::fieldLimited(letters(U'𝐀', 40)), letters(U'𝐀', 32));
    EXPECT_EQ(ProfileEditorPageModel::fieldLimited(QString(31, u'a') + letters(U'𝐀', 2)),
              QString(31, u'a') + letters(U'𝐀', 1));
    EXPECT_EQ(ProfileEditorPageModel::fieldLength(letters(U'𝐀', 17)), 17);
}

TEST_F(ProfileEditorPageTest, AChangedRecordIsReportedAndTheReloadLetsTheNextSaveThrough)
{
    const LocalProfile ada("Ada", std::nullopt);
    ASSERT_TRUE(runTask(store.saveIfUnchanged(LocalProfile(), ada)));
    open(ada);
    page->setName(QStringLiteral("Ada L"));
    // Cloud sync rewrites the record while the page is open.
    const LocalProfile fromCloud("Grace", smallPhoto());
    ASSERT_TRUE(runTask(store.saveIfUnchanged(ada, fromCloud)));
    saveAndSettle();
    EXPECT_FALSE(result.left);
    EXPECT_TRUE(page->conflict());
    EXPECT_EQ(page->message(), QStringLiteral("Profil siz düzenlerken değişti. Taslağınız korunuyor; güncel kaydı "
                                              "yükleyip yeniden düzenleyin."));
    EXPECT_EQ(page->name(), QStringLiteral("Ada L"));
    EXPECT_EQ(stored(), fromCloud);

    // "Vazgeç" keeps the draft; the reload takes the stored values.
    page->reload();
    EXPECT_EQ(page->dialogKind(), QStringLiteral("reload"));
    page->save(); // a dialog over the page: the save does nothing
    EXPECT_FALSE(page->busy());
    page->answerConfirmation(false);
    EXPECT_EQ(page->name(), QStringLiteral("Ada L"));
    page->reload();
    page->answerConfirmation(true);
    ASSERT_TRUE(editorWaitFor([&] { return !page->busy(); }));
    EXPECT_EQ(page->name(), QStringLiteral("Grace"));
    EXPECT_TRUE(page->hasPhoto());
    EXPECT_FALSE(page->conflict());
    EXPECT_TRUE(page->message().isEmpty());

    page->setName(QStringLiteral("Grace H"));
    saveAndSettle();
    ASSERT_TRUE(result.left);
    EXPECT_EQ(result.value.value<LocalProfile>(), LocalProfile("Grace H", smallPhoto()));
    EXPECT_EQ(stored(), LocalProfile("Grace H", smallPhoto()));
}

TEST_F(ProfileEditorPageTest, AnUnreadableRecordIsRepairedOnRequestAndTheSameDraftSaves)
{
    encrypted.set(store.key(), "garbage");
    open(LocalProfile("Ada", std::nullopt));
    page->setName(QStringLiteral("Ada Lovelace"));
    saveAndSettle();
    EXPECT_FALSE(result.left);
    EXPECT_TRUE(page->unreadable());
    EXPECT_EQ(page->message(), QStringLiteral("Bu cihazdaki profil kaydı okunamıyor. Sıfırlamadan yeni kayıt "
                                              "yazılmadı; taslağınız korunuyor."));
    EXPECT_EQ(encrypted.value(store.key()), std::optional<std::string>("garbage"));

    page->repair();
    EXPECT_EQ(page->dialogKind(), QStringLiteral("repair"));
    page->answerConfirmation(false);
    EXPECT_EQ(encrypted.value(store.key()), std::optional<std::string>("garbage"));
    page->repair();
    page->answerConfirmation(true);
    ASSERT_TRUE(editorWaitFor([&] { return !page->busy(); }));
    EXPECT_FALSE(page->unreadable());
    EXPECT_EQ(page->message(), QStringLiteral("Yerel kayıt sıfırlandı. Taslağınızı kaydedebilir veya geri dönüp "
                                              "buluttaki profili alabilirsiniz."));
    EXPECT_EQ(page->name(), QStringLiteral("Ada Lovelace"));
    saveAndSettle();
    ASSERT_TRUE(result.left);
    EXPECT_EQ(stored(), LocalProfile("Ada Lovelace", std::nullopt));

    // A record that turned readable before the repair ran: the page offers the reload instead.
    encrypted.set(store.key(), "garbage");
    open(LocalProfile());
    saveAndSettle();
    ASSERT_TRUE(page->unreadable());
    page->repair();
    encrypted.set(store.key(), LocalProfile("Grace", std::nullopt).encode());
    page->answerConfirmation(true);
    ASSERT_TRUE(editorWaitFor([&] { return !page->busy(); }));
    EXPECT_FALSE(page->unreadable());
    EXPECT_TRUE(page->conflict());
    EXPECT_EQ(page->message(), QStringLiteral("Kayıt artık okunabilir veya değişmiş. Güncel profili yükleyin."));
    EXPECT_EQ(stored().nickname(), "Grace");
}

TEST_F(ProfileEditorPageTest, LeavingWithoutSavingReturnsNothing)
{
    open(LocalProfile("Ada", smallPhoto()));
    page->setName(QStringLiteral("Grace"));
    page->removePhoto();
    EXPECT_FALSE(page->hasPhoto());
    EXPECT_TRUE(page->photoSource().isEmpty());
    EXPECT_TRUE(navigator.back());
    ASSERT_TRUE(editorWaitFor([&] { return result.left; }));
    EXPECT_FALSE(result.value.isValid());
    EXPECT_FALSE(encrypted.value(store.key()).has_value());
}

TEST_F(ProfileEditorPageTest, APickedPhotoGoesThroughTheRealNormaliser)
{
    QTemporaryDir dir;
    const QString big = dir.filePath(QStringLiteral("big.jpg"));
    const QString broken = dir.filePath(QStringLiteral("broken.jpg"));
    {
        QFile file(big);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(editorJpegOf(QSize(1200, 800), QColor(200, 30, 30)));
        QFile bad(broken);
        ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
        bad.write("\xFF\xD8 this is no picture \xFF\xD9");
    }
    // The chooser answers what the test sets; each answer waits for the test's go.
    std::optional<QString> answer;
    bool go = false;
    chooser = [&](cloud::PhotoFileDialogRequest) -> QCoro::Task<std::optional<QString>> {
        co_await QCoro::sleepFor(std::chrono::milliseconds(0));
        while (!go)
            co_await QCoro::sleepFor(std::chrono::milliseconds(5));
        co_return answer;
    };
    ASSERT_TRUE(runTask(store.saveIfUnchanged(LocalProfile(), LocalProfile("Ada", std::nullopt))));
    open(LocalProfile("Ada", std::nullopt));

    // Cancelled: nothing changes and nothing is said.
    go = true;
    page->pickPhoto();
    ASSERT_TRUE(editorWaitFor([&] { return !page->busy(); }));
    EXPECT_FALSE(page->hasPhoto());
    EXPECT_TRUE(page->message().isEmpty());

    // Not a picture: the photo message, the draft as it was.
    answer = broken;
    page->pickPhoto();
    ASSERT_TRUE(editorWaitFor([&] { return !page->busy(); }));
    EXPECT_FALSE(page->hasPhoto());
    EXPECT_EQ(page->message(), QStringLiteral("Fotoğraf seçilemedi. Daha küçük bir görsel ile yeniden deneyin."));

    // A real photo: while it is prepared the page is busy with the photo and cannot be left.
    answer = big;
    go = false;
    page->pickPhoto();
    EXPECT_TRUE(page->busy());
    EXPECT_TRUE(page->preparingPhoto());
    EXPECT_TRUE(page->message().isEmpty());
    EXPECT_FALSE(page->requestClose());
    EXPECT_TRUE(navigator.contains(page.get()));
    go = true;
    ASSERT_TRUE(editorWaitFor([&] { return !page->busy(); }, 20000));
    EXPECT_FALSE(page->preparingPhoto());
    ASSERT_TRUE(page->hasPhoto());
    const QImage normalised = QImage::fromData(*page->photo(), "jpeg");
    EXPECT_EQ(normalised.size(), QSize(256, 256));
    EXPECT_GT(qRed(normalised.pixel(128, 128)), 150);
    EXPECT_TRUE(page->photoSource().startsWith(QStringLiteral("data:image/jpeg;base64,")));
    EXPECT_EQ(stored(), LocalProfile("Ada", std::nullopt)); // nothing stored before the save

    saveAndSettle();
    ASSERT_TRUE(result.left);
    EXPECT_EQ(stored(), LocalProfile("Ada", page->photo()));
}

} // namespace
} // namespace quenlo::test
