#include "desktop/startup_manager.h"

#include <QFileInfo>

#include <atomic>

namespace quenlo::desktop {

namespace {

constexpr qsizetype kMaxPathUnits = 258; // the quoted command stays within 260
constexpr qsizetype kMaxValueUnits = 512;
// An escaped Linux path leaves room for the launcher's two options within kMaxValueUnits.
constexpr qsizetype kMaxQuotedUnits = 450;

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

constexpr QLatin1StringView kLoginStart("--login-start");

// What a launcher gives the entry. Not present: no launcher, or not an absolute path naming an
// executable regular file (a link to one included: it is followed as the session would follow
// it); the entry is then the executable's, as without a launcher. Refused: a launcher that is
// there, but whose path no entry can carry (see startupCommandFor) or whose option it does not
// know; the bare executable in its place would start the program without the launcher's services
// and settings, so nothing is written. Otherwise its quoted path and whether it leaves the
// development services out (the option given once or more: one form).
struct LauncherForm {
    bool present = false;
    bool refused = false;
    QString quoted;
    bool noDevServices = false;
};

LauncherForm launcherForm(const std::optional<StartupLauncher>& launcher, platform::StartupPlatform rules)
{
    LauncherForm form;
    if (rules != platform::StartupPlatform::Linux || !launcher || !launcher->path.startsWith(u'/'))
        return form;
    const QFileInfo file(launcher->path);
    if (!file.isFile() || !file.isExecutable())
        return form;
    form.present = true;
    for (const QString& option : launcher->options.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        if (option == kNoDevServices)
            form.noDevServices = true;
        else
            form.refused = true;
    }
    const auto quoted = startupCommandFor(launcher->path, platform::StartupPlatform::Linux);
    if (!quoted)
        form.refused = true;
    else
        form.quoted = *quoted;
    return form;
}

} // namespace

std::optional<QString> startupCommandFor(const QString& path, platform::StartupPlatform rules)
{
    if (path.size() > kMaxPathUnits || holdsAny(path, QStringLiteral("\r\n") + QChar(u'\0')))
        return std::nullopt;
    if (rules == platform::StartupPlatform::Windows) {
        const bool drive = path.size() >= 3 && path[0].unicode() < 0x80 && path[0].isLetter() && path[1] == u':'
            && path[2] == u'\\';
        if (path.contains(u'"') || !drive || !path.toLower().endsWith(QStringLiteral(".exe")))
            return std::nullopt;
        return QLatin1Char('"') + path + QLatin1Char('"');
    }
    // A percent sign would be written "%%" by the Desktop Entry rules, but GLib's loader (GNOME's
    // and Cinnamon's autostart) looks for the program under the unexpanded "%%" and drops the
    // whole entry: nothing would start at login. Such a path is refused instead.
    if (!path.startsWith(u'/') || path.size() < 2 || path.contains(u'%'))
        return std::nullopt;
    QString quoted = desktopExecQuoted(path);
    if (quoted.size() > kMaxQuotedUnits)
        return std::nullopt;
    return quoted;
}

QString desktopExecQuoted(const QString& argument)
{
    // Desktop Entry Specification, "The Exec key": a quoted argument escapes '"', '`', '$' and '\'
    // with a backslash; the Exec value is a string, whose own escape rule is then applied to the
    // backslashes (so a literal backslash takes four). Every other character is literal inside
    // the quotes.
    QString quoted(QLatin1Char('"'));
    for (const QChar c : argument) {
        if (c == u'"' || c == u'`' || c == u'$')
            quoted += QStringLiteral("\\\\");
        else if (c == u'\\')
            quoted += QStringLiteral("\\\\\\");
        quoted += c;
    }
    return quoted + QLatin1Char('"');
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
    const LauncherForm form = launcherForm(launcher, rules);
    if (!form.present)
        return startupCommandFor(executablePath, rules);
    if (form.refused)
        return std::nullopt;
    QString command = form.quoted + QLatin1Char(' ') + kLoginStart;
    if (form.noDevServices)
        command += QLatin1Char(' ') + kNoDevServices;
    return command;
}

std::vector<QString> launcherCommandsFor(const std::optional<StartupLauncher>& launcher, platform::StartupPlatform rules)
{
    const LauncherForm form = launcherForm(launcher, rules);
    if (!form.present || form.refused)
        return {};
    const QString login = form.quoted + QLatin1Char(' ') + kLoginStart;
    const QString noServices = QLatin1Char(' ') + kNoDevServices;
    // The entries of this launcher as written now, and as written before it had a login mode.
    return {login, login + noServices, form.quoted, form.quoted + noServices};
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
    // The Settings tile only says the setting could not be read; this line says why.
    if (launcherForm(launcher_, rules_).refused)
        qWarning("start at login: the launcher's path or options cannot be written into an autostart entry "
                 "(a percent sign, a line break, or an option other than --no-dev-services); start at login stays off");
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
