#include "files/windows_file_target.h"

#include "core/worker_task.h"
#include "files/local_file_offer.h"

#include <exception>
#include <utility>

namespace quenlo::files {

namespace {

// Port failures become the module's state errors, with the same code.
template <typename F>
auto sys(F&& call) -> decltype(call())
{
    try {
        return call();
    } catch (const platform::FileSystemError& error) {
        throw StateError(error.what());
    }
}

std::u16string join(const std::u16string& folder, char16_t separator, const std::u16string& name)
{
    std::u16string out = folder;
    if (out.empty() || out.back() != separator)
        out += separator;
    out += name;
    return out;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Directory lease

std::shared_ptr<WindowsDirectoryLease> WindowsDirectoryLease::acquire(std::shared_ptr<platform::FileSystemPort> fs,
                                                                      const std::u16string& path)
{
    const std::size_t root = fs->rootLength(path);
    if (root == 0)
        throw FormatError("invalid_directory_lease");
    std::shared_ptr<WindowsDirectoryLease> lease(new WindowsDirectoryLease(fs));
    try {
        lease->handles_.push_back(sys([&] { return fs->pinRoot(path.substr(0, root)); }));
        const char16_t separator = fs->separator();
        std::size_t start = root;
        while (start <= path.size()) {
            std::size_t end = path.find(separator, start);
            if (end == std::u16string::npos)
                end = path.size();
            const std::u16string part = path.substr(start, end - start);
            start = end + 1;
            if (part.empty())
                continue;
            if (part == u"." || part == u".." || !fs->componentAllowed(part))
                throw FormatError("invalid_directory_component");
            lease->handles_.push_back(sys([&] { return fs->pinChild(lease->handles_.back(), part); }));
        }
    } catch (...) {
        const std::exception_ptr first = std::current_exception();
        try {
            lease->close();
        } catch (...) {
            throw DirectoryLeaseCleanupPending(lease);
        }
        std::rethrow_exception(first);
    }
    return lease;
}

WindowsDirectoryLease::~WindowsDirectoryLease()
{
    try {
        close();
    } catch (...) {
        // A handle the system would not close now stays with the process.
    }
}

void WindowsDirectoryLease::close()
{
    while (!handles_.empty()) {
        try {
            fs_->closeFolder(handles_.back());
        } catch (const platform::FileSystemError&) {
            throw StateError("directory_cleanup_pending");
        }
        handles_.pop_back();
    }
}

// ---------------------------------------------------------------------------------------------
// Owned file

std::unique_ptr<WindowsOwnedFile> WindowsOwnedFile::create(std::shared_ptr<platform::FileSystemPort> fs,
                                                           const platform::PinnedFolder& folder, std::u16string name)
{
    const platform::FileHandle handle = sys([&] { return fs->createOwnedFile(folder, name); });
    return std::unique_ptr<WindowsOwnedFile>(new WindowsOwnedFile(std::move(fs), folder, std::move(name), handle));
}

WindowsOwnedFile::~WindowsOwnedFile()
{
    try {
        close();
    } catch (...) {
        // Best effort: the holder was told about a failed close before it let go.
    }
}

void WindowsOwnedFile::write(const char* bytes, std::size_t length)
{
    if (!isOpen() || published_ || length < 1 || length > static_cast<std::size_t>(kMaxTargetWrite))
        throw StateError("file_not_writable");
    sys([&] { fs_->writeOwnedFile(handle_, bytes, length); });
}

void WindowsOwnedFile::publish(const platform::PinnedFolder& folder, const std::u16string& finalName)
{
    if (!isOpen() || published_)
        throw StateError("file_not_ready");
    sys([&] { fs_->flushOwnedFile(handle_); });
    sys([&] { fs_->publishOwnedFile(handle_, folder_, name_, folder, finalName); });
    published_ = true;
}

void WindowsOwnedFile::close()
{
    if (!isOpen())
        return;
    if (!published_)
        sys([&] { fs_->deleteOwnedFile(handle_, folder_, name_); });
    sys([&] { fs_->closeOwnedFile(handle_); });
    handle_ = platform::FileHandle{};
}

// ---------------------------------------------------------------------------------------------
// Target

struct WindowsFileTarget::State {
    std::shared_ptr<platform::FileSystemPort> fs;
    std::u16string folder; // resolved
    std::u16string finalName;
    std::u16string temporaryName;
    std::u16string temporaryPath;
    std::shared_ptr<WindowsDirectoryLease> folderLease;
    std::size_t folderDepth = 0;
    bool temporaryFolderExists = false;
    std::shared_ptr<WindowsDirectoryLease> temporaryLease;
    std::unique_ptr<WindowsOwnedFile> file;

    // Abort's clean-up, in order; a step that fails stops it and is passed on, and the next call
    // continues with what is left. A published file is only closed, never deleted.
    void release()
    {
        if (file) {
            file->close();
            file.reset();
        }
        if (temporaryLease) {
            temporaryLease->close();
            temporaryLease.reset();
        }
        if (temporaryFolderExists) {
            if (!folderLease || folderLease->size() != folderDepth)
                throw StateError("directory_cleanup_pending");
            sys([&] { fs->removeFolder(folderLease->innermost(), temporaryName); });
            temporaryFolderExists = false;
        }
        if (folderLease) {
            folderLease->close();
            folderLease.reset();
        }
    }

    ~State()
    {
        try {
            release();
        } catch (...) {
            // Dropped without a finished abort: what would not go stays.
        }
    }
};

namespace {

struct CreateOutcome {
    std::shared_ptr<WindowsFileTarget::State> state;
    std::exception_ptr failure;
    bool cleanupFailed = false;
};

CreateOutcome createOnHelper(std::shared_ptr<platform::FileSystemPort> fs, std::u16string folder, std::u16string name)
{
    const std::u16string resolved = sys([&] { return fs->resolveFolder(folder); });
    if (fs->rootLength(resolved) == 0 || !fs->localVolume(resolved))
        throw FormatError("local_volume_required");
    std::shared_ptr<WindowsDirectoryLease> lease = WindowsDirectoryLease::acquire(fs, resolved);
    auto closeLeaseThen = [&](std::exception_ptr first) {
        try {
            lease->close();
        } catch (...) {
            throw DirectoryLeaseCleanupPending(lease);
        }
        std::rethrow_exception(first);
    };
    std::u16string temporaryName;
    try {
        // A name already taken would only be found after the whole file arrived: refuse it now.
        if (fs->entryExists(lease->innermost(), name))
            throw StateError("file_name_taken");
        temporaryName = sys([&] { return fs->makeTemporaryFolder(lease->innermost(), kTemporaryFolderPrefix); });
    } catch (...) {
        closeLeaseThen(std::current_exception());
    }

    auto state = std::make_shared<WindowsFileTarget::State>();
    state->fs = fs;
    state->folder = resolved;
    state->finalName = std::move(name);
    state->temporaryName = temporaryName;
    state->temporaryPath = join(resolved, fs->separator(), temporaryName);
    state->folderDepth = lease->size();
    state->folderLease = std::move(lease);
    state->temporaryFolderExists = true;

    CreateOutcome outcome;
    outcome.state = state;
    try {
        try {
            state->temporaryLease = WindowsDirectoryLease::acquire(fs, state->temporaryPath);
        } catch (const DirectoryLeaseCleanupPending& pending) {
            state->temporaryLease = pending.lease();
            throw;
        }
        state->file = WindowsOwnedFile::create(fs, state->temporaryLease->innermost(), kPartFileName);
    } catch (...) {
        outcome.failure = std::current_exception();
        try {
            state->release();
        } catch (...) {
            outcome.cleanupFailed = true;
        }
    }
    return outcome;
}

} // namespace

WindowsFileTarget::WindowsFileTarget(std::shared_ptr<State> state) : state_(std::move(state)) {}

WindowsFileTarget::~WindowsFileTarget() = default;

QCoro::Task<std::shared_ptr<WindowsFileTarget>> WindowsFileTarget::choose(FileChooser& chooser, QString offeredName,
                                                                          std::shared_ptr<platform::FileSystemPort> fs)
{
    if (!validTransferFilename(offeredName.toStdString()))
        throw FormatError("invalid_file_name");
    auto asking = chooser.chooseFolder(QString::fromUtf8(kReceiveFolderConfirmText));
    const std::optional<QString> folder = co_await std::move(asking);
    if (!folder)
        co_return std::shared_ptr<WindowsFileTarget>();
    auto creating = create(*folder, offeredName, std::move(fs));
    co_return co_await std::move(creating);
}

QCoro::Task<std::shared_ptr<WindowsFileTarget>> WindowsFileTarget::create(QString folder, QString offeredName,
                                                                          std::shared_ptr<platform::FileSystemPort> fs)
{
    if (!validTransferFilename(offeredName.toStdString()))
        throw FormatError("invalid_file_target");
    auto job = runOnWorker([fs, folder = folder.toStdU16String(), name = offeredName.toStdU16String()] {
        return createOnHelper(fs, folder, name);
    });
    CreateOutcome outcome = co_await std::move(job);
    auto target = std::make_shared<WindowsFileTarget>(outcome.state);
    if (outcome.failure) {
        target->aborted_ = true;
        if (outcome.cleanupFailed)
            throw FileTargetCleanupPending(target);
        std::rethrow_exception(outcome.failure);
    }
    co_return target;
}

QCoro::Task<void> WindowsFileTarget::write(QByteArray bytes)
{
    if (busy_ || committed_ || aborted_ || !state_->file || !state_->file->isOpen() || bytes.isEmpty()
        || bytes.size() > kMaxTargetWrite)
        throw StateError("file_target_not_writable");
    auto self = weak_from_this().lock();
    busy_ = true;
    std::exception_ptr failure;
    try {
        auto job = runOnWorker([state = state_, bytes] {
            state->file->write(bytes.constData(), static_cast<std::size_t>(bytes.size()));
        });
        co_await std::move(job);
    } catch (...) {
        failure = std::current_exception();
    }
    busy_ = false;
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<void> WindowsFileTarget::commit()
{
    if (committed_)
        co_return;
    if (busy_ || aborted_ || !state_->file)
        throw StateError("file_target_not_ready");
    auto self = weak_from_this().lock();
    busy_ = true;
    std::exception_ptr failure;
    try {
        auto job = runOnWorker([state = state_] {
            state->file->publish(state->folderLease->innermost(), state->finalName);
        });
        co_await std::move(job);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        busy_ = false;
        std::rethrow_exception(failure);
    }
    committed_ = true;
    // The file is in place; what follows only tidies up and stops quietly at the first step that
    // fails (a later abort continues from there).
    auto tidy = runOnWorker([state = state_] {
        try {
            state->release();
        } catch (...) {
        }
    });
    co_await std::move(tidy);
    busy_ = false;
}

QCoro::Task<void> WindowsFileTarget::abort()
{
    if (busy_)
        throw StateError("file_target_busy");
    auto self = weak_from_this().lock();
    aborted_ = true;
    busy_ = true;
    std::exception_ptr failure;
    try {
        auto job = runOnWorker([state = state_] { state->release(); });
        co_await std::move(job);
    } catch (...) {
        failure = std::current_exception();
    }
    busy_ = false;
    if (failure)
        std::rethrow_exception(failure);
}

QString WindowsFileTarget::folderPath() const
{
    return QString::fromStdU16String(state_->folder);
}

QString WindowsFileTarget::finalPath() const
{
    return QString::fromStdU16String(join(state_->folder, state_->fs->separator(), state_->finalName));
}

QString WindowsFileTarget::temporaryFolderPath() const
{
    return QString::fromStdU16String(state_->temporaryPath);
}

} // namespace quenlo::files
