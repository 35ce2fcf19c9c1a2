#pragma once
// The native dialogs the safe target and the bounded source ask: one existing file to send, one
// folder to receive into. The program's dialog port fills it; tests answer through fakes.
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

namespace quenlo::files {

class FileChooser {
public:
    virtual ~FileChooser() = default;
    // One existing file, no type filter, the dialog's own confirm text; nothing when cancelled.
    virtual QCoro::Task<std::optional<QString>> chooseFile() = 0;
    // One folder, no type filter, confirm button `confirmText`; nothing when cancelled.
    virtual QCoro::Task<std::optional<QString>> chooseFolder(QString confirmText) = 0;
};

} // namespace quenlo::files
