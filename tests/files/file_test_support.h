#pragma once
// Small pieces the file tests share: a recording in-memory target whose writes can be held, a
// binding with a switchable check, offers and their hashes.
#include "core/crypto.h"
#include "core/random_id.h"
#include "core/shared_result.h"
#include "core/text.h"
#include "files/file_transfer_target.h"
#include "files/local_file_binding.h"
#include "files/local_file_offer.h"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace quenlo::files::test {

inline const std::string kSession = "phone-session-1";

struct SwitchableBinding {
    std::shared_ptr<bool> ok = std::make_shared<bool>(true);
    std::shared_ptr<LocalFileBinding> binding;
    explicit SwitchableBinding(std::string fingerprint = std::string(64, 'f'), std::string epoch = randomId())
    {
        auto flag = ok;
        binding = std::make_shared<LocalFileBinding>(kSession, std::move(epoch), std::move(fingerprint),
                                                     [flag] { return *flag; });
    }
};

inline LocalFileOffer makeOffer(const LocalFileBinding& binding, std::uint64_t size, std::string name = "a.bin")
{
    return LocalFileOffer{binding.session(), binding.epoch(), randomId(), std::move(name), size};
}

inline std::string hexSha256(QByteArrayView bytes)
{
    return sha256Hex(bytes);
}

inline std::string toUpperHexForTest(std::string hex)
{
    for (auto& c : hex)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return hex;
}

class MemoryTarget final : public FileTransferTarget {
public:
    QCoro::Task<void> write(QByteArray bytes) override
    {
        ++writes;
        if (hold) {
            SharedResult<void> gate = *hold;
            co_await gate;
        }
        if (failWrite)
            throw std::runtime_error("disk_full");
        data += bytes;
    }
    QCoro::Task<void> commit() override
    {
        ++commits;
        if (holdCommit) {
            SharedResult<void> gate = *holdCommit;
            co_await gate;
        }
        if (failCommit)
            throw std::runtime_error("name_taken");
        committed = true;
        co_return;
    }
    QCoro::Task<void> abort() override
    {
        ++aborts;
        if (failAbort > 0) {
            --failAbort;
            throw std::runtime_error("cleanup_pending");
        }
        aborted = true;
        data.clear();
        co_return;
    }
    QByteArray data;
    int writes = 0;
    int aborts = 0;
    bool committed = false;
    bool aborted = false;
    bool failWrite = false;
    bool failCommit = false;
    int failAbort = 0;
    std::optional<SharedResult<void>> hold;
    // Holds the commit until resolved (a cancel can then land while it runs).
    std::optional<SharedResult<void>> holdCommit;
    int commits = 0;
};

} // namespace quenlo::files::test
