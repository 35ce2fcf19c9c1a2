#include "desktop/startup_manager.h"

#include <QFileInfo>

#include <atomic>

namespace quenlo::desktop {

namespace {

constexpr qsizetype kMaxPathUnits = 258; // the quoted command stays within 260
constexpr qsizetype kMaxValueUnits = 512;

std::uint64_t nextManagerId()
{
    static std::atomic<std::uint64_t> counter{0};
    return ++counter;
}

bool holdsAny(const QString& text, const QString& characters)
{
    for (const QChar c : characters) {
        if (text.contains(c))
            return true;
    }
    return false;
}

constexpr const char* kLauncherVariable = "QUENLO_LAUNCHER";
constexpr const char* kLauncherOptionsVariable = "QUENLO_LAUNCHER_OPTIONS";
// The launcher's one option that changes what it starts; its other arguments are the program's.
constexpr QLatin1StringView kNoDevServices("--no-dev-services");

// The launcher's quoted path when it can start this copy at login: a path the entry holds
// literally, naming an executable regular file (a link to one included: it is followed as the
// session would follow it).
std::optional<QString> launcherPathCommand(const StartupLauncher& launcher)
{
    auto quoted = startupCommandFor(launcher.path, platform::StartupPlatform::Linux);
    if (!quoted)
        return std::nullopt;
    const QFileInfo file(launcher.path);
    if (!file.isFile() || !file.isExecutable())
        return std::nullopt;
    return quoted;
}

} // namespace

std::optional<QString> startupCommandFor(const QString& path, platform::StartupPlatform rules)
{
    if (path.size() > kMaxPathUnits || holdsAny(path, QStringLiteral("\"\r\n") + QChar(u'\0')))
        return std::nullopt;
    if (rules == platform::StartupPlatform::Windows) {
        const bool drive = path.size() >= 3 && path[0].unicode() < 0x80 && path[0].isLetter() && path[1] == u':'
            && path[2] == u'\\';
        if (!drive || !path.toLower().endsWith(QStringLiteral(".exe")))
            return std::nullopt;
    } else {
        // An XDG Exec line would need escapes for these; refusing them keeps the quoted path literal.
        if (!path.startsWith(u'/') || path.size() < 2 || holdsAny(path, QStringLiteral("`$\\%")))
            return std::nullopt;
    }
    return QLatin1Char('"') + path + QLatin1Char('"');
}

std::optional<StartupLauncher> launcherFromEnvironment()
{
    if (!qEnvironmentVariableIsSet(kLauncherVariable))
        return std::nullopt;
    return StartupLauncher{qEnvironmentVariable(kLauncherVariable), qEnvironmentVariable(kLauncherOptionsVariable)};
}

std::optional<QString> loginCommandFor(const QString& executablePath, const std::optional<StartupLauncher>& launcher,
                                       platform::StartupPlatform rules)
{
    if (rules == platform::StartupPlatform::Linux && launcher) {
        if (const auto quoted = launcherPathCommand(*launcher)) {
            if (launcher->options.isEmpty())
                return quoted;
            if (launcher->options == kNoDevServices)
                return *quoted + QLatin1Char(' ') + kNoDevServices;
        }
    }
    return startupCommandFor(executablePath, rules);
}

std::vector<QString> launcherCommandsFor(const std::optional<StartupLauncher>& launcher, platform::StartupPlatform rules)
{
    if (rules != platform::StartupPlatform::Linux || !launcher)
        return {};
    const auto quoted = launcherPathCommand(*launcher);
    if (!quoted)
        return {};
    return {*quoted, *quoted + QLatin1Char(' ') + kNoDevServices};
}

StartupManager::StartupManager()
    : StartupManager(platform::openUserStartupRegistry(),
                     QString::fromStdU16String(platform::runningExecutablePath().value_or(std::u16string())),
                     platform::nativeStartupPlatform(), {}, launcherFromEnvironment())
{
}

StartupManager::StartupManager(std::shared_ptr<platform::StartupRegistry> registry, QString executablePath,
                               platform::StartupPlatform rules, ExistsCheck exists,
                               std::optional<StartupLauncher> launcher)
    : registry_(std::move(registry))
    , executablePath_(std::move(executablePath))
    , rules_(rules)
    , exists_(exists ? std::move(exists) : ExistsCheck([](const QString& p) { return QFileInfo(p).isFile(); }))
    , launcher_(std::move(launcher))
    , id_(nextManagerId())
{
}

QString StartupManager::command() const
{
    const auto command = loginCommandFor(executablePath_, launcher_, rules_);
    if (!command)
        throw StartupFailure();
    return *command;
}

StartupSnapshot StartupManager::readNow() const
{
    const QString own = command();
    std::optional<std::u16string> raw;
    try {
        raw = registry_->read();
    } catch (const platform::StartupRegistryError&) {
        throw StartupFailure();
    }
    StartupSnapshot snapshot;
    snapshot.manager = this;
    snapshot.managerId = id_;
    if (raw) {
        const QString value = QString::fromStdU16String(*raw);
        if (value.size() > kMaxValueUnits || value.contains(QChar(u'\0')))
            throw StartupFailure();
        snapshot.value = value;
        snapshot.enabled = value == own;
        snapshot.foreign = !snapshot.enabled;
    }
    return snapshot;
}

QCoro::Task<StartupSnapshot> StartupManager::read()
{
    co_return readNow();
}

QCoro::Task<StartupSnapshot> StartupManager::setEnabled(StartupSnapshot snapshot, bool enabled, bool replace)
{
    // Named, not a temporary inside the co_await: g++ 12 may destroy such a temporary twice.
    auto step = [this, snapshot = std::move(snapshot), enabled, replace]() { return change(snapshot, enabled, replace); };
    auto queued = chain_.run("startup", std::move(step));
    co_return co_await std::move(queued);
}

QCoro::Task<StartupSnapshot> StartupManager::change(StartupSnapshot snapshot, bool enabled, bool replace)
{
    if (snapshot.manager != this || snapshot.managerId != id_)
        throw StartupConflict();
    const StartupSnapshot current = readNow();
    if (current.value != snapshot.value)
        throw StartupConflict(); // the entry changed since the caller looked
    if (current.foreign && !(enabled && replace))
        throw StartupConflict();
    if (enabled && !exists_(executablePath_))
        throw StartupFailure();
    if (current.enabled == enabled && !current.foreign)
        co_return current;
    try {
        if (enabled)
            registry_->write(command().toStdU16String());
        else
            registry_->write(std::nullopt);
    } catch (const platform::StartupRegistryError&) {
        throw StartupFailure();
    }
    StartupSnapshot after = readNow();
    if (after.enabled != enabled || after.foreign)
        throw StartupFailure();
    co_return after;
}

} // namespace quenlo::desktop
