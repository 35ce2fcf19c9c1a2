#pragma once
// Asks the host program to open the download page in the browser over the website channel
// (answered by host/website_channel.*); the answer is true only when the page was opened.
#include "core/errors.h"
#include "core/method_channel.h"

#ifndef Q_MOC_RUN
#include <qcoro/qcorotask.h>
#endif

namespace quenlo::help {

inline constexpr const char* kWebsiteChannel = "quenlo/website";
inline constexpr const char* kOpenDownloadsMethod = "openDownloads";

class DesktopDownloads {
public:
    explicit DesktopDownloads(core::BinaryMessenger& messenger) : messenger_(&messenger) {}

    // True only when the host reports the page opened. A missing (null) or non-boolean answer,
    // a platform error and a channel without handler are false.
    QCoro::Task<bool> open();

private:
    QPointer<core::BinaryMessenger> messenger_;
};

} // namespace quenlo::help
