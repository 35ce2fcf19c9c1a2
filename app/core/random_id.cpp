#include "core/random_id.h"

#include "core/crypto.h"
#include "core/text.h"

namespace quenlo {

std::string randomId()
{
    auto bytes = secureRandomBytes(24);
    return toHex(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
}

bool isRandomId(std::string_view text)
{
    return isLowerHex(text, kRandomIdLength);
}

} // namespace quenlo
