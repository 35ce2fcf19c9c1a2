#pragma once
// The file the desktop user sends: picked through the chooser, checked (a name that may be stored,
// a regular file, a size the offer can carry) and read in pieces of at most 65,536 bytes. A helper
// thread reads ahead of the caller, up to kSourceReadAheadPieces pieces, and hashes each piece as
// it reads it; read() hands the pieces out in order, one caller at a time, and waits only when none
// is ready. So a sender that asks for the next piece right after a receipt usually gets it at once,
// with no hand-over between threads per piece. When read() reaches the end of the file, the source
// compares the open file's size, last-write and change times with those it had when it was opened:
// a file changed meanwhile (even to the same size, even after every byte was read ahead) fails the
// read with "file_source_changed", so the sender ends failed before it could finish with a torn
// copy whose digest matches.
#include "core/errors.h"
#include "core/shared_result.h"
#include "files/file_chooser.h"
#include "files/file_transfer_target.h"

#include "quenlo/platform/file_system.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace quenlo::files {

inline constexpr std::int64_t kMaxSourceRead = 65536;
// Pieces read ahead and held at most (512 KiB), whatever the file's size; the helper thread starts
// again once no more than kSourceRefillAtPieces are left, so it wakes once per few pieces.
inline constexpr std::size_t kSourceReadAheadPieces = 8;
inline constexpr std::size_t kSourceRefillAtPieces = 4;
inline constexpr std::uint64_t kMaxSelectedFileSize = (std::uint64_t{1} << 53) - 1;

class BoundedFileSource final : public FileTransferSource, public std::enable_shared_from_this<BoundedFileSource> {
public:
    struct State; // the handle and what the helper thread reads into

    BoundedFileSource(std::shared_ptr<platform::FileSystemPort> fs, platform::FileHandle handle,
                      platform::FileStamp opened);
    ~BoundedFileSource() override;

    // At most min(maxBytes, 65,536) bytes; nothing at the end. StateError
    // "file_source_not_readable" (a read running, or a close requested: the running read is not
    // disturbed), "file_source_closed" (closed while reading), "file_source_changed",
    // "file_read_failed" (after the pieces read before the failure). A failure leaves the source
    // only closable.
    QCoro::Task<std::optional<QByteArray>> read(std::int64_t maxBytes) override;
    // Waits for a running read and for the helper thread to stop reading ahead (the pieces it holds
    // are dropped), then closes the handle. Every caller of a running close gets the same outcome;
    // a failed close ("file_source_cleanup_pending") may be retried; closed: at once.
    QCoro::Task<void> close() override;

    // Hashed on the helper thread as read: the SHA-256 of every byte handed out, once at the end.
    bool hashesWhatItReads() const override { return true; }
    std::optional<QByteArray> digestOfRead() const override;

    bool closed() const { return closed_; }
    bool closeRequested() const { return closeRequested_; }
    bool atEnd() const { return atEnd_; }

private:
    QCoro::Task<void> runClose(SharedResult<void> result);

    std::shared_ptr<State> state_;
    std::optional<SharedResult<void>> reading_;
    std::optional<SharedResult<void>> closing_;
    bool closeRequested_ = false;
    bool closed_ = false;
    bool atEnd_ = false;
};

// A source whose handle did not close while a pick failed; hold it and close it again later.
class FileSourceCleanupPending : public StateError {
public:
    explicit FileSourceCleanupPending(std::shared_ptr<BoundedFileSource> source)
        : StateError("file_source_cleanup_pending"), source_(std::move(source))
    {
    }
    const std::shared_ptr<BoundedFileSource>& source() const { return source_; }

private:
    std::shared_ptr<BoundedFileSource> source_;
};

struct WindowsSelectedFile {
    QString name;
    std::uint64_t size = 0;
    std::shared_ptr<BoundedFileSource> source;

    // Asks the chooser for one file and opens it; nothing when the user cancels.
    static QCoro::Task<std::optional<WindowsSelectedFile>> pick(FileChooser& chooser,
                                                                std::shared_ptr<platform::FileSystemPort> fs
                                                                = platform::nativeFileSystem());
    // The part after the dialog: FormatError "invalid_selected_file" (a name that may not be
    // stored, or not a regular file: nothing is opened), "invalid_file_size"; StateError
    // "file_open_failed", "file_info_failed"; FileSourceCleanupPending when the handle opened for
    // a refused file did not close.
    static QCoro::Task<WindowsSelectedFile> open(QString path, std::shared_ptr<platform::FileSystemPort> fs
                                                               = platform::nativeFileSystem());
};

} // namespace quenlo::files
