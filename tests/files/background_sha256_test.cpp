// The worker-thread SHA-256 behind the file receiver and sender: pieces hashed in the order given,
// the digest only once every piece is in, the caller's bytes its own.
#include "core/crypto.h"
#include "core/errors.h"
#include "files/background_sha256.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <random>

namespace quenlo::files {
namespace {

using quenlo::test::runTask;

QByteArray seeded(std::mt19937& random, qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (auto& b : bytes)
        b = static_cast<char>(random());
    return bytes;
}

TEST(BackgroundSha256, PiecesHashInOrderAndTheDigestWaitsForAll)
{
    std::mt19937 random(7);
    // Many pieces queued at once (the worker cannot keep up with the loop), of sizes that cut
    // SHA-256 blocks anywhere, then the digest: it must cover every piece, in order.
    BackgroundSha256 digest;
    QByteArray whole;
    for (int i = 0; i < 200; ++i) {
        QByteArray piece = seeded(random, 1 + static_cast<qsizetype>(random() % 70'000));
        whole += piece;
        digest.update(piece);
        // The caller's array is its own: changing it after the update changes nothing hashed.
        piece.fill('x');
    }
    EXPECT_EQ(runTask(digest.finish()), sha256(whole));
    EXPECT_EQ(digest.backlog(), 0u);
    EXPECT_THROW(digest.update(QByteArray("late")), StateError);
    EXPECT_THROW(runTask(digest.finish()), StateError) << "a second finish";

    BackgroundSha256 empty;
    empty.update(QByteArray());
    EXPECT_EQ(runTask(empty.finish()), sha256(QByteArray())) << "no bytes at all";
}

TEST(BackgroundSha256, KeepUpBoundsTheBacklog)
{
    std::mt19937 random(11);
    BackgroundSha256 digest;
    QByteArray whole;
    for (int i = 0; i < 64; ++i) {
        const QByteArray piece = seeded(random, 65'536);
        whole += piece;
        digest.update(piece);
        runTask(digest.keepUp());
        EXPECT_LE(digest.backlog(), kMaxDigestBacklogPieces) << i;
    }
    EXPECT_EQ(runTask(digest.finish()), sha256(whole));
}

// A digest dropped with pieces still queued (a transfer cancelled mid-file): the worker finishes
// with its own share of the queue and nothing outlives it (the sanitized build checks).
TEST(BackgroundSha256, DroppedWithPiecesQueued)
{
    std::mt19937 random(13);
    for (int round = 0; round < 20; ++round) {
        auto digest = std::make_unique<BackgroundSha256>();
        for (int i = 0; i < 16; ++i)
            digest->update(seeded(random, 65'536));
        digest.reset();
    }
    BackgroundSha256 after;
    after.update(QByteArray("abc"));
    EXPECT_EQ(runTask(after.finish()), sha256(QByteArray("abc")));
}

} // namespace
} // namespace quenlo::files
