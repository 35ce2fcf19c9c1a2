#pragma once
// What the support screens need to reach the download site: its host (the downloadSite
// setting, or nothing), the channel to the host program, the clipboard, and the workspace's
// guard that may pause phone control before the browser opens.
#include "core/method_channel.h"
#include "ui/common/clipboard_port.h"

#include <QPointer>
#include <QString>

#include <functional>
#include <optional>
#include <string>

#ifndef Q_MOC_RUN
#include <qcoro/qcorotask.h>
#endif

namespace quenlo::ui {

// True when the download page may be opened now.
using BeforeDownloads = std::function<QCoro::Task<bool>()>;

struct DownloadSite {
    std::optional<std::string> host;
    QPointer<core::BinaryMessenger> messenger;
    ClipboardPort* clipboard = &systemClipboard();

    // The host when it is a plain host name, else empty: nothing half-built is ever shown.
    QString hostText() const;
    // "https://<host>/#indir", or empty.
    QString pageAddress() const;
};

} // namespace quenlo::ui
