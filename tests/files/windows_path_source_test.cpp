// The send source over a Windows-shaped file system: the chooser hands over a local file path
// whose separators may be "/" (what Qt's local-file form uses on Windows) or "\", and the name the
// phone is offered must be the last component either way. The port below answers like the
// Windows one (separator "\", roots "C:\") and maps drive C: onto a temporary folder of real
// files; like Windows it takes both separators inside a path.
#include "core/errors.h"
#include "files/bounded_file_source.h"
#include "support/run_task.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <vector>

namespace quenlo::files {
namespace {

using quenlo::test::runTask;

class WindowsShapedFiles final : public platform::FileSystemPort {
public:
    explicit WindowsShapedFiles(QString driveC) : driveC_(std::move(driveC)) {}

    // Every path the reading calls were given, as given.
    std::vector<std::u16string> seen()
    {
        std::lock_guard lock(mutex_);
        return seen_;
    }

    std::u16string resolveFolder(const std::u16string& path) override { return path; }
    std::size_t rootLength(const std::u16string& path) const override
    {
        return path.size() >= 3 && path[1] == u':' && path[2] == u'\\' ? 3 : 0;
    }
    char16_t separator() const override { return u'\\'; }
    bool componentAllowed(const std::u16string& name) const override
    {
        return !name.empty() && name.find(u':') == std::u16string::npos;
    }
    bool localVolume(const std::u16string&) override { return true; }
    platform::PinnedFolder pinRoot(const std::u16string&) override { unused(); }
    platform::PinnedFolder pinChild(const platform::PinnedFolder&, const std::u16string&) override { unused(); }
    void closeFolder(const platform::PinnedFolder&) override { unused(); }
    std::u16string makeTemporaryFolder(const platform::PinnedFolder&, const std::u16string&) override { unused(); }
    void removeFolder(const platform::PinnedFolder&, const std::u16string&) override { unused(); }
    bool entryExists(const platform::PinnedFolder&, const std::u16string&) override { unused(); }
    platform::FileHandle createOwnedFile(const platform::PinnedFolder&, const std::u16string&) override { unused(); }
    void writeOwnedFile(platform::FileHandle, const char*, std::size_t) override { unused(); }
    void flushOwnedFile(platform::FileHandle) override { unused(); }
    void publishOwnedFile(platform::FileHandle, const platform::PinnedFolder&, const std::u16string&,
                          const platform::PinnedFolder&, const std::u16string&) override
    {
        unused();
    }
    void deleteOwnedFile(platform::FileHandle, const platform::PinnedFolder&, const std::u16string&) override
    {
        unused();
    }
    void closeOwnedFile(platform::FileHandle) override { unused(); }

    bool regularFile(const std::u16string& path) override
    {
        const auto local = onDisk(path);
        return local && real_->regularFile(*local);
    }
    platform::FileHandle openForReading(const std::u16string& path) override
    {
        const auto local = onDisk(path);
        if (!local)
            throw platform::FileSystemError("file_open_failed");
        return real_->openForReading(*local);
    }
    platform::FileStamp stamp(platform::FileHandle file) override { return real_->stamp(file); }
    std::size_t readFile(platform::FileHandle file, char* buffer, std::size_t capacity) override
    {
        return real_->readFile(file, buffer, capacity);
    }
    void closeFile(platform::FileHandle file) override { real_->closeFile(file); }

private:
    [[noreturn]] static void unused() { throw platform::FileSystemError("not_in_this_test"); }

    // "C:\a\b" or "C:/a/b" (or a mix, as Windows takes) → the file under the drive's folder.
    std::optional<std::u16string> onDisk(const std::u16string& path)
    {
        {
            std::lock_guard lock(mutex_);
            seen_.push_back(path);
        }
        if (path.size() < 3 || (path[0] != u'C' && path[0] != u'c') || path[1] != u':'
            || (path[2] != u'\\' && path[2] != u'/'))
            return std::nullopt;
        QString rest = QString::fromStdU16String(path.substr(3));
        rest.replace(QLatin1Char('\\'), QLatin1Char('/'));
        return (driveC_ + QLatin1Char('/') + rest).toStdU16String();
    }

    QString driveC_;
    std::shared_ptr<platform::FileSystemPort> real_ = platform::nativeFileSystem();
    std::mutex mutex_;
    std::vector<std::u16string> seen_;
};

TEST(WindowsSelectedFile, TheNameIsTheLastComponentWhicheverSeparatorThePathUses)
{
    QTemporaryDir drive{QCoreApplication::applicationDirPath() + QStringLiteral("/drive-c-XXXXXX")};
    ASSERT_TRUE(drive.isValid());
    ASSERT_TRUE(QDir(drive.path()).mkpath(QStringLiteral("Users/ayşe/Belgeler")));
    const QByteArray content("rapor içeriği");
    {
        QFile file(drive.filePath(QStringLiteral("Users/ayşe/Belgeler/rapor 2026.pdf")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    struct Case {
        const char* what;
        QString path;
    };
    const Case cases[] = {
        {"Windows' own separators", QStringLiteral("C:\\Users\\ayşe\\Belgeler\\rapor 2026.pdf")},
        {"the chooser's local-file form", QStringLiteral("C:/Users/ayşe/Belgeler/rapor 2026.pdf")},
        {"both mixed", QStringLiteral("C:/Users\\ayşe/Belgeler\\rapor 2026.pdf")},
    };
    for (const auto& c : cases) {
        auto fs = std::make_shared<WindowsShapedFiles>(drive.path());
        std::optional<WindowsSelectedFile> file;
        try {
            file = runTask(WindowsSelectedFile::open(c.path, fs));
        } catch (const QuenloError& error) {
            ADD_FAILURE() << c.what << ": " << error.code();
            continue;
        }
        EXPECT_EQ(file->name, QStringLiteral("rapor 2026.pdf")) << c.what;
        EXPECT_EQ(file->size, static_cast<std::uint64_t>(content.size())) << c.what;
        const auto piece = runTask(file->source->read(65'536));
        ASSERT_TRUE(piece) << c.what;
        EXPECT_EQ(*piece, content) << c.what;
        runTask(file->source->close());
        for (const auto& given : fs->seen())
            EXPECT_EQ(QString::fromStdU16String(given).toStdString(), "C:\\Users\\ayşe\\Belgeler\\rapor 2026.pdf")
                << c.what << ": the port is handed the path in its own separators";
    }
}

} // namespace
} // namespace quenlo::files
