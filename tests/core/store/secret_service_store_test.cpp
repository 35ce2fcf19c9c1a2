// The Linux store against a real Secret Service: gnome-keyring in a private D-Bus session
// (dbus-run-session), every step in a process of its own, so what one session wrote is read back
// by another session and another process. The steps are this test program run again with one
// test selected and the step named in the environment.
#include "quenlo/platform/sealed_file_store.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

namespace quenlo {
namespace {

using platform::SealedFileStore;
using platform::SealedFileStoreOptions;
using platform::SealingKeySource;
using platform::SecureStoreError;

constexpr char kStepVariable[] = "QUENLO_SECRET_SERVICE_STEP";
constexpr char kMapVariable[] = "QUENLO_SECRET_SERVICE_MAP";
constexpr char kEntry[] = "quenlo.test.entry";
constexpr char kValue[] = "stored-through-the-keyring";

const char* sourceName(SealingKeySource source)
{
    switch (source) {
    case SealingKeySource::SecretService:
        return "secret_service";
    case SealingKeySource::KeyFile:
        return "key_file";
    case SealingKeySource::None:
        break;
    }
    return "none";
}

// One step, run in a child process inside a D-Bus session: "write" stores the entry and reads it
// back, "read" reads it, "locked" tries to read and to write. Each outcome is one "step:" line.
TEST(SecretServiceStoreStep, Run)
{
    const char* step = std::getenv(kStepVariable);
    const char* map = std::getenv(kMapVariable);
    if (!step || !map)
        GTEST_SKIP() << "runs only as a step of the SecretServiceStore tests";
    SealedFileStore store(SealedFileStoreOptions{map, {}, platform::libsecretKeyKeeper()});
    const std::string name = step;
    auto attempt = [&](const char* what, auto&& action) {
        try {
            action();
        } catch (const SecureStoreError& e) {
            std::printf("step:%s_error=%s\n", what, e.what());
        }
    };
    if (name == "write")
        attempt("write", [&] { store.write(kEntry, kValue); });
    if (name == "locked")
        attempt("write", [&] { store.write(kEntry, "written-while-locked"); });
    attempt("read", [&] {
        auto value = store.read(kEntry);
        std::printf("step:value=%s\n", value ? value->c_str() : "(none)");
    });
    std::printf("step:source=%s\n", sourceName(store.keySource()));
    std::fflush(stdout);
}

class SecretServiceStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::getenv(kStepVariable))
            GTEST_SKIP() << "a step process runs only its step";
        for (const char* tool : {"dbus-run-session", "gnome-keyring-daemon"})
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
                GTEST_SKIP() << tool << " is not installed (Debian packages dbus, gnome-keyring)";
        ASSERT_TRUE(dir.isValid());
        for (const char* sub : {"home", "data", "config", "run"})
            ASSERT_TRUE(QDir(dir.path()).mkpath(QString::fromLatin1(sub)));
        QFile::setPermissions(dir.filePath(QStringLiteral("run")),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

    std::string mapPath() const { return dir.filePath(QStringLiteral("data/quenlo/secure-store.bin")).toStdString(); }

    QByteArray mapBytes() const
    {
        QFile f(QString::fromStdString(mapPath()));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    // Runs one step in a fresh D-Bus session with its own keyring daemon; unlocked: the login
    // keyring is opened with the test password (made on first use), else it stays locked.
    std::map<std::string, std::string> runStep(const std::string& step, bool unlocked)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), dir.filePath(QStringLiteral("home")));
        env.insert(QStringLiteral("XDG_DATA_HOME"), dir.filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.filePath(QStringLiteral("run")));
        env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        env.remove(QStringLiteral("DISPLAY")); // no unlock prompt can be shown
        env.insert(QString::fromLatin1(kStepVariable), QString::fromStdString(step));
        env.insert(QString::fromLatin1(kMapVariable), QString::fromStdString(mapPath()));
        env.insert(QStringLiteral("QUENLO_TEST_KEYRING_PASSWORD"), QStringLiteral("keyring-test-password"));
        const QString daemon = unlocked
            ? QStringLiteral("printf %s \"$QUENLO_TEST_KEYRING_PASSWORD\" | gnome-keyring-daemon --unlock --components=secrets >/dev/null")
            : QStringLiteral("gnome-keyring-daemon --start --components=secrets >/dev/null");
        QProcess process;
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::SeparateChannels);
        process.start(QStringLiteral("dbus-run-session"),
                      {QStringLiteral("--"), QStringLiteral("sh"), QStringLiteral("-c"),
                       daemon + QStringLiteral("; exec \"$0\" --gtest_filter=SecretServiceStoreStep.Run"),
                       QCoreApplication::applicationFilePath()});
        std::map<std::string, std::string> out;
        if (!process.waitForFinished(60000)) {
            process.kill();
            process.waitForFinished();
            ADD_FAILURE() << "step " << step << " did not finish";
            return out;
        }
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit) << step;
        EXPECT_EQ(process.exitCode(), 0) << step << ": " << process.readAllStandardError().toStdString();
        for (const QByteArray& line : process.readAllStandardOutput().split('\n')) {
            if (!line.startsWith("step:"))
                continue;
            const QByteArray item = line.mid(5);
            const auto equals = item.indexOf('=');
            out[item.left(equals).toStdString()] = item.mid(equals + 1).toStdString();
        }
        return out;
    }

    QTemporaryDir dir;
};

TEST_F(SecretServiceStore, WrittenInOneSessionIsReadInANewSessionAndProcess)
{
    auto written = runStep("write", true);
    EXPECT_EQ(written["write_error"], "");
    EXPECT_EQ(written["value"], kValue);
    EXPECT_EQ(written["source"], "secret_service");
    EXPECT_FALSE(QFile::exists(QString::fromStdString(mapPath() + ".key"))) << "the key is in the keyring";
    EXPECT_FALSE(mapBytes().contains(kValue)) << "nothing in the clear";

    auto read = runStep("read", true);
    EXPECT_EQ(read["read_error"], "");
    EXPECT_EQ(read["value"], kValue);
    EXPECT_EQ(read["source"], "secret_service");
}

TEST_F(SecretServiceStore, ALockedKeyringLeavesTheMapUntouched)
{
    ASSERT_EQ(runStep("write", true)["value"], kValue);
    const QByteArray before = mapBytes();
    ASSERT_FALSE(before.isEmpty());

    auto locked = runStep("locked", false);
    EXPECT_EQ(locked["write_error"], "secure_store_key_unavailable");
    EXPECT_EQ(locked["read_error"], "secure_store_key_unavailable");
    EXPECT_EQ(locked.count("value"), 0u);
    EXPECT_EQ(mapBytes(), before) << "a locked keyring never replaces the map";
    EXPECT_FALSE(QFile::exists(QString::fromStdString(mapPath() + ".key"))) << "no fallback to a key file";

    // Unlocked again, the map reads as it was written.
    EXPECT_EQ(runStep("read", true)["value"], kValue);
}

} // namespace
} // namespace quenlo
