#pragma once
#include <QHostAddress>

namespace quenlo {

// IPv4 in 10/8, 127/8, 172.16/12 or 192.168/16 (IPv4-mapped IPv6 forms count as their IPv4).
bool isLanAddress(const QHostAddress& address);

} // namespace quenlo
