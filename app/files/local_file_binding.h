#pragma once
// The scope every object of a file transfer holds: the phone's session id, the file epoch, the
// fingerprint of the phone's certificate and an eligibility check with a one-way latch. Bindings
// are chained (session, control channel, offer), so a closed line, a stopped host or a lost Wi-Fi
// route disables every file object at its next step.
#include <functional>
#include <string>

namespace quenlo::files {

class LocalFileBinding {
public:
    using Check = std::function<bool()>;

    // FormatError "invalid_file_binding" unless the session is 1 to 128 characters from 0x21 to
    // 0x7E, the epoch is a random identifier and the fingerprint 64 lower-case hex characters.
    LocalFileBinding(std::string session, std::string epoch, std::string peerFingerprint, Check check);

    const std::string& session() const { return session_; }
    const std::string& epoch() const { return epoch_; }
    const std::string& peerFingerprint() const { return peerFingerprint_; }

    // False once the latch is set; otherwise asks the check, and a false or failing answer sets
    // the latch.
    bool eligible();
    void invalidate() { invalidated_ = true; }
    bool invalidated() const { return invalidated_; }

private:
    std::string session_;
    std::string epoch_;
    std::string peerFingerprint_;
    Check check_;
    bool invalidated_ = false;
};

} // namespace quenlo::files
