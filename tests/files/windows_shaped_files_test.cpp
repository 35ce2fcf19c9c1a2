// The receive target and the send source against a file system that answers as Windows does
// (drive-letter roots, "\" with "/" also accepted, names without letter case, device names), so a
// fault that only Windows' paths bring out fails here.
#include "fakes/windows_shaped_file_system.h"
#include "files/bounded_file_source.h"
#include "files/windows_file_target.h"
#include "support/failure_code.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace quenlo::files {
namespace {

using quenlo::test::codeOf;
using quenlo::test::runTask;
using quenlo::test::WindowsShapedFileSystem;

std::shared_ptr<WindowsShapedFileSystem> desk()
{
    auto fs = std::make_shared<WindowsShapedFileSystem>();
    fs->makeFolder(u"C:\\Users\\Ana\\Downloads");
    fs->addDrive(u'N', WindowsShapedFileSystem::DriveType::network);
    fs->makeFolder(u"N:\\Share");
    return fs;
}

// Receives `bytes` through a target made for `folder` and `name`; the first failure's code, or
// "none" once committed.
std::string receive(const std::shared_ptr<WindowsShapedFileSystem>& fs, const QString& folder, const QString& name,
                    const QByteArray& bytes, QString* finalPath = nullptr)
{
    std::shared_ptr<WindowsFileTarget> target;
    const std::string created = codeOf([&] { target = runTask(WindowsFileTarget::create(folder, name, fs)); });
    if (created != "none")
        return created;
    if (finalPath)
        *finalPath = target->finalPath();
    return codeOf([&] {
        runTask(target->write(bytes));
        runTask(target->commit());
    });
}

TEST(WindowsShapedFiles, ReceivedFileLandsWhereWindowsPutsIt)
{
    struct Case {
        const char* what;
        QString folder;
        QString name;
        std::string code;
        QString finalPath;
    };
    const Case cases[] = {
        {"backslashes", QStringLiteral("C:\\Users\\Ana\\Downloads"), QStringLiteral("photo.jpg"), "none",
         QStringLiteral("C:\\Users\\Ana\\Downloads\\photo.jpg")},
        // Qt's folder dialog answers with forward slashes.
        {"forward slashes", QStringLiteral("C:/Users/Ana/Downloads"), QStringLiteral("photo.jpg"), "none",
         QStringLiteral("C:\\Users\\Ana\\Downloads\\photo.jpg")},
        {"mixed, trailing separator", QStringLiteral("C:\\Users/Ana\\Downloads/"), QStringLiteral("photo.jpg"), "none",
         QStringLiteral("C:\\Users\\Ana\\Downloads\\photo.jpg")},
        {"other letter case: the folder as the system spells it", QStringLiteral("c:\\USERS\\ana\\downloads"),
         QStringLiteral("photo.jpg"), "none", QStringLiteral("C:\\Users\\Ana\\Downloads\\photo.jpg")},
        {"a network drive", QStringLiteral("N:\\Share"), QStringLiteral("photo.jpg"), "local_volume_required", {}},
        {"a device name", QStringLiteral("C:\\Users\\Ana\\Downloads"), QStringLiteral("NUL.txt"),
         "invalid_file_target", {}},
        {"a device name in lower case", QStringLiteral("C:\\Users\\Ana\\Downloads"), QStringLiteral("com1.jpg"),
         "invalid_file_target", {}},
        {"a folder that is not there", QStringLiteral("C:\\Users\\Bob"), QStringLiteral("photo.jpg"),
         "directory_pin_failed", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto fs = desk();
        QString finalPath;
        EXPECT_EQ(receive(fs, c.folder, c.name, "jpeg bytes", &finalPath), c.code);
        EXPECT_EQ(fs->deviceBytes(), 0u) << "nothing written to a device";
        if (c.code == "none") {
            EXPECT_EQ(finalPath, c.finalPath);
            EXPECT_EQ(fs->fileBytes(c.finalPath.toStdU16String()), std::optional<std::string>("jpeg bytes"));
            EXPECT_EQ(fs->list(u"C:\\Users\\Ana\\Downloads"), std::vector<std::u16string>{u"photo.jpg"})
                << "no temporary folder left";
        }
        EXPECT_EQ(fs->openHandles(), 0);
    }
}

TEST(WindowsShapedFiles, NamesDifferingOnlyInLetterCaseAreTheSameFile)
{
    // Already there: refused before anything is made.
    auto fs = desk();
    fs->writeFile(u"C:\\Users\\Ana\\Downloads\\Photo.JPG", "older");
    EXPECT_EQ(receive(fs, QStringLiteral("C:\\Users\\Ana\\Downloads"), QStringLiteral("photo.jpg"), "new"),
              "file_name_taken");
    EXPECT_EQ(fs->fileBytes(u"C:\\Users\\Ana\\Downloads\\photo.jpg"), std::optional<std::string>("older"));

    // Arrives while the bytes do: the commit refuses to replace it, and abort cleans up.
    fs = desk();
    auto target = runTask(WindowsFileTarget::create(QStringLiteral("C:/Users/Ana/Downloads"),
                                                    QStringLiteral("report.pdf"), fs));
    runTask(target->write("new"));
    fs->writeFile(u"C:\\Users\\Ana\\Downloads\\REPORT.PDF", "someone else's");
    EXPECT_EQ(codeOf([&] { runTask(target->commit()); }), "file_publish_failed");
    runTask(target->abort());
    EXPECT_EQ(fs->fileBytes(u"C:\\Users\\Ana\\Downloads\\report.pdf"), std::optional<std::string>("someone else's"));
    EXPECT_EQ(fs->list(u"C:\\Users\\Ana\\Downloads"), std::vector<std::u16string>{u"REPORT.PDF"});
    EXPECT_EQ(fs->openHandles(), 0);
}

// Opens `path` as the file to send; "none" with the name and every byte read, or the failure.
std::string send(const std::shared_ptr<WindowsShapedFileSystem>& fs, const QString& path, QString* name,
                 QByteArray* bytes)
{
    return codeOf([&] {
        WindowsSelectedFile file = runTask(WindowsSelectedFile::open(path, fs));
        *name = file.name;
        while (auto piece = runTask(file.source->read(65536)))
            bytes->append(*piece);
        runTask(file.source->close());
    });
}

TEST(WindowsShapedFiles, SentFileIsNamedByItsLastComponent)
{
    struct Case {
        const char* what;
        QString path;
        std::string code;
        QString name;
    };
    const Case cases[] = {
        {"backslashes", QStringLiteral("C:\\Users\\Ana\\report.pdf"), "none", QStringLiteral("report.pdf")},
        {"other letter case", QStringLiteral("c:\\users\\ana\\REPORT.PDF"), "none", QStringLiteral("REPORT.PDF")},
        {"a device name", QStringLiteral("C:\\Users\\Ana\\nul.txt"), "invalid_selected_file", {}},
        {"a folder", QStringLiteral("C:\\Users\\Ana"), "invalid_selected_file", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto fs = desk();
        fs->writeFile(u"C:\\Users\\Ana\\report.pdf", "pdf bytes");
        QString name;
        QByteArray bytes;
        EXPECT_EQ(send(fs, c.path, &name, &bytes), c.code);
        if (c.code == "none") {
            EXPECT_EQ(name, c.name);
            EXPECT_EQ(bytes, QByteArray("pdf bytes"));
        }
        EXPECT_EQ(fs->openHandles(), 0);
    }
}

// Qt's file dialog answers with forward slashes ("C:/Users/Ana/report.pdf"), and such a path may
// mix both: the name is still the last component, not the whole path (which the name rule would
// refuse).
TEST(WindowsShapedFiles, SentFileFromForwardSlashPathIsNamedByItsLastComponent)
{
    for (const QString& path : {QStringLiteral("C:/Users/Ana/report.pdf"), QStringLiteral("C:\\Users\\Ana/report.pdf")}) {
        SCOPED_TRACE(path.toStdString());
        auto fs = desk();
        fs->writeFile(u"C:\\Users\\Ana\\report.pdf", "pdf bytes");
        QString name;
        QByteArray bytes;
        EXPECT_EQ(send(fs, path, &name, &bytes), "none");
        EXPECT_EQ(name, QStringLiteral("report.pdf"));
        EXPECT_EQ(bytes, QByteArray("pdf bytes"));
        EXPECT_EQ(fs->openHandles(), 0);
    }
}

} // namespace
} // namespace quenlo::files
