#include "core/storage/storage_keys.h"

#include "core/crypto.h"

namespace quenlo {

namespace {
QByteArrayView bytesOf(std::string_view text)
{
    return QByteArrayView(text.data(), static_cast<qsizetype>(text.size()));
}
} // namespace

std::string accountScopeString(std::string_view webApiKey)
{
    return "quenlo.auth.v1." + sha256Hex(bytesOf(webApiKey));
}

std::string accountKeySuffix(std::string_view uid)
{
    return sha256Hex(bytesOf(uid));
}

std::string appWideStorageKey(std::string_view scope, std::string_view name)
{
    std::string key(scope);
    key += '.';
    key += name;
    return key;
}

std::string accountStorageKey(std::string_view scope, std::string_view storeName, std::string_view uid)
{
    std::string key(scope);
    key += '.';
    key += storeName;
    key += '.';
    key += accountKeySuffix(uid);
    return key;
}

} // namespace quenlo
