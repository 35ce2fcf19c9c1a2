#pragma once
// A running SHA-256 fed on a worker thread. A file's pieces are hashed there one after another in
// the order they were given, so hashing a piece never holds up the event loop between the piece's
// arrival and its receipt: the hash of one piece runs while the next crosses the socket. Only the
// digest's end waits for every queued piece. The pieces are shared with the caller, not copied
// (QByteArray copies on write, so the caller may keep or change its own).
#include <QByteArray>

#include <cstddef>
#include <memory>

#include <qcoro/qcorotask.h>

namespace quenlo::files {

// Pieces queued beyond this many make the caller wait for the worker, so a worker slower than the
// socket holds back the transfer instead of gathering the file in memory.
inline constexpr std::size_t kMaxDigestBacklogPieces = 4;

class BackgroundSha256 {
public:
    BackgroundSha256();
    // Pieces still queued are hashed and dropped by the worker; nothing waits for them.
    ~BackgroundSha256();
    BackgroundSha256(const BackgroundSha256&) = delete;
    BackgroundSha256& operator=(const BackgroundSha256&) = delete;

    // Queues the bytes behind the earlier ones. StateError "digest_finished" after finish.
    void update(QByteArray bytes);
    // Pieces queued and not yet hashed.
    std::size_t backlog() const;
    // Waits until no more than kMaxDigestBacklogPieces pieces are queued.
    QCoro::Task<void> keepUp();
    // Waits for every queued piece and gives the 32-byte digest; once only. StateError
    // "digest_failed" when the hash failed on the worker, "digest_finished" on a second call.
    QCoro::Task<QByteArray> finish();

    struct State;

private:
    QCoro::Task<QByteArray> mark(bool last);

    std::shared_ptr<State> state_;
    bool finished_ = false;
};

} // namespace quenlo::files
