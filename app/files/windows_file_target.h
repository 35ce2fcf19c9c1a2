#pragma once
// The safe receive target: the chosen folder is pinned from the drive root down, the bytes go to
// "payload.part" inside a fresh ".quenlo-…" folder there, and commit moves that file by handle to
// its final name without ever replacing a file; abort (or closing an unpublished file) deletes it.
// Every file call runs on a helper thread, one after another per target (the busy flag keeps them
// in order), so a slow disk never stalls the event loop the transfer's deadlines run on.
#include "core/errors.h"
#include "files/file_chooser.h"
#include "files/file_transfer_target.h"

#include "quenlo/platform/file_system.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quenlo::files {

// The confirm text of the folder dialog.
inline constexpr const char* kReceiveFolderConfirmText = "Bu klasöre kaydet";
// The start of the temporary folder's name; the rest is the port's unique part.
inline constexpr const char16_t* kTemporaryFolderPrefix = u".quenlo-";
inline constexpr const char16_t* kPartFileName = u"payload.part";
inline constexpr int kMaxTargetWrite = 65536;

// Open handles on every folder from the root down to one folder, outermost first; none of them
// can be a link. Blocking calls: run it on a helper thread.
class WindowsDirectoryLease {
public:
    // FormatError "invalid_directory_lease" (not an absolute path), "invalid_directory_component"
    // ("." / ".." / a component the system refuses); StateError "directory_pin_failed",
    // "directory_info_failed", "directory_reparse_rejected". A failure closes what was pinned; when
    // that close fails too, DirectoryLeaseCleanupPending carries the lease.
    static std::shared_ptr<WindowsDirectoryLease> acquire(std::shared_ptr<platform::FileSystemPort> fs,
                                                          const std::u16string& path);
    ~WindowsDirectoryLease();
    WindowsDirectoryLease(const WindowsDirectoryLease&) = delete;
    WindowsDirectoryLease& operator=(const WindowsDirectoryLease&) = delete;

    // Closes from the innermost handle outwards; a handle that does not close stops the walk
    // (StateError "directory_cleanup_pending") and stays with the outer ones for a later close.
    void close();
    bool closed() const { return handles_.empty(); }
    // The innermost folder; precondition !closed().
    const platform::PinnedFolder& innermost() const { return handles_.back(); }
    std::size_t size() const { return handles_.size(); }

private:
    explicit WindowsDirectoryLease(std::shared_ptr<platform::FileSystemPort> fs) : fs_(std::move(fs)) {}
    std::shared_ptr<platform::FileSystemPort> fs_;
    std::vector<platform::PinnedFolder> handles_;
};

// The part file: written only through its own handle, published by that handle, deleted when
// closed unpublished. Blocking calls: run it on a helper thread.
class WindowsOwnedFile {
public:
    // StateError "file_create_failed" (also when any entry of that name exists).
    static std::unique_ptr<WindowsOwnedFile> create(std::shared_ptr<platform::FileSystemPort> fs,
                                                    const platform::PinnedFolder& folder, std::u16string name);
    ~WindowsOwnedFile();
    WindowsOwnedFile(const WindowsOwnedFile&) = delete;
    WindowsOwnedFile& operator=(const WindowsOwnedFile&) = delete;

    // 1 to 65,536 bytes while open and unpublished, else StateError "file_not_writable";
    // "file_write_failed".
    void write(const char* bytes, std::size_t length);
    // StateError "file_not_ready" (closed or published), "file_flush_failed", "file_publish_failed"
    // (also when the final name exists: nothing is replaced).
    void publish(const platform::PinnedFolder& folder, const std::u16string& finalName);
    // Nothing when closed. Unpublished: deleted first ("file_delete_pending" keeps it open); then
    // "file_close_pending" keeps the handle for a later close.
    void close();
    bool isOpen() const { return handle_.valid(); }
    bool published() const { return published_; }

private:
    WindowsOwnedFile(std::shared_ptr<platform::FileSystemPort> fs, platform::PinnedFolder folder, std::u16string name,
                     platform::FileHandle handle)
        : fs_(std::move(fs)), folder_(std::move(folder)), name_(std::move(name)), handle_(handle)
    {
    }
    std::shared_ptr<platform::FileSystemPort> fs_;
    platform::PinnedFolder folder_;
    std::u16string name_;
    platform::FileHandle handle_;
    bool published_ = false;
};

class WindowsFileTarget;

// A target whose clean-up failed while it was being made; hold it and abort it again later.
class FileTargetCleanupPending : public StateError {
public:
    explicit FileTargetCleanupPending(std::shared_ptr<WindowsFileTarget> target)
        : StateError("file_target_cleanup_pending"), target_(std::move(target))
    {
    }
    const std::shared_ptr<WindowsFileTarget>& target() const { return target_; }

private:
    std::shared_ptr<WindowsFileTarget> target_;
};

// A lease whose handles did not all close; hold it and close it again later.
class DirectoryLeaseCleanupPending : public StateError {
public:
    explicit DirectoryLeaseCleanupPending(std::shared_ptr<WindowsDirectoryLease> lease)
        : StateError("directory_cleanup_pending"), lease_(std::move(lease))
    {
    }
    const std::shared_ptr<WindowsDirectoryLease>& lease() const { return lease_; }

private:
    std::shared_ptr<WindowsDirectoryLease> lease_;
};

class WindowsFileTarget final : public FileTransferTarget, public std::enable_shared_from_this<WindowsFileTarget> {
public:
    struct State; // what the helper thread works on (leases, part file, paths)

    // Asks the chooser for a folder ("Bu klasöre kaydet") and creates the target there; nothing when
    // the user cancels. FormatError "invalid_file_name" for a name that may not be stored.
    static QCoro::Task<std::shared_ptr<WindowsFileTarget>> choose(FileChooser& chooser, QString offeredName,
                                                                  std::shared_ptr<platform::FileSystemPort> fs
                                                                  = platform::nativeFileSystem());
    // FormatError "invalid_file_target" (name), "local_volume_required" (not a local drive);
    // StateError "file_name_taken" (the folder already holds that name: refused before anything
    // is made), the lease's and the part file's codes; DirectoryLeaseCleanupPending or
    // FileTargetCleanupPending when the clean-up of a failed create failed too.
    static QCoro::Task<std::shared_ptr<WindowsFileTarget>> create(QString folder, QString offeredName,
                                                                  std::shared_ptr<platform::FileSystemPort> fs
                                                                  = platform::nativeFileSystem());
    ~WindowsFileTarget() override;

    // 1 to 65,536 bytes, not busy, not committed or aborted: else "file_target_not_writable".
    QCoro::Task<void> write(QByteArray bytes) override;
    // Returns at once when committed; "file_target_not_ready" when busy, aborted or without a part
    // file; a failed publish ("file_publish_failed") leaves the target uncommitted and abortable.
    QCoro::Task<void> commit() override;
    // "file_target_busy" while a write, commit or abort runs; removes the part file and the
    // temporary folder and closes every handle; a failure may be retried. After a commit nothing
    // published is removed.
    QCoro::Task<void> abort() override;

    bool busy() const { return busy_; }
    bool committed() const { return committed_; }
    bool aborted() const { return aborted_; }
    // The resolved folder and the final path, in the system's form.
    QString folderPath() const;
    QString finalPath() const;
    QString temporaryFolderPath() const;

    explicit WindowsFileTarget(std::shared_ptr<State> state);

private:
    std::shared_ptr<State> state_;
    bool busy_ = false;
    bool committed_ = false;
    bool aborted_ = false;
};

} // namespace quenlo::files
