// The safe receive target on real files under the build tree: the system's own calls, with hooks
// only where a test has to act between two of them.
#include "fakes/hooked_file_system.h"
#include "files/windows_file_target.h"
#include "support/failure_code.h"
#include "support/run_task.h"

#include "quenlo/platform/file_system_linux.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>

namespace quenlo::files {
namespace {

using quenlo::test::Gate;
using quenlo::test::HookedFileSystem;
using quenlo::test::codeOf;
using quenlo::test::runTask;

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

QByteArray targetPattern(qsizetype size, int seed)
{
    QByteArray out(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        out[i] = static_cast<char>((i * 131 + seed) ^ (i >> 9));
    return out;
}

// A folder under the build tree (never /tmp, which may be a memory file system the target refuses).
struct TargetFolder {
    QTemporaryDir dir{QCoreApplication::applicationDirPath() + QStringLiteral("/file-target-XXXXXX")};
    QString path() const { return dir.path(); }
    QString file(const QString& name) const { return dir.filePath(name); }
    // Names in the folder, hidden ones included, "." and ".." left out.
    QStringList entries(const QString& sub = {}) const
    {
        return QDir(sub.isEmpty() ? dir.path() : dir.filePath(sub))
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    }
};

std::shared_ptr<WindowsFileTarget> create(const QString& folder, const QString& name,
                                          std::shared_ptr<platform::FileSystemPort> fs = platform::nativeFileSystem())
{
    return runTask(WindowsFileTarget::create(folder, name, std::move(fs)));
}

void writeAll(WindowsFileTarget& target, const QByteArray& bytes)
{
    for (qsizetype at = 0; at < bytes.size(); at += kMaxTargetWrite)
        runTask(target.write(bytes.mid(at, kMaxTargetWrite)));
}

// A rename without RENAME_NOREPLACE support, as on file systems that lack it.
std::shared_ptr<platform::FileSystemPort> withoutRenameNoReplace()
{
    platform::LinuxFileSystemOptions options;
    options.renameNoReplace = [](int, const char*, int, const char*) {
        errno = EINVAL;
        return -1;
    };
    return platform::linuxFileSystem(options);
}

struct PublishPath {
    const char* what;
    std::function<std::shared_ptr<platform::FileSystemPort>()> fs;
};
const PublishPath kPublishPaths[] = {
    {"renameat2", [] { return platform::nativeFileSystem(); }},
    {"link and unlink", withoutRenameNoReplace},
};

TEST(WindowsFileTarget, ReceivesIntoAHiddenPartFileAndPublishesUnderTheName)
{
    for (const auto& path : kPublishPaths) {
        SCOPED_TRACE(path.what);
        TargetFolder folder;
        const QByteArray content = targetPattern(3 * kMaxTargetWrite + 17, 1);
        const int descriptors = quenlo::test::openDescriptorCount();
        auto target = create(folder.path(), QStringLiteral("rapor ödev.pdf"), path.fs());

        // While it arrives: only the owner-only temporary folder, holding the owner-only part file.
        const QStringList during = folder.entries();
        ASSERT_EQ(during.size(), 1);
        EXPECT_TRUE(during[0].startsWith(QStringLiteral(".quenlo-")));
        EXPECT_EQ(folder.entries(during[0]), QStringList{QStringLiteral("payload.part")});
        struct stat info {};
        ASSERT_EQ(::stat(QFile::encodeName(folder.file(during[0])).constData(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        ASSERT_EQ(::stat(QFile::encodeName(folder.file(during[0] + QStringLiteral("/payload.part"))).constData(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);

        writeAll(*target, content);
        runTask(target->commit());
        EXPECT_TRUE(target->committed());
        EXPECT_EQ(folder.entries(), QStringList{QStringLiteral("rapor ödev.pdf")});
        EXPECT_EQ(readAll(folder.file(QStringLiteral("rapor ödev.pdf"))), content);
        EXPECT_EQ(quenlo::test::openDescriptorCount(), descriptors) << "every pin and the part file closed";

        // A second commit returns at once; nothing more may be written; abort removes nothing published.
        runTask(target->commit());
        EXPECT_EQ(codeOf([&] { runTask(target->write("x")); }), "file_target_not_writable");
        runTask(target->abort());
        EXPECT_EQ(readAll(folder.file(QStringLiteral("rapor ödev.pdf"))), content);
    }
}

TEST(WindowsFileTarget, NameTakenAtCreateOrAtCommitNeverTouchesTheOriginal)
{
    const QByteArray original("the user's own file");
    for (const auto& path : kPublishPaths) {
        SCOPED_TRACE(path.what);
        // Already there when the offer is accepted: refused before anything is made.
        {
            TargetFolder folder;
            writeFile(folder.file(QStringLiteral("a.txt")), original);
            EXPECT_EQ(codeOf([&] { create(folder.path(), QStringLiteral("a.txt"), path.fs()); }), "file_name_taken");
            EXPECT_EQ(folder.entries(), QStringList{QStringLiteral("a.txt")});
            EXPECT_EQ(readAll(folder.file(QStringLiteral("a.txt"))), original);
        }
        // Taken while the bytes arrived (also by a link, which is never followed or replaced).
        for (const bool asLink : {false, true}) {
            SCOPED_TRACE(asLink ? "a link took the name" : "a file took the name");
            TargetFolder folder;
            auto target = create(folder.path(), QStringLiteral("a.txt"), path.fs());
            writeAll(*target, targetPattern(100000, 2));
            writeFile(folder.file(QStringLiteral("elsewhere")), original);
            if (asLink)
                ASSERT_EQ(::symlink("elsewhere", QFile::encodeName(folder.file(QStringLiteral("a.txt"))).constData()), 0);
            else
                writeFile(folder.file(QStringLiteral("a.txt")), original);
            EXPECT_EQ(codeOf([&] { runTask(target->commit()); }), "file_publish_failed");
            EXPECT_FALSE(target->committed());
            EXPECT_EQ(readAll(folder.file(QStringLiteral("a.txt"))), original);
            EXPECT_EQ(QFileInfo(folder.file(QStringLiteral("a.txt"))).isSymLink(), asLink);
            runTask(target->abort());
            EXPECT_EQ(folder.entries(), (QStringList{QStringLiteral("a.txt"), QStringLiteral("elsewhere")}))
                << "no part file or temporary folder left";
            EXPECT_EQ(readAll(folder.file(QStringLiteral("elsewhere"))), original);
        }
    }
}

TEST(WindowsFileTarget, FolderPathsAreResolvedThenPinnedWithoutFollowingLinks)
{
    // A folder given through a link is resolved first: the file lands in the real folder.
    {
        TargetFolder folder;
        ASSERT_TRUE(QDir(folder.path()).mkpath(QStringLiteral("real/inner")));
        ASSERT_EQ(::symlink("real/inner", QFile::encodeName(folder.file(QStringLiteral("via-link"))).constData()), 0);
        auto target = create(folder.file(QStringLiteral("via-link")), QStringLiteral("b.bin"));
        EXPECT_EQ(target->folderPath(), QFileInfo(folder.file(QStringLiteral("real/inner"))).canonicalFilePath());
        runTask(target->write("abc"));
        runTask(target->commit());
        EXPECT_EQ(readAll(folder.file(QStringLiteral("real/inner/b.bin"))), QByteArray("abc"));
    }
    // A component swapped for a link after the path was resolved, just before it is pinned.
    {
        TargetFolder folder;
        ASSERT_TRUE(QDir(folder.path()).mkpath(QStringLiteral("outer/inner")));
        ASSERT_TRUE(QDir(folder.path()).mkpath(QStringLiteral("attacker")));
        auto fs = std::make_shared<HookedFileSystem>();
        const QByteArray outerPath = QFile::encodeName(folder.file(QStringLiteral("outer")));
        const QByteArray attacker = QFile::encodeName(folder.file(QStringLiteral("attacker")));
        const QByteArray moved = QFile::encodeName(folder.file(QStringLiteral("outer-moved")));
        fs->beforePinChild = [&](const std::u16string& name) {
            if (name == u"outer") {
                ASSERT_EQ(::rename(outerPath.constData(), moved.constData()), 0);
                ASSERT_EQ(::symlink(attacker.constData(), outerPath.constData()), 0);
            }
        };
        const int descriptors = quenlo::test::openDescriptorCount();
        EXPECT_EQ(codeOf([&] { create(folder.file(QStringLiteral("outer/inner")), QStringLiteral("c.bin"), fs); }),
                  "directory_reparse_rejected");
        EXPECT_TRUE(folder.entries(QStringLiteral("attacker")).isEmpty()) << "nothing written through the link";
        EXPECT_TRUE(folder.entries(QStringLiteral("outer-moved/inner")).isEmpty());
        EXPECT_EQ(quenlo::test::openDescriptorCount(), descriptors) << "every pin of the refused walk closed";
    }
}

TEST(WindowsFileTarget, RefusesWhatItMayNotStore)
{
    TargetFolder folder;
    struct Case {
        const char* what;
        std::function<void()> run;
        const char* code;
    };
    std::shared_ptr<WindowsFileTarget> target = create(folder.path(), QStringLiteral("d.bin"));
    struct statfs shm {};
    const bool shmInMemory = ::statfs("/dev/shm", &shm) == 0 && static_cast<unsigned long>(shm.f_type) == 0x01021994UL;
    const std::vector<Case> cases = {
        {"a name Windows cannot store", [&] { create(folder.path(), QStringLiteral("CON.txt")); }, "invalid_file_target"},
        {"a name with a separator", [&] { create(folder.path(), QStringLiteral("x/y")); }, "invalid_file_target"},
        {"a folder that does not exist", [&] { create(folder.file(QStringLiteral("none")), QStringLiteral("e")); },
         "directory_pin_failed"},
        {"a file, not a folder", [&] {
             writeFile(folder.file(QStringLiteral("plain")), "x");
             create(folder.file(QStringLiteral("plain")), QStringLiteral("e"));
         },
         "directory_reparse_rejected"},
        {"an empty write", [&] { runTask(target->write(QByteArray())); }, "file_target_not_writable"},
        {"a write of 65,537 bytes", [&] { runTask(target->write(QByteArray(kMaxTargetWrite + 1, 'x'))); },
         "file_target_not_writable"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(codeOf(c.run), c.code) << c.what;
    if (shmInMemory) {
        QTemporaryDir memory(QStringLiteral("/dev/shm/file-target-XXXXXX"));
        EXPECT_EQ(codeOf([&] { create(memory.path(), QStringLiteral("e")); }), "local_volume_required")
            << "a memory file system is refused like a RAM disk";
    } else {
        std::fprintf(stderr, "note: /dev/shm is not a memory file system here; that refusal is not tried\n");
    }
    // The refused writes wrote nothing.
    runTask(target->commit());
    EXPECT_EQ(QFileInfo(folder.file(QStringLiteral("d.bin"))).size(), 0);
}

TEST(WindowsFileTarget, BusyTargetRefusesAbortAndFailedCleanUpsCanBeRetried)
{
    // Abort while the commit still tidies up (its file calls run on a helper thread).
    {
        TargetFolder folder;
        auto fs = std::make_shared<HookedFileSystem>();
        Gate gate;
        fs->beforeRemoveFolder = [&] { gate.wait(); };
        auto target = create(folder.path(), QStringLiteral("f.bin"), fs);
        runTask(target->write("abc"));
        bool committed = false;
        auto commitOnce = [&]() -> QCoro::Task<void> {
            auto commitTask = target->commit();
            co_await std::move(commitTask);
            committed = true;
        };
        auto committing = commitOnce();
        ASSERT_TRUE(quenlo::test::pumpUntil([&] { return gate.reached(); }));
        EXPECT_EQ(codeOf([&] { runTask(target->abort()); }), "file_target_busy");
        EXPECT_EQ(codeOf([&] { runTask(target->commit()); }), "none") << "committed: returns at once";
        gate.open();
        ASSERT_TRUE(quenlo::test::pumpUntil([&] { return committed; }));
        EXPECT_EQ(folder.entries(), QStringList{QStringLiteral("f.bin")});
    }
    // An abort whose temporary folder would not go fails, and the next abort finishes the job.
    {
        TargetFolder folder;
        auto fs = std::make_shared<HookedFileSystem>();
        auto target = create(folder.path(), QStringLiteral("g.bin"), fs);
        runTask(target->write("abc"));
        fs->beforeRemoveFolder = quenlo::test::failTimes(1, "temporary_folder_cleanup_failed");
        EXPECT_EQ(codeOf([&] { runTask(target->abort()); }), "temporary_folder_cleanup_failed");
        EXPECT_EQ(folder.entries().size(), 1) << "the emptied temporary folder is still there";
        EXPECT_EQ(codeOf([&] { runTask(target->commit()); }), "file_target_not_ready");
        runTask(target->abort());
        EXPECT_TRUE(folder.entries().isEmpty());
    }
    // Create fails at the part file and its own clean-up fails too: the target comes with the
    // error, so its holder can abort it later.
    {
        TargetFolder folder;
        auto fs = std::make_shared<HookedFileSystem>();
        fs->beforeCreateOwnedFile = quenlo::test::failTimes(1, "file_create_failed");
        fs->beforeRemoveFolder = quenlo::test::failTimes(1, "temporary_folder_cleanup_failed");
        std::shared_ptr<WindowsFileTarget> held;
        try {
            create(folder.path(), QStringLiteral("h.bin"), fs);
            ADD_FAILURE() << "create succeeded";
        } catch (const FileTargetCleanupPending& pending) {
            held = pending.target();
        }
        ASSERT_TRUE(held);
        EXPECT_TRUE(held->aborted());
        EXPECT_EQ(folder.entries().size(), 1);
        runTask(held->abort());
        EXPECT_TRUE(folder.entries().isEmpty());
    }
    // The same when only the part file fails: the first failure, nothing left.
    {
        TargetFolder folder;
        auto fs = std::make_shared<HookedFileSystem>();
        fs->beforeCreateOwnedFile = quenlo::test::failTimes(1, "file_create_failed");
        EXPECT_EQ(codeOf([&] { create(folder.path(), QStringLiteral("i.bin"), fs); }), "file_create_failed");
        EXPECT_TRUE(folder.entries().isEmpty());
    }
}

TEST(WindowsDirectoryLease, ARefusedWalkWhoseCloseFailsHandsOverTheLease)
{
    TargetFolder folder;
    ASSERT_TRUE(QDir(folder.path()).mkpath(QStringLiteral("a/b")));
    ASSERT_EQ(::symlink("a", QFile::encodeName(folder.file(QStringLiteral("a/b/link"))).constData()), 0);
    auto fs = std::make_shared<HookedFileSystem>();
    fs->beforeCloseFolder = quenlo::test::failTimes(1, "directory_cleanup_pending");
    const int descriptors = quenlo::test::openDescriptorCount();
    std::shared_ptr<WindowsDirectoryLease> held;
    try {
        WindowsDirectoryLease::acquire(fs, folder.file(QStringLiteral("a/b/link")).toStdU16String());
        ADD_FAILURE() << "a link was pinned";
    } catch (const DirectoryLeaseCleanupPending& pending) {
        held = pending.lease();
    }
    ASSERT_TRUE(held);
    EXPECT_FALSE(held->closed());
    held->close();
    EXPECT_TRUE(held->closed());
    EXPECT_EQ(quenlo::test::openDescriptorCount(), descriptors);

    for (const char16_t* path : {u"relative/path", u"", u"/../tmp", u"/./tmp"}) {
        EXPECT_EQ(codeOf([&] { WindowsDirectoryLease::acquire(platform::nativeFileSystem(), path); }),
                  std::u16string_view(path).starts_with(u"/") ? "invalid_directory_component" : "invalid_directory_lease");
    }
}

// A full disk: a 4 MiB ext4 image on a loop device (root only).
struct LoopVolume {
    QString image;
    QString mountPoint;
    bool mounted = false;
    QString reason;

    static bool run(const QString& program, const QStringList& args, QString* error)
    {
        QProcess process;
        process.start(program, args);
        if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
            *error = program + QStringLiteral(": ") + QString::fromLocal8Bit(process.readAllStandardError()).trimmed();
            return false;
        }
        return true;
    }

    explicit LoopVolume(const QString& base)
    {
        if (::geteuid() != 0) {
            reason = QStringLiteral("not root");
            return;
        }
        image = base + QStringLiteral("/disk.img");
        mountPoint = base + QStringLiteral("/mnt");
        QDir().mkpath(mountPoint);
        QFile file(image);
        if (!file.open(QIODevice::WriteOnly) || !file.resize(4 * 1024 * 1024)) {
            reason = QStringLiteral("cannot make the image");
            return;
        }
        file.close();
        if (!run(QStringLiteral("mkfs.ext4"), {QStringLiteral("-q"), QStringLiteral("-F"), image}, &reason))
            return;
        if (!run(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("loop"), image, mountPoint}, &reason))
            return;
        mounted = true;
    }
    ~LoopVolume()
    {
        if (mounted) {
            QString ignored;
            run(QStringLiteral("umount"), {mountPoint}, &ignored);
        }
    }
};

TEST(WindowsFileTarget, FullDiskFailsTheWriteAndAbortLeavesNothing)
{
    TargetFolder folder;
    LoopVolume volume(folder.path());
    if (!volume.mounted)
        GTEST_SKIP() << "no 4 MiB loop volume (" << volume.reason.toStdString() << "); the full-disk case is not run";
    const QStringList before = QDir(volume.mountPoint).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    auto target = create(volume.mountPoint, QStringLiteral("big.bin"));
    const QByteArray piece = targetPattern(kMaxTargetWrite, 3);
    std::string code = "none";
    for (int i = 0; i < 200 && code == "none"; ++i)
        code = codeOf([&] { runTask(target->write(piece)); });
    EXPECT_EQ(code, "file_write_failed");
    runTask(target->abort());
    EXPECT_EQ(QDir(volume.mountPoint).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), before);
}

class ScriptedTargetChooser final : public FileChooser {
public:
    std::optional<QString> answer;
    QString confirmText;
    QCoro::Task<std::optional<QString>> chooseFile() override { co_return answer; }
    QCoro::Task<std::optional<QString>> chooseFolder(QString confirm) override
    {
        confirmText = confirm;
        co_return answer;
    }
};

TEST(WindowsFileTarget, ChooseAsksForAFolderWithItsConfirmText)
{
    TargetFolder folder;
    ScriptedTargetChooser chooser;
    EXPECT_EQ(codeOf([&] { runTask(WindowsFileTarget::choose(chooser, QStringLiteral("a|b"))); }), "invalid_file_name");
    EXPECT_TRUE(chooser.confirmText.isEmpty()) << "no dialog for a name that may not be stored";
    EXPECT_EQ(runTask(WindowsFileTarget::choose(chooser, QStringLiteral("j.bin"))), nullptr) << "cancelled";
    EXPECT_EQ(chooser.confirmText, QStringLiteral("Bu klasöre kaydet"));
    chooser.answer = folder.path();
    auto target = runTask(WindowsFileTarget::choose(chooser, QStringLiteral("j.bin")));
    ASSERT_TRUE(target);
    EXPECT_EQ(target->finalPath(), QFileInfo(folder.path()).canonicalFilePath() + QStringLiteral("/j.bin"));
    runTask(target->abort());
    EXPECT_TRUE(folder.entries().isEmpty());
}

} // namespace
} // namespace quenlo::files
