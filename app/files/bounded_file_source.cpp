#include "files/bounded_file_source.h"

#include "files/local_file_offer.h"
#include "core/crypto.h"
#include "core/worker_task.h"

#include <openssl/crypto.h>

#include <QFuture>
#include <QPromise>
#include <QThreadPool>

#include <qcoro/qcorofuture.h>

#include <algorithm>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>

namespace quenlo::files {

struct BoundedFileSource::State {
    std::shared_ptr<platform::FileSystemPort> fs;
    platform::FileHandle handle;
    platform::FileStamp opened;

    std::mutex mutex;
    // Guarded by mutex.
    std::deque<QByteArray> pieces; // read ahead, not yet handed out
    bool filling = false;          // a helper job reads ahead; it alone touches the handle and digest
    bool stopped = false;          // closing: nothing more is read
    bool ended = false;            // the job saw the end of the file, or failed
    std::exception_ptr failure;    // handed out after the pieces read before it
    std::optional<QByteArray> digestAtEnd;
    // Settled by the job when it adds a piece, ends or leaves; set by a read or a close that waits.
    std::shared_ptr<QPromise<void>> waiter;

    // Used only by the filling job (one at a time, handed over under the mutex).
    Sha256Stream digest;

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

namespace {

using SourceState = BoundedFileSource::State;

void wake(std::shared_ptr<QPromise<void>> waiter)
{
    if (waiter)
        waiter->finish();
}

// Read ahead, on a pool thread, until the queue is full, the file ends, a read fails or a close
// stops it. Each piece is hashed here, right after it was read, while the caller sends earlier ones.
void fill(const std::shared_ptr<SourceState>& state)
{
    while (true) {
        {
            std::unique_lock lock(state->mutex);
            if (state->stopped || state->ended || state->pieces.size() >= kSourceReadAheadPieces) {
                state->filling = false;
                auto waiter = std::exchange(state->waiter, nullptr);
                lock.unlock();
                wake(std::move(waiter));
                break;
            }
        }
        QByteArray buffer;
        std::exception_ptr failure;
        std::optional<QByteArray> digest;
        try {
            buffer = QByteArray(static_cast<qsizetype>(kMaxSourceRead), Qt::Uninitialized);
            std::size_t n = 0;
            try {
                n = state->fs->readFile(state->handle, buffer.data(), static_cast<std::size_t>(kMaxSourceRead));
            } catch (const platform::FileSystemError& error) {
                throw StateError(error.what());
            }
            if (n > static_cast<std::size_t>(kMaxSourceRead))
                throw StateError("file_source_overflow");
            buffer.truncate(static_cast<qsizetype>(n));
            if (n == 0)
                digest = state->digest.finish();
            else
                state->digest.update(buffer);
        } catch (...) {
            failure = std::current_exception();
        }
        std::shared_ptr<QPromise<void>> waiter;
        {
            std::lock_guard lock(state->mutex);
            if (failure) {
                state->failure = failure;
                state->ended = true;
            } else if (digest) {
                state->digestAtEnd = std::move(digest);
                state->ended = true;
            } else if (!state->stopped) {
                state->pieces.push_back(std::move(buffer));
            }
            waiter = std::exchange(state->waiter, nullptr);
        }
        wake(std::move(waiter));
    }
    // Pool threads outlive the job: free this thread's OpenSSL state now, not at a thread exit that
    // may come after the process has ended.
    OPENSSL_thread_stop();
}

// Marks a job as started when one should run (call under the lock); the caller then starts it.
bool claimFill(SourceState& state)
{
    if (state.filling || state.stopped || state.ended || state.pieces.size() > kSourceRefillAtPieces)
        return false;
    state.filling = true;
    return true;
}

void startFill(const std::shared_ptr<SourceState>& state)
{
    QThreadPool::globalInstance()->start([state] { fill(state); });
}

std::shared_ptr<QPromise<void>> newWaiter()
{
    auto waiter = std::make_shared<QPromise<void>>();
    waiter->start();
    return waiter;
}

} // namespace

BoundedFileSource::BoundedFileSource(std::shared_ptr<platform::FileSystemPort> fs, platform::FileHandle handle,
                                     platform::FileStamp opened)
    : state_(std::make_shared<State>())
{
    // Filled in place: a temporary State would close the handle when it goes.
    state_->fs = std::move(fs);
    state_->handle = handle;
    state_->opened = opened;
}

BoundedFileSource::~BoundedFileSource()
{
    // A job still reading ahead stops after its current piece; the handle closes with the state.
    std::lock_guard lock(state_->mutex);
    state_->stopped = true;
    state_->pieces.clear();
}

std::optional<QByteArray> BoundedFileSource::digestOfRead() const
{
    if (!atEnd_)
        return std::nullopt;
    std::lock_guard lock(state_->mutex);
    return state_->digestAtEnd;
}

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
    std::optional<QByteArray> piece;
    bool end = false;
    try {
        while (true) {
            std::shared_ptr<QPromise<void>> waiter;
            bool start = false;
            {
                std::lock_guard lock(state_->mutex);
                if (!state_->pieces.empty()) {
                    QByteArray& front = state_->pieces.front();
                    if (front.size() <= capacity) {
                        piece = std::move(front);
                        state_->pieces.pop_front();
                    } else {
                        // A smaller piece than was read: the rest stays first in line.
                        piece = front.left(capacity);
                        front.remove(0, capacity);
                    }
                } else if (state_->failure) {
                    failure = state_->failure;
                } else if (state_->ended) {
                    end = true;
                } else {
                    waiter = newWaiter();
                    state_->waiter = waiter;
                }
                start = claimFill(*state_);
            }
            if (start)
                startFill(state_);
            if (!waiter)
                break;
            QFuture<void> ready = waiter->future();
            auto waitForFinishedTask = qCoro(ready).waitForFinished();
            co_await std::move(waitForFinishedTask);
            if (closeRequested_)
                break;
        }
        if (end) {
            // The end: the file must still be the one that was offered. A change that kept its size
            // would otherwise reach the phone as a torn copy whose digest matches. Checked now, when
            // the caller reaches the end, however early the reading ahead got there.
            auto job = runOnWorker([state = state_] {
                platform::FileStamp now;
                try {
                    now = state->fs->stamp(state->handle);
                } catch (const platform::FileSystemError& error) {
                    throw StateError(error.what());
                }
                if (!now.sameContentAs(state->opened))
                    throw StateError("file_source_changed");
            });
            co_await std::move(job);
        }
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
    if (end) {
        atEnd_ = true;
        co_return std::nullopt;
    }
    co_return piece;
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
    // The handle is the reading ahead's until its job has left.
    while (true) {
        std::shared_ptr<QPromise<void>> waiter;
        {
            std::lock_guard lock(state_->mutex);
            state_->stopped = true;
            state_->pieces.clear();
            if (state_->filling) {
                waiter = newWaiter();
                state_->waiter = waiter;
            }
        }
        if (!waiter)
            break;
        QFuture<void> left = waiter->future();
        auto waitForFinishedTask = qCoro(left).waitForFinished();
        co_await std::move(waitForFinishedTask);
    }
    std::exception_ptr failure;
    try {
        auto job = runOnWorker([state = state_] {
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
    std::u16string native = path.toStdU16String();
    // Where the port's separator is "\\" (Windows), "/" separates too: Qt's local-file form of a
    // chosen path uses it there, and a Windows name never holds one. The port gets its own form.
    if (fs->separator() == u'\\') {
        for (auto& unit : native) {
            if (unit == u'/')
                unit = u'\\';
        }
    }
    const std::size_t cut = native.find_last_of(fs->separator());
    const QString name = QString::fromStdU16String(cut == std::u16string::npos ? native : native.substr(cut + 1));
    if (!validTransferFilename(name.toStdString()))
        throw FormatError("invalid_selected_file");
    auto job = runOnWorker([fs, native] { return openOnHelper(fs, native); });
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
