#include "lan/lan_address.h"

namespace quenlo {

bool isLanAddress(const QHostAddress& address)
{
    bool ok = false;
    const quint32 v4 = address.toIPv4Address(&ok);
    if (!ok)
        return false;
    const quint32 a = v4 >> 24;
    const quint32 b = (v4 >> 16) & 0xFF;
    return a == 10 || a == 127 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
}

} // namespace quenlo
