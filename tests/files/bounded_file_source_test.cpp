// The bounded send source on real files: pieces, one read at a time, the bounded reading ahead,
// the change check at the end, refusals that leave no descriptor, and close retries.
#include "core/crypto.h"
#include "fakes/hooked_file_system.h"
#include "files/bounded_file_source.h"
#include "support/failure_code.h"
#include "support/run_task.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>

#include <sys/stat.h>
#include <unistd.h>

namespace quenlo::files {
namespace {

using quenlo::test::Gate;
using quenlo::test::HookedFileSystem;
using quenlo::test::codeOf;
using quenlo::test::runTask;

struct SourceFolder {
    QTemporaryDir dir{QCoreApplication::applicationDirPath() + QStringLiteral("/file-source-XXXXXX")};
    QString put(const QString& name, const QByteArray& bytes) const
    {
        QFile file(dir.filePath(name));
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(bytes);
        return dir.filePath(name);
    }
};

QByteArray pattern(qsizetype size)
{
    QByteArray out(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        out[i] = static_cast<char>((i * 7) ^ (i >> 11));
    return out;
}

WindowsSelectedFile open(const QString& path, std::shared_ptr<platform::FileSystemPort> fs = platform::nativeFileSystem())
{
    return runTask(WindowsSelectedFile::open(path, std::move(fs)));
}

TEST(BoundedFileSource, ReadsPiecesOfAtMost64KiBThenNothing)
{
    SourceFolder folder;
    // An empty file first (it also starts the helper threads, which hold descriptors of their own).
    WindowsSelectedFile empty = open(folder.put(QStringLiteral("empty"), QByteArray()));
    EXPECT_EQ(empty.size, 0u);
    EXPECT_EQ(runTask(empty.source->read(65536)), std::nullopt);
    runTask(empty.source->close());

    const QByteArray content = pattern(3 * 65536 + 100);
    const int descriptors = quenlo::test::openDescriptorCount();
    WindowsSelectedFile file = open(folder.put(QStringLiteral("belge ğüş.bin"), content));
    EXPECT_EQ(file.name, QStringLiteral("belge ğüş.bin"));
    EXPECT_EQ(file.size, std::uint64_t(content.size()));
    QByteArray got;
    std::vector<qsizetype> sizes;
    while (auto piece = runTask(file.source->read(1 << 20))) {
        sizes.push_back(piece->size());
        got += *piece;
    }
    EXPECT_EQ(sizes, (std::vector<qsizetype>{65536, 65536, 65536, 100})) << "capped whatever is asked";
    EXPECT_EQ(got, content);
    EXPECT_EQ(runTask(file.source->read(65536)), std::nullopt) << "stays at the end";
    runTask(file.source->close());
    EXPECT_EQ(quenlo::test::openDescriptorCount(), descriptors);

}

TEST(BoundedFileSource, OneReadAtATimeAndNoneAfterClose)
{
    SourceFolder folder;
    const QByteArray content = pattern(70000);
    auto fs = std::make_shared<HookedFileSystem>();
    Gate gate;
    bool holdFirst = true;
    fs->beforeRead = [&] {
        if (std::exchange(holdFirst, false))
            gate.wait();
    };
    WindowsSelectedFile file = open(folder.put(QStringLiteral("a.bin"), content), fs);

    std::optional<QByteArray> first;
    // Named, so the coroutine's captures outlive its suspension.
    auto readFirst = [&]() -> QCoro::Task<void> {
        auto readTask = file.source->read(65536);
        first = co_await std::move(readTask);
    };
    auto reading = readFirst();
    ASSERT_TRUE(quenlo::test::pumpUntil([&] { return gate.reached(); }));
    EXPECT_EQ(codeOf([&] { runTask(file.source->read(65536)); }), "file_source_not_readable");
    gate.open();
    ASSERT_TRUE(quenlo::test::pumpUntil([&] { return first.has_value(); }));
    EXPECT_EQ(*first, content.left(65536)) << "the running read was not disturbed";

    runTask(file.source->close());
    EXPECT_TRUE(file.source->closed());
    EXPECT_EQ(codeOf([&] { runTask(file.source->read(65536)); }), "file_source_not_readable");
    runTask(file.source->close()); // closed: at once
}

TEST(BoundedFileSource, CloseWaitsForTheRunningReadWhichThenFails)
{
    SourceFolder folder;
    auto fs = std::make_shared<HookedFileSystem>();
    Gate gate;
    fs->beforeRead = [&] { gate.wait(); };
    WindowsSelectedFile file = open(folder.put(QStringLiteral("a.bin"), pattern(1000)), fs);
    std::string readCode;
    auto readOnce = [&]() -> QCoro::Task<void> {
        try {
            auto readTask = file.source->read(65536);
            co_await std::move(readTask);
            readCode = "none";
        } catch (const QuenloError& error) {
            readCode = error.code();
        }
    };
    auto reading = readOnce();
    ASSERT_TRUE(quenlo::test::pumpUntil([&] { return gate.reached(); }));
    int closesDone = 0;
    auto closeOnce = [&]() -> QCoro::Task<void> {
        auto closeTask = file.source->close();
        co_await std::move(closeTask);
        ++closesDone;
    };
    auto c1 = closeOnce();
    auto c2 = closeOnce();
    quenlo::test::pumpFor(std::chrono::milliseconds(50));
    EXPECT_EQ(closesDone, 0) << "the handle is not closed under a running read";
    gate.open();
    ASSERT_TRUE(quenlo::test::pumpUntil([&] { return closesDone == 2 && !readCode.empty(); }));
    EXPECT_EQ(readCode, "file_source_closed");
    EXPECT_TRUE(file.source->closed());
}

TEST(BoundedFileSource, AChangeThatKeepsTheSizeFailsTheEnd)
{
    SourceFolder folder;
    const QString path = folder.put(QStringLiteral("doc.txt"), pattern(100000));
    auto fs = std::make_shared<HookedFileSystem>();
    auto reads = std::make_shared<std::atomic<int>>(0);
    fs->beforeRead = [reads] { ++*reads; };
    WindowsSelectedFile file = open(path, fs);
    ASSERT_TRUE(runTask(file.source->read(65536)));
    // The reading ahead has met the end (two pieces and the empty read) before the edit: the check
    // still belongs to the moment the caller reaches the end.
    ASSERT_TRUE(quenlo::test::pumpUntil([&] { return reads->load() == 3; }));
    {
        QFile edit(path);
        ASSERT_TRUE(edit.open(QIODevice::ReadWrite));
        edit.seek(10);
        edit.write("EDITED"); // same size, other bytes in a piece already sent
    }
    ASSERT_TRUE(runTask(file.source->read(65536)));
    EXPECT_EQ(codeOf([&] { runTask(file.source->read(65536)); }), "file_source_changed");
    EXPECT_TRUE(file.source->closeRequested()) << "only a close is left";
    EXPECT_EQ(codeOf([&] { runTask(file.source->read(65536)); }), "file_source_not_readable");
    EXPECT_EQ(file.source->digestOfRead(), std::nullopt) << "no digest for a failed end";
    runTask(file.source->close());
}

// The reading ahead holds a bounded number of pieces whatever the file's size, hands them out in
// order in whatever sizes are asked for, and its digest covers exactly what was handed out, once the
// end was reported.
TEST(BoundedFileSource, ReadsAheadABoundedNumberOfPiecesAndHashesThem)
{
    SourceFolder folder;
    const qsizetype pieces = 3 * static_cast<qsizetype>(kSourceReadAheadPieces);
    const QByteArray content = pattern(pieces * 65536 + 777);
    auto fs = std::make_shared<HookedFileSystem>();
    auto reads = std::make_shared<std::atomic<int>>(0);
    fs->beforeRead = [reads] { ++*reads; };
    WindowsSelectedFile file = open(folder.put(QStringLiteral("big.bin"), content), fs);

    QByteArray got = runTask(file.source->read(1000)).value();
    EXPECT_EQ(got.size(), 1000) << "a smaller read takes the front of a piece";
    ASSERT_TRUE(quenlo::test::pumpUntil([&] { return reads->load() >= int(kSourceReadAheadPieces); }));
    quenlo::test::pumpFor(std::chrono::milliseconds(50));
    // The piece partly handed out is still held, so the queue is full at kSourceReadAheadPieces.
    EXPECT_EQ(reads->load(), int(kSourceReadAheadPieces)) << "no more than the bound is read ahead";
    EXPECT_EQ(file.source->digestOfRead(), std::nullopt) << "no digest before the end";

    std::vector<qsizetype> sizes;
    while (auto piece = runTask(file.source->read(65536))) {
        sizes.push_back(piece->size());
        got += *piece;
        // Never more than the bound ahead of what was handed out (and the read of the end).
        const auto started = (got.size() + 65535) / 65536;
        EXPECT_LE(reads->load(), started + qsizetype(kSourceReadAheadPieces) + 1);
    }
    ASSERT_EQ(got.size(), content.size());
    EXPECT_EQ(got, content);
    EXPECT_EQ(sizes.front(), 65536 - 1000) << "the rest of the split piece comes next";
    EXPECT_EQ(file.source->digestOfRead(), std::optional<QByteArray>(sha256(content)));
    runTask(file.source->close());
}

// A read failing while the helper thread reads ahead reaches the caller in its place: after the
// pieces read before it, not before; the source is then only closable and closes once.
TEST(BoundedFileSource, AFailureReadAheadComesAfterThePiecesBeforeIt)
{
    SourceFolder folder;
    const QByteArray content = pattern(6 * 65536);
    auto fs = std::make_shared<HookedFileSystem>();
    auto reads = std::make_shared<std::atomic<int>>(0);
    auto closes = std::make_shared<std::atomic<int>>(0);
    fs->beforeRead = [reads] {
        if (++*reads == 4)
            throw platform::FileSystemError("file_read_failed");
    };
    fs->beforeCloseFile = [closes] { ++*closes; };
    WindowsSelectedFile file = open(folder.put(QStringLiteral("a.bin"), content), fs);
    ASSERT_TRUE(runTask(file.source->read(65536)));
    ASSERT_TRUE(quenlo::test::pumpUntil([&] { return reads->load() >= 4; }));
    EXPECT_EQ(runTask(file.source->read(65536)), std::optional<QByteArray>(content.mid(65536, 65536)));
    EXPECT_EQ(runTask(file.source->read(65536)), std::optional<QByteArray>(content.mid(2 * 65536, 65536)));
    EXPECT_EQ(codeOf([&] { runTask(file.source->read(65536)); }), "file_read_failed");
    EXPECT_EQ(codeOf([&] { runTask(file.source->read(65536)); }), "file_source_not_readable");
    EXPECT_EQ(file.source->digestOfRead(), std::nullopt);
    runTask(file.source->close());
    runTask(file.source->close());
    EXPECT_EQ(reads->load(), 4) << "nothing read after the failure";
    EXPECT_EQ(closes->load(), 1);
}

// A close while the helper thread is in the middle of reading ahead (nobody reading) leaves the
// handle alone until that read has returned, then closes it once; nothing is read after that.
TEST(BoundedFileSource, CloseStopsTheReadingAheadBeforeTheHandleCloses)
{
    SourceFolder folder;
    auto fs = std::make_shared<HookedFileSystem>();
    auto reads = std::make_shared<std::atomic<int>>(0);
    auto closes = std::make_shared<std::atomic<int>>(0);
    auto gate = std::make_shared<Gate>();
    const std::unique_ptr<Gate, void (*)(Gate*)> release(gate.get(), [](Gate* g) { g->open(); });
    fs->beforeRead = [reads, gate] {
        if (++*reads == 3)
            gate->wait();
    };
    fs->beforeCloseFile = [closes] { ++*closes; };
    WindowsSelectedFile file = open(folder.put(QStringLiteral("a.bin"), pattern(10 * 65536)), fs);
    ASSERT_TRUE(runTask(file.source->read(65536)));
    ASSERT_TRUE(quenlo::test::pumpUntil([&] { return gate->reached(); }));
    bool closed = false;
    auto closeOnce = [&]() -> QCoro::Task<void> {
        auto closeTask = file.source->close();
        co_await std::move(closeTask);
        closed = true;
    };
    auto closing = closeOnce();
    quenlo::test::pumpFor(std::chrono::milliseconds(50));
    EXPECT_FALSE(closed);
    EXPECT_EQ(closes->load(), 0) << "the handle is not closed under the read ahead";
    gate->open();
    ASSERT_TRUE(quenlo::test::pumpUntil([&] { return closed; }));
    EXPECT_EQ(closes->load(), 1);
    quenlo::test::pumpFor(std::chrono::milliseconds(20));
    EXPECT_EQ(reads->load(), 3) << "nothing read once the close asked it to stop";
    EXPECT_EQ(codeOf([&] { runTask(file.source->read(65536)); }), "file_source_not_readable");
}

TEST(WindowsSelectedFile, RefusedFilesLeaveNoDescriptor)
{
    SourceFolder folder;
    ASSERT_EQ(::mkfifo(QFile::encodeName(folder.dir.filePath(QStringLiteral("pipe"))).constData(), 0600), 0);
    QDir(folder.dir.path()).mkpath(QStringLiteral("sub"));
    auto fs = std::make_shared<HookedFileSystem>();
    struct Case {
        const char* what;
        QString path;
        const char* code;
    };
    const std::vector<Case> cases = {
        {"a name Windows cannot store", folder.put(QStringLiteral("a:b.txt"), "x"), "invalid_selected_file"},
        {"a device name", folder.put(QStringLiteral("NUL.txt"), "x"), "invalid_selected_file"},
        {"a trailing dot", folder.put(QStringLiteral("x."), "x"), "invalid_selected_file"},
        {"a folder", folder.dir.filePath(QStringLiteral("sub")), "invalid_selected_file"},
        {"a pipe", folder.dir.filePath(QStringLiteral("pipe")), "invalid_selected_file"},
        {"missing", folder.dir.filePath(QStringLiteral("none.bin")), "invalid_selected_file"},
    };
    const int descriptors = quenlo::test::openDescriptorCount();
    for (const auto& c : cases) {
        EXPECT_EQ(codeOf([&] { open(c.path, fs); }), c.code) << c.what;
        EXPECT_EQ(quenlo::test::openDescriptorCount(), descriptors) << c.what;
    }
    EXPECT_EQ(fs->filesOpenedForReading.load(), 0) << "refused before anything was opened";

    // Refused after the open (a size the offer cannot carry): the handle is closed; when that
    // close fails the source comes with the error for a later close.
    fs->adjustStamp = [](platform::FileStamp s) {
        s.size = kMaxSelectedFileSize + 1;
        return s;
    };
    const QString big = folder.put(QStringLiteral("big.bin"), "x");
    EXPECT_EQ(codeOf([&] { open(big, fs); }), "invalid_file_size");
    EXPECT_EQ(quenlo::test::openDescriptorCount(), descriptors);
    fs->beforeCloseFile = quenlo::test::failTimes(1, "file_close_failed");
    std::shared_ptr<BoundedFileSource> held;
    try {
        open(big, fs);
    } catch (const FileSourceCleanupPending& pending) {
        held = pending.source();
    }
    ASSERT_TRUE(held);
    EXPECT_EQ(quenlo::test::openDescriptorCount(), descriptors + 1);
    runTask(held->close());
    EXPECT_EQ(quenlo::test::openDescriptorCount(), descriptors);
}

TEST(BoundedFileSource, AFailedCloseIsRetried)
{
    SourceFolder folder;
    auto fs = std::make_shared<HookedFileSystem>();
    fs->beforeCloseFile = quenlo::test::failTimes(1, "file_close_failed");
    const int descriptors = quenlo::test::openDescriptorCount();
    WindowsSelectedFile file = open(folder.put(QStringLiteral("a.bin"), "abc"), fs);
    EXPECT_EQ(codeOf([&] { runTask(file.source->close()); }), "file_source_cleanup_pending");
    EXPECT_FALSE(file.source->closed());
    runTask(file.source->close());
    EXPECT_TRUE(file.source->closed());
    EXPECT_EQ(quenlo::test::openDescriptorCount(), descriptors);
}

class ScriptedChooser final : public FileChooser {
public:
    std::optional<QString> answer;
    int asked = 0;
    QCoro::Task<std::optional<QString>> chooseFile() override
    {
        ++asked;
        co_return answer;
    }
    QCoro::Task<std::optional<QString>> chooseFolder(QString) override { co_return std::nullopt; }
};

TEST(WindowsSelectedFile, PickOpensTheChosenFileOrNothing)
{
    SourceFolder folder;
    ScriptedChooser chooser;
    EXPECT_EQ(runTask(WindowsSelectedFile::pick(chooser)), std::nullopt);
    chooser.answer = folder.put(QStringLiteral("foto.jpg"), "jpeg");
    auto picked = runTask(WindowsSelectedFile::pick(chooser));
    ASSERT_TRUE(picked);
    EXPECT_EQ(picked->name, QStringLiteral("foto.jpg"));
    EXPECT_EQ(picked->size, 4u);
    EXPECT_EQ(runTask(picked->source->read(65536)), std::optional<QByteArray>("jpeg"));
    runTask(picked->source->close());
}

} // namespace
} // namespace quenlo::files
