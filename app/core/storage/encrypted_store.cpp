#include "core/storage/encrypted_store.h"

#include "core/errors.h"

namespace quenlo {

namespace {

// Store failures become the application's coded failures; the port's messages are codes already.
template <typename F>
auto translated(F call) -> decltype(call())
{
    try {
        return call();
    } catch (const platform::SecureStoreFormatError& e) {
        throw FormatError(e.what());
    } catch (const platform::SecureStoreError& e) {
        throw StateError(e.what());
    }
}

} // namespace

PortEncryptedStore::PortEncryptedStore(std::unique_ptr<platform::SecureStore> port) : port_(std::move(port)) {}

QCoro::Task<std::optional<std::string>> PortEncryptedStore::read(std::string key)
{
    co_return translated([&] { return port_->read(key); });
}

QCoro::Task<void> PortEncryptedStore::write(std::string key, std::string value)
{
    translated([&] { port_->write(key, value); });
    co_return;
}

QCoro::Task<void> PortEncryptedStore::remove(std::string key)
{
    translated([&] { port_->remove(key); });
    co_return;
}

} // namespace quenlo
