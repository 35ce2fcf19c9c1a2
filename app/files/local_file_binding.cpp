#include "files/local_file_binding.h"

#include "core/errors.h"
#include "core/random_id.h"
#include "core/text.h"
#include "files/file_control_scope.h"

namespace quenlo::files {

LocalFileBinding::LocalFileBinding(std::string session, std::string epoch, std::string peerFingerprint, Check check)
    : session_(std::move(session)), epoch_(std::move(epoch)), peerFingerprint_(std::move(peerFingerprint)),
      check_(std::move(check))
{
    if (!validFileSession(session_) || !isRandomId(epoch_) || !isLowerHex(peerFingerprint_, 64))
        throw FormatError("invalid_file_binding");
}

bool LocalFileBinding::eligible()
{
    if (invalidated_)
        return false;
    bool ok = false;
    try {
        ok = check_ && check_();
    } catch (...) {
        ok = false;
    }
    if (!ok)
        invalidated_ = true;
    return ok;
}

} // namespace quenlo::files
