// Fuzzes the discovery responder's reading of a UDP probe (any datagram from the local network).
// Beyond "no crash, no sanitizer report", each input checks that:
// - only a datagram of at most 1024 bytes of UTF-8 holding a JSON object is ever answered, and
//   the nonce answered is a well-formed random id;
// - the answer does not depend on the probe's spelling: the same object written compactly is
//   answered with the same nonce;
// - a probe is answered for its own scope only.
#include "core/json.h"
#include "core/random_id.h"
#include "core/text.h"
#include "fuzz_support.h"
#include "lan/discovery/lan_discovery.h"

#include <string>

namespace {

using quenlo::fuzz::violated;

constexpr const char* kTarget = "fuzz_discovery_probe";

const std::string& scope()
{
    static const std::string s = quenlo::lanDiscoveryScope("fuzz-project", "fuzz-uid");
    return s;
}

const std::string& otherScope()
{
    static const std::string s = quenlo::lanDiscoveryScope("fuzz-project", "another-uid");
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view datagram(reinterpret_cast<const char*>(data), size);
    const auto nonce = quenlo::lanDiscoveryProbeNonce(datagram, scope());
    if (!nonce)
        return 0;
    if (datagram.size() > quenlo::kDiscoveryMaxProbeBytes || !quenlo::isValidUtf8(datagram))
        violated(kTarget, "answered an oversized or ill-formed datagram");
    if (!quenlo::isRandomId(*nonce))
        violated(kTarget, "answered with a malformed nonce");
    if (quenlo::lanDiscoveryProbeNonce(datagram, otherScope()))
        violated(kTarget, "answered a probe of another scope");
    const std::string compact = quenlo::dumpJson(quenlo::parseJsonStrict(datagram));
    if (compact.size() <= quenlo::kDiscoveryMaxProbeBytes && quenlo::lanDiscoveryProbeNonce(compact, scope()) != nonce)
        violated(kTarget, "the compact form of an answered probe is not answered alike");
    return 0;
}
