#include "files/background_sha256.h"

#include "core/crypto.h"
#include "core/errors.h"

#include <openssl/crypto.h>

#include <QFuture>
#include <QPromise>
#include <QThreadPool>

#include <qcoro/qcorofuture.h>

#include <deque>
#include <mutex>

namespace quenlo::files {

struct BackgroundSha256::State {
    struct Item {
        QByteArray bytes;
        // A mark instead of bytes: settled when the worker reaches it, with the digest for the last
        // mark and nothing for the others.
        std::shared_ptr<QPromise<QByteArray>> mark;
        bool last = false;
    };

    std::mutex mutex;
    std::deque<Item> queue; // guarded by mutex
    std::size_t pieces = 0; // queued or being hashed; guarded by mutex
    bool running = false;   // a job drains the queue; guarded by mutex
    // Used only by the job that drains the queue: one job at a time, handed over under the mutex.
    Sha256Stream digest;
    bool failed = false;
};

namespace {

using State = BackgroundSha256::State;

void drain(const std::shared_ptr<State>& state)
{
    while (true) {
        State::Item item;
        {
            std::lock_guard lock(state->mutex);
            if (state->queue.empty()) {
                state->running = false;
                break;
            }
            item = std::move(state->queue.front());
            state->queue.pop_front();
        }
        if (!item.mark) {
            try {
                if (!state->failed)
                    state->digest.update(item.bytes);
            } catch (...) {
                state->failed = true;
            }
            item.bytes = QByteArray();
            std::lock_guard lock(state->mutex);
            --state->pieces;
            continue;
        }
        QByteArray result;
        if (item.last && !state->failed) {
            try {
                result = state->digest.finish();
            } catch (...) {
                result = QByteArray();
            }
        }
        item.mark->addResult(result);
        item.mark->finish();
    }
    // Pool threads outlive the job: free this thread's OpenSSL state now, not at a thread exit that
    // may come after the process has ended.
    OPENSSL_thread_stop();
}

// Queues the item and starts a job when none is draining.
void enqueue(const std::shared_ptr<State>& state, State::Item item)
{
    bool start = false;
    {
        std::lock_guard lock(state->mutex);
        if (!item.mark)
            ++state->pieces;
        state->queue.push_back(std::move(item));
        if (!state->running) {
            state->running = true;
            start = true;
        }
    }
    if (start)
        QThreadPool::globalInstance()->start([state] { drain(state); });
}

} // namespace

BackgroundSha256::BackgroundSha256() : state_(std::make_shared<State>()) {}

BackgroundSha256::~BackgroundSha256() = default;

void BackgroundSha256::update(QByteArray bytes)
{
    if (finished_)
        throw StateError("digest_finished");
    if (bytes.isEmpty())
        return;
    enqueue(state_, State::Item{std::move(bytes), nullptr, false});
}

std::size_t BackgroundSha256::backlog() const
{
    std::lock_guard lock(state_->mutex);
    return state_->pieces;
}

QCoro::Task<QByteArray> BackgroundSha256::mark(bool last)
{
    auto promise = std::make_shared<QPromise<QByteArray>>();
    QFuture<QByteArray> future = promise->future();
    promise->start();
    enqueue(state_, State::Item{QByteArray(), promise, last});
    auto wait = qCoro(future).waitForFinished();
    QByteArray result = co_await std::move(wait);
    co_return result;
}

QCoro::Task<void> BackgroundSha256::keepUp()
{
    if (backlog() <= kMaxDigestBacklogPieces)
        co_return;
    auto marking = mark(false);
    (void)co_await std::move(marking);
}

QCoro::Task<QByteArray> BackgroundSha256::finish()
{
    if (finished_)
        throw StateError("digest_finished");
    finished_ = true;
    auto marking = mark(true);
    QByteArray digest = co_await std::move(marking);
    if (digest.size() != 32)
        throw StateError("digest_failed");
    co_return digest;
}

} // namespace quenlo::files
