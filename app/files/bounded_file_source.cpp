#include "files/bounded_file_source.h"

#include "files/local_file_offer.h"
#include "lan/common/worker_task.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace quenlo::files {

struct BoundedFileSource::State {
    std::shared_ptr<platform::FileSystemPort> fs;
    platform::FileHandle handle;
    platform::FileStamp opened;

    ~State()
    {
        // Dropped without a close: the handle goes with it.
        if (handle.valid()) {
            try {
                fs->closeFile(handle);
            } catch (...) {
            }
        }
    }
};

BoundedFileSource::BoundedFileSource(std::shared_ptr<platform::FileSystemPort> fs, platform::FileHandle handle,
                                     platform::FileStamp opened)
    : state_(std::make_shared<State>())
{
    // Filled in place: a temporary State would close the handle when it goes.
    state_->fs = std::move(fs);
    state_->handle = handle;
    state_->opened = opened;
}

BoundedFileSource::~BoundedFileSource() = default;

QCoro::Task<std::optional<QByteArray>> BoundedFileSource::read(std::int64_t maxBytes)
{
    if (closeRequested_ || reading_)
        throw StateError("file_source_not_readable");
    if (atEnd_)
        co_return std::nullopt;
    auto self = weak_from_this().lock();
    SharedResult<void> marker;
    reading_ = marker;
    const auto capacity = static_cast<qsizetype>(std::clamp<std::int64_t>(maxBytes, 1, kMaxSourceRead));

    std::exception_ptr failure;
    QByteArray bytes;
    try {
        auto job = lan::runOnWorker([state = state_, capacity] {
            QByteArray buffer(capacity, Qt::Uninitialized);
            std::size_t n = 0;
            try {
                n = state->fs->readFile(state->handle, buffer.data(), static_cast<std::size_t>(capacity));
            } catch (const platform::FileSystemError& error) {
                throw StateError(error.what());
            }
            if (n > static_cast<std::size_t>(kMaxSourceRead))
                throw StateError("file_source_overflow");
            buffer.truncate(static_cast<qsizetype>(n));
            if (n == 0) {
                // The end: the file must still be the one that was offered. A change that kept its
                // size would otherwise reach the phone as a torn copy whose digest matches.
                platform::FileStamp now;
                try {
                    now = state->fs->stamp(state->handle);
                } catch (const platform::FileSystemError& error) {
                    throw StateError(error.what());
                }
                if (!now.sameContentAs(state->opened))
                    throw StateError("file_source_changed");
            }
            return buffer;
        });
        bytes = co_await std::move(job);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure && closeRequested_)
        failure = std::make_exception_ptr(StateError("file_source_closed"));
    if (failure)
        closeRequested_ = true;
    reading_.reset();
    marker.resolve(); // a close waiting for this read goes on now
    if (failure)
        std::rethrow_exception(failure);
    if (bytes.isEmpty()) {
        atEnd_ = true;
        co_return std::nullopt;
    }
    co_return bytes;
}

QCoro::Task<void> BoundedFileSource::close()
{
    if (closed_)
        co_return;
    // Held here: a close whose helper call finished at once has already let go of closing_.
    SharedResult<void> pending;
    if (closing_) {
        pending = *closing_;
    } else {
        closing_ = pending;
        auto running = runClose(pending);
        (void)running;
    }
    co_await pending;
}

QCoro::Task<void> BoundedFileSource::runClose(SharedResult<void> result)
{
    auto self = weak_from_this().lock();
    closeRequested_ = true;
    if (reading_) {
        SharedResult<void> running = *reading_;
        co_await running;
    }
    std::exception_ptr failure;
    try {
        auto job = lan::runOnWorker([state = state_] {
            if (!state->handle.valid())
                return;
            state->fs->closeFile(state->handle);
            state->handle = platform::FileHandle{};
        });
        co_await std::move(job);
    } catch (...) {
        failure = std::current_exception();
    }
    closing_.reset();
    if (failure) {
        result.reject(std::make_exception_ptr(StateError("file_source_cleanup_pending")));
        co_return;
    }
    closed_ = true;
    result.resolve();
}

// ---------------------------------------------------------------------------------------------

namespace {

struct OpenOutcome {
    platform::FileHandle handle;
    platform::FileStamp stamp;
    std::exception_ptr failure;
    bool closeFailed = false;
};

OpenOutcome openOnHelper(const std::shared_ptr<platform::FileSystemPort>& fs, const std::u16string& path)
{
    if (!fs->regularFile(path))
        throw FormatError("invalid_selected_file");
    OpenOutcome outcome;
    try {
        outcome.handle = fs->openForReading(path);
    } catch (const platform::FileSystemError& error) {
        throw StateError(error.what());
    }
    try {
        try {
            outcome.stamp = fs->stamp(outcome.handle);
        } catch (const platform::FileSystemError& error) {
            throw StateError(error.what());
        }
        // Swapped for something else between the check and the open.
        if (!outcome.stamp.regular)
            throw FormatError("invalid_selected_file");
        if (outcome.stamp.size > kMaxSelectedFileSize)
            throw FormatError("invalid_file_size");
    } catch (...) {
        outcome.failure = std::current_exception();
        try {
            fs->closeFile(outcome.handle);
            outcome.handle = platform::FileHandle{};
        } catch (...) {
            outcome.closeFailed = true;
        }
    }
    return outcome;
}

} // namespace

QCoro::Task<std::optional<WindowsSelectedFile>> WindowsSelectedFile::pick(FileChooser& chooser,
                                                                          std::shared_ptr<platform::FileSystemPort> fs)
{
    auto asking = chooser.chooseFile();
    const std::optional<QString> path = co_await std::move(asking);
    if (!path)
        co_return std::nullopt;
    auto opening = open(*path, std::move(fs));
    WindowsSelectedFile file = co_await std::move(opening);
    co_return file;
}

QCoro::Task<WindowsSelectedFile> WindowsSelectedFile::open(QString path, std::shared_ptr<platform::FileSystemPort> fs)
{
    const std::u16string native = path.toStdU16String();
    const std::size_t cut = native.find_last_of(fs->separator());
    const QString name = QString::fromStdU16String(cut == std::u16string::npos ? native : native.substr(cut + 1));
    if (!validTransferFilename(name.toStdString()))
        throw FormatError("invalid_selected_file");
    auto job = lan::runOnWorker([fs, native] { return openOnHelper(fs, native); });
    OpenOutcome outcome = co_await std::move(job);
    if (outcome.failure) {
        if (outcome.closeFailed) {
            auto source = std::make_shared<BoundedFileSource>(fs, outcome.handle, outcome.stamp);
            throw FileSourceCleanupPending(source);
        }
        std::rethrow_exception(outcome.failure);
    }
    WindowsSelectedFile file;
    file.name = name;
    file.size = outcome.stamp.size;
    file.source = std::make_shared<BoundedFileSource>(fs, outcome.handle, outcome.stamp);
    co_return file;
}

} // namespace quenlo::files
