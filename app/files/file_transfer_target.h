#pragma once
// Where an incoming file is written and where an outgoing file is read. The safe target and
// source of the desktop implement these; tests use folder-backed ones.
#include <QByteArray>

#include <cstdint>
#include <optional>

#include <qcoro/qcorotask.h>

namespace quenlo::files {

class FileTransferTarget {
public:
    virtual ~FileTransferTarget() = default;
    // Appends 1 to 65,536 bytes after the previous ones; raises on failure.
    virtual QCoro::Task<void> write(QByteArray bytes) = 0;
    // Publishes the file under its final name; raises on failure (nothing is overwritten).
    virtual QCoro::Task<void> commit() = 0;
    // Removes everything written so far; raises on failure.
    virtual QCoro::Task<void> abort() = 0;
};

class FileTransferSource {
public:
    virtual ~FileTransferSource() = default;
    // The next piece of at most maxBytes bytes, or nothing at the end of the file; raises on failure.
    virtual QCoro::Task<std::optional<QByteArray>> read(std::int64_t maxBytes) = 0;
    // Releases the file; raises when it cannot.
    virtual QCoro::Task<void> close() = 0;

    // A source that hashes what it reads, on the thread that reads it, saves its sender a hand-over
    // per piece: true here means digestOfRead() gives the SHA-256 of exactly the bytes read() handed
    // out, in order, once read() has reported the end.
    virtual bool hashesWhatItReads() const { return false; }
    virtual std::optional<QByteArray> digestOfRead() const { return std::nullopt; }
};

} // namespace quenlo::files
