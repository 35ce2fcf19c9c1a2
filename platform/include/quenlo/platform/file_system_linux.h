#pragma once
// The Linux file calls with their one seam for tests: the no-replace rename, so the link-and-unlink
// path taken on file systems without renameat2(RENAME_NOREPLACE) runs here too.
#include "quenlo/platform/file_system.h"

#include <functional>

namespace quenlo::platform {

struct LinuxFileSystemOptions {
    // Same contract as renameat2(from, fromName, to, toName, RENAME_NOREPLACE): 0, or -1 with
    // errno set. Empty: the system call. EINVAL or ENOSYS makes the port link the file under its
    // final name (which also never replaces) and unlink the part name.
    std::function<int(int fromFd, const char* fromName, int toFd, const char* toName)> renameNoReplace;
};

std::shared_ptr<FileSystemPort> linuxFileSystem(LinuxFileSystemOptions options = {});

} // namespace quenlo::platform
