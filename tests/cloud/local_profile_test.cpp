// The local profile record, its store over the real sealed file store, and the photo path: the
// file read on a worker thread, the host export found by name, and the file dialog's chooser.
#include "cloud/local_profile.h"
#include "cloud/profile_photo.h"
#include "core/crypto.h"
#include "core/errors.h"
#include "core/storage/storage_keys.h"
#include "fakes/fake_encrypted_store.h"
#include "support/run_task.h"

#include "quenlo/platform/sealed_file_store.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QImageWriter>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>

namespace quenlo::test {
namespace {

using cloud::LocalProfile;
using cloud::LocalProfileStore;

const std::string kProfileScope = accountScopeString("test-web-api-key");
const std::string kProfileUid = "uid-ada";

QByteArray jpegLike(qsizetype size)
{
    QByteArray bytes(size, 'x');
    bytes[0] = char(0xFF);
    bytes[1] = char(0xD8);
    bytes[size - 2] = char(0xFF);
    bytes[size - 1] = char(0xD9);
    return bytes;
}

template <typename F>
std::string codeOf(F&& f)
{
    try {
        f();
    } catch (const QuenloError& e) {
        return e.code();
    }
    return "none";
}

template <typename T>
std::string cloudCodeOf(QCoro::Task<T> task)
{
    return codeOf([&] { runTask(std::move(task)); });
}

TEST(LocalProfile, NicknameAndPhotoRules)
{
    struct Case {
        const char* nickname;
        std::optional<QByteArray> photo;
        const char* code;     // "none" when accepted
        const char* stored;   // the nickname as kept
    } cases[] = {
        {"  Ada Lovelace  ", std::nullopt, "none", "Ada Lovelace"},
        {"", std::nullopt, "none", ""},
        {"Çağrı_ş.1-2", std::nullopt, "none", "Çağrı_ş.1-2"},
        {"山田٣", std::nullopt, "none", "山田٣"},
        {"abcdefghijklmnopqrstuvwxyzabcdef", std::nullopt, "none", "abcdefghijklmnopqrstuvwxyzabcdef"},
        {"abcdefghijklmnopqrstuvwxyzabcdefg", std::nullopt, "invalid_nickname", ""},
        {"a/b", std::nullopt, "invalid_nickname", ""},
        {"tab\there", std::nullopt, "invalid_nickname", ""},
        {"emoji 🙂", std::nullopt, "invalid_nickname", ""},
        {"ok", jpegLike(80'000), "none", "ok"},
        {"ok", jpegLike(4), "none", "ok"},
        {"ok", jpegLike(80'001), "invalid_photo", ""},
        {"ok", jpegLike(3), "invalid_photo", ""},
        {"ok", QByteArray("\x89PNG\r\n\x1a\nxxxx\xFF\xD9", 14), "invalid_photo", ""},
        {"ok", QByteArray(), "invalid_photo", ""},
    };
    for (const auto& c : cases) {
        std::optional<LocalProfile> built;
        EXPECT_EQ(codeOf([&] { built.emplace(c.nickname, c.photo); }), c.code) << c.nickname;
        if (built) {
            EXPECT_EQ(built->nickname(), c.stored);
            EXPECT_EQ(LocalProfile::decode(built->encode()), *built) << "round trip of " << c.nickname;
        }
    }
}

TEST(LocalProfile, RecordFormAndRefusedRecords)
{
    EXPECT_EQ(LocalProfile().encode(), R"({"v":1,"nickname":"","photo":null})");
    EXPECT_TRUE(LocalProfile().isEmpty());
    const LocalProfile withPhoto("Ada", QByteArray("\xFF\xD8xy\xFF\xD9", 6));
    EXPECT_EQ(withPhoto.encode(), R"({"v":1,"nickname":"Ada","photo":"/9h4ef/Z"})");
    EXPECT_FALSE(withPhoto.isEmpty());

    struct Case {
        std::string text;
        const char* code;
    } cases[] = {
        {R"({"v":1,"nickname":"Ada","photo":null,"x":0})", "invalid_profile"},
        {R"({"v":1,"nickname":"Ada","picture":null})", "invalid_profile"},
        {R"({"v":2,"nickname":"Ada","photo":null})", "invalid_profile"},
        {R"({"v":1.0,"nickname":"Ada","photo":null})", "invalid_profile"},
        {R"({"v":1,"nickname":7,"photo":null})", "invalid_profile"},
        {R"({"v":1,"nickname":"Ada","photo":5})", "invalid_profile"},
        {R"([1,2,3])", "invalid_profile"},
        {R"({"v":1,"nickname":"Ada","photo":"not base64!"})", "invalid_base64"},
        {R"({"v":1,"nickname":"a/b","photo":null})", "invalid_nickname"},
        {R"({"v":1,"nickname":"Ada","photo":"iVBORw0KGgo="})", "invalid_photo"},
        {"not json", "invalid_json"},
        {R"({"v":1,"nickname":")" + std::string(110'000, 'a') + R"(","photo":null})", "invalid_profile"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(codeOf([&] { (void)LocalProfile::decode(c.text); }), c.code) << c.text.substr(0, 80);
}

class LocalProfileStoreTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    PortEncryptedStore encrypted{std::make_unique<platform::SealedFileStore>(
        platform::SealedFileStoreOptions{dir.filePath("store").toStdString(), {}, nullptr})};
    ControlSettingsVault vault{encrypted, kProfileScope, kProfileUid};
    LocalProfileStore store{vault, kProfileScope, kProfileUid};
};

TEST_F(LocalProfileStoreTest, SavesOnlyOverTheExpectedProfile)
{
    EXPECT_EQ(store.key(), accountStorageKey(kProfileScope, "profile", kProfileUid));
    EXPECT_EQ(runTask(store.load()), LocalProfile());
    const LocalProfile ada("Ada", std::nullopt);
    const LocalProfile grace("Grace", jpegLike(100));
    EXPECT_TRUE(runTask(store.saveIfUnchanged(LocalProfile(), ada)));
    EXPECT_EQ(runTask(store.load()), ada);
    // Another screen still holding the empty profile may not overwrite Ada.
    EXPECT_FALSE(runTask(store.saveIfUnchanged(LocalProfile(), grace)));
    EXPECT_EQ(runTask(encrypted.read(store.key())), ada.encode());
    EXPECT_TRUE(runTask(store.saveIfUnchanged(ada, grace)));
    // A photo counts as unchanged only when its bytes are equal.
    QByteArray other = jpegLike(100);
    other[50] = 'y';
    EXPECT_FALSE(runTask(store.saveIfUnchanged(LocalProfile("Grace", other), ada)));
    EXPECT_EQ(runTask(store.load()), grace);
}

TEST(LocalProfileStoreQueue, TwoStoresCannotInterleaveACompareAndAWrite)
{
    FakeEncryptedStore encrypted;
    encrypted.setDeferred(true); // every read and write takes a turn of the event loop
    ControlSettingsVault vault(encrypted, kProfileScope, kProfileUid);
    LocalProfileStore first(vault, kProfileScope, kProfileUid);
    LocalProfileStore second(vault, kProfileScope, kProfileUid);
    auto a = first.saveIfUnchanged(LocalProfile(), LocalProfile("Ada", std::nullopt));
    auto b = second.saveIfUnchanged(LocalProfile(), LocalProfile("Grace", std::nullopt));
    EXPECT_TRUE(runTask(std::move(a)));
    EXPECT_FALSE(runTask(std::move(b)));
    EXPECT_EQ(runTask(first.load()).nickname(), "Ada");
}

TEST_F(LocalProfileStoreTest, ResetReplacesOnlyAnUnreadableRecord)
{
    const std::string checkpoint = accountStorageKey(kProfileScope, "cloudprofile", kProfileUid);
    EXPECT_EQ(store.checkpointKey(), checkpoint);
    // Nothing stored: nothing to repair.
    EXPECT_FALSE(runTask(store.resetUnreadable()));
    EXPECT_FALSE(runTask(encrypted.read(store.key())).has_value());

    for (const std::string bad : {"not json", R"({"v":1,"nickname":"a/b","photo":null})",
                                  R"({"v":1,"nickname":"","photo":"%%%"})"}) {
        runTask(encrypted.write(store.key(), bad));
        runTask(encrypted.write(checkpoint, R"({"v":1,"digest":"x"})"));
        EXPECT_NE(codeOf([&] { runTask(store.load()); }), "none") << bad;
        EXPECT_TRUE(runTask(store.resetUnreadable())) << bad;
        EXPECT_EQ(runTask(encrypted.read(store.key())), LocalProfile().encode());
        EXPECT_FALSE(runTask(encrypted.read(checkpoint)).has_value()) << "the checkpoint stayed";
    }
    // A readable record stays as it is, and so does its checkpoint.
    runTask(encrypted.write(store.key(), LocalProfile("Ada", std::nullopt).encode()));
    runTask(encrypted.write(checkpoint, R"({"v":1,"digest":"x"})"));
    EXPECT_FALSE(runTask(store.resetUnreadable()));
    EXPECT_EQ(runTask(store.load()).nickname(), "Ada");
    EXPECT_TRUE(runTask(encrypted.read(checkpoint)).has_value());
}

TEST(LocalProfileStoreFailures, AnUnreadableRecordFailsTheSaveAndAStoreFailurePassesTheReset)
{
    FakeEncryptedStore encrypted;
    ControlSettingsVault vault(encrypted, kProfileScope, kProfileUid);
    LocalProfileStore store(vault, kProfileScope, kProfileUid);
    encrypted.set(store.key(), "garbage");
    EXPECT_EQ(codeOf([&] { runTask(store.saveIfUnchanged(LocalProfile(), LocalProfile("Ada", std::nullopt))); }),
              "invalid_json");
    EXPECT_EQ(encrypted.value(store.key()), "garbage");
    // A failure that is no format error passes and repairs nothing.
    encrypted.fail({StoreOp::remove, store.checkpointKey()});
    EXPECT_EQ(codeOf([&] { runTask(store.resetUnreadable()); }), "secure_store_io_failed");
    EXPECT_EQ(encrypted.value(store.key()), "garbage");
    // The failed operation does not block the next one.
    EXPECT_TRUE(runTask(store.resetUnreadable()));
}

// ---- the photo path ----

QByteArray encoded(const QImage& image, const char* format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter(&buffer, format).write(image);
    return bytes;
}

std::atomic<int> fakeCalls{0};
std::int32_t answer = 0;
std::uint32_t answerLength = 0;

std::int32_t fakeExport(const std::uint8_t*, std::uint32_t, std::uint8_t* output, std::uint32_t capacity,
                        std::uint32_t* written)
{
    ++fakeCalls;
    std::fill(output, output + capacity, std::uint8_t(0xEE));
    *written = answerLength;
    return answer;
}

TEST(WindowsPhotoCodec, BindsTheHostExportAndChecksItsAnswer)
{
    QImage picture(640, 480, QImage::Format_RGB32);
    picture.fill(Qt::darkMagenta);
    const QByteArray png = encoded(picture, "png");
    const QByteArray jpeg = cloud::WindowsPhotoCodec().normalize(png);
    const QImage result = QImage::fromData(jpeg);
    EXPECT_EQ(result.size(), QSize(256, 256));
    EXPECT_NO_THROW(LocalProfile("Ada", jpeg)); // the stored photo's rules hold

    struct Case {
        std::int32_t code;
        std::uint32_t length;
        const char* expected;
    } cases[] = {
        {0, 4, "none"}, {0, 80'000, "none"}, {1, 100, "invalid_photo"}, {2, 100, "invalid_photo"},
        {0, 3, "invalid_photo"}, {0, 80'001, "invalid_photo"}, {0, 0, "invalid_photo"},
    };
    for (const auto& c : cases) {
        answer = c.code;
        answerLength = c.length;
        EXPECT_EQ(codeOf([&] {
                      const QByteArray out = cloud::WindowsPhotoCodec(&fakeExport).normalize(png);
                      EXPECT_EQ(out.size(), qsizetype(c.length));
                  }),
                  c.expected)
            << c.code << "/" << c.length;
    }
    fakeCalls = 0;
    EXPECT_EQ(codeOf([&] { cloud::WindowsPhotoCodec(&fakeExport).normalize(QByteArray(3, 'x')); }), "invalid_photo");
    EXPECT_EQ(fakeCalls, 0);
    EXPECT_EQ(codeOf([&] { cloud::WindowsPhotoCodec(nullptr).normalize(png); }), "photo_export_missing");
}

TEST(PhotoFile, ReadsExactlyItsLengthAndRefusesAFileThatChangedSize)
{
    const QByteArray data(200'000, 'p'); // several 64 KiB steps
    struct Case {
        const char* name;
        qint64 claimed; // the length taken when the file was opened
        const char* code;
    } cases[] = {
        {"unchanged", 200'000, "none"},
        {"grew by one byte", 199'999, "invalid_photo"},
        {"grew by a step", 200'000 - 65'536, "invalid_photo"},
        {"shrank", 200'001, "invalid_photo"},
        {"shrank a lot", 300'000, "invalid_photo"},
    };
    for (const auto& c : cases) {
        QBuffer device;
        device.setData(data);
        device.open(QIODevice::ReadOnly);
        EXPECT_EQ(codeOf([&] { EXPECT_EQ(cloud::readPhotoBytes(device, c.claimed), data); }), c.code) << c.name;
    }
}

TEST(PhotoFile, NormalisesOnAWorkerAndRefusesBadSizesBeforeTheExport)
{
    QTemporaryDir dir;
    QImage picture(300, 500, QImage::Format_RGB32);
    picture.fill(Qt::darkGreen);
    const auto writeFile = [&](const QString& name, const QByteArray& bytes) {
        QFile file(dir.filePath(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return file.fileName();
    };
    const QString good = writeFile("good.jpg", encoded(picture, "jpeg"));
    const QByteArray jpeg = runTask(cloud::normalizeWindowsPhotoFile(good));
    EXPECT_EQ(QImage::fromData(jpeg).size(), QSize(256, 256));

    fakeCalls = 0;
    answer = 0;
    answerLength = 100;
    EXPECT_EQ(cloudCodeOf(cloud::normalizeWindowsPhotoFile(writeFile("tiny.jpg", "abc"), &fakeExport)), "invalid_photo");
    EXPECT_EQ(cloudCodeOf(cloud::normalizeWindowsPhotoFile(dir.filePath("missing.png"), &fakeExport)),
              "photo_file_unreadable");
    EXPECT_EQ(fakeCalls, 0);
    // A GIF passes the file checks and is refused by the export.
    QByteArray gif("GIF89a");
    gif.append(QByteArray(40, '\0'));
    EXPECT_EQ(cloudCodeOf(cloud::normalizeWindowsPhotoFile(writeFile("a.gif", gif))), "invalid_photo");
}

TEST(PickProfilePhoto, CancelStartsNoWorkerAndAChoiceIsNormalised)
{
    QTemporaryDir dir;
    std::vector<cloud::PhotoFileDialogRequest> asked;
    std::optional<QString> choice;
    cloud::PhotoFileChooser chooser = [&](cloud::PhotoFileDialogRequest request)
        -> QCoro::Task<std::optional<QString>> {
        asked.push_back(request);
        std::optional<QString> copy = choice;
        co_return copy;
    };
    fakeCalls = 0;
    EXPECT_FALSE(runTask(cloud::pickProfilePhoto(chooser, &fakeExport)).has_value());
    EXPECT_EQ(fakeCalls, 0);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].nameFilter(), QStringLiteral("JPEG / PNG (*.jpg *.jpeg *.png)"));
    EXPECT_EQ(asked[0].acceptLabel, QStringLiteral("Fotoğrafı seç"));

    QImage picture(64, 64, QImage::Format_ARGB32);
    picture.fill(Qt::transparent);
    QFile file(dir.filePath("photo.png"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(encoded(picture, "png"));
    file.close();
    choice = file.fileName();
    const std::optional<QByteArray> photo = runTask(cloud::pickProfilePhoto(chooser));
    ASSERT_TRUE(photo.has_value());
    const QImage result = QImage::fromData(*photo);
    EXPECT_EQ(result.size(), QSize(256, 256));
    EXPECT_GE(qRed(result.pixel(10, 10)), 250); // transparency laid over white
}

} // namespace
} // namespace quenlo::test
