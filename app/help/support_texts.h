#pragma once
// The fixed Turkish texts of the support centre and the screen-share help. Each is the lookup key
// of the English table; the screens show them through the text lookup.
#include "lan/identity/connection_diagnostics.h"
#include "remote/remote_peer_error.h"
#include "help/release_index.h"
#include "help/release_update_controller.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quenlo::help {

// The next step for the last failure of `diagnostics`, or for its last event when no failure is
// recorded (the local-or-relay QR advice when nothing is).
std::string_view nextStepText(const lan::ConnectionDiagnostics& diagnostics);
std::string_view nextStepTextFor(std::optional<lan::ConnectionEvent> event);

// The help text for a screen share that ended with this peer failure (or none).
std::string_view remoteConnectionHelp(std::optional<remote::RemotePeerError> error);

std::string_view releaseStatusText(ReleaseCheckState state);
// The failed check's line when no download site is configured: there was nothing to reach.
std::string_view releaseNoSiteText();
std::string_view releaseArtifactLabel(ReleaseArtifactKind kind);

// Decimal megabytes with one digit after a point, ties rounded up, never locale-formatted:
// 12,345,678 → "12.3 MB", 1,250,000 → "1.3 MB", 1 → "0.0 MB".
std::string releaseSizeText(std::int64_t bytes);

// "https://<host>/#indir", or empty without a valid host.
std::string downloadPageAddress(const std::optional<std::string>& downloadHost);

} // namespace quenlo::help
