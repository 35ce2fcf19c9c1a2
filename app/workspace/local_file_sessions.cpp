#include "workspace/local_file_sessions.h"

#include "files/file_control_channel.h"
#include "files/local_file_session.h"

#include <QHostAddress>

namespace quenlo::files {
namespace {

class PairingAdapter final : public FilePairing {
public:
    explicit PairingAdapter(std::shared_ptr<FilePairIdentity> pair) : pair_(std::move(pair)) {}

    QCoro::Task<std::shared_ptr<OwnedFileControl>> prepareControl(AttachStep attach, QHostAddress localAddress,
                                                                  QHostAddress peerAddress,
                                                                  std::shared_ptr<LocalWifiRouteProbe> probe,
                                                                  FileControlScope scope,
                                                                  FileStopCallback onStop) override
    {
        auto pair = pair_;
        auto toChannel = [attach](std::shared_ptr<LocalFileBinding> binding) -> std::shared_ptr<FileControlChannel> {
            auto line = attach ? attach(std::move(binding)) : nullptr;
            auto adapter = std::dynamic_pointer_cast<FileLineChannelAdapter>(line);
            return adapter ? adapter->channel() : nullptr;
        };
        auto preparing = pair->prepareControl(toChannel, localAddress.toString().toStdString(),
                                              peerAddress.toString().toStdString(), std::move(probe),
                                              std::move(scope), std::move(onStop));
        std::shared_ptr<OwnedFileControl> prepared = co_await std::move(preparing);
        co_return prepared;
    }

private:
    std::shared_ptr<FilePairIdentity> pair_;
};

} // namespace

bool FileLineChannelAdapter::receive(const Json& message)
{
    return channel_->receive(message);
}

void FileLineChannelAdapter::close()
{
    channel_->close();
}

QCoro::Task<std::shared_ptr<FilePairing>> LocalFileSessions::loadPair(std::function<bool()> stillCurrent,
                                                                      std::string accountScope,
                                                                      lan::VerifiedDevicePeer phone,
                                                                      lan::HostIdentityStore identities,
                                                                      std::string ownerUid)
{
    try {
        if (!stillCurrent || !stillCurrent())
            co_return std::shared_ptr<FilePairing>();
        auto loading = identities.loadOrCreate();
        lan::HostIdentity host = co_await std::move(loading);
        if (!stillCurrent())
            co_return std::shared_ptr<FilePairing>();
        auto pair = FilePairIdentity::make(stillCurrent, accountScope, std::move(phone), std::move(host), ownerUid);
        if (!pair)
            co_return std::shared_ptr<FilePairing>();
        co_return std::make_shared<PairingAdapter>(std::move(pair));
    } catch (...) {
        co_return std::shared_ptr<FilePairing>();
    }
}

std::shared_ptr<FileLineChannel> LocalFileSessions::openChannel(std::shared_ptr<LocalFileBinding> binding,
                                                                FileChannelCallbacks callbacks,
                                                                std::function<void(const Json&)> send)
{
    auto onCancel = [cb = callbacks.onCancel](std::shared_ptr<FileOfferExchange> e) {
        if (cb && e)
            cb(*e);
    };
    auto onDecision = [cb = callbacks.onDecision](std::shared_ptr<FileOfferExchange> e, bool accepted) {
        if (cb && e)
            cb(*e, accepted);
    };
    auto onOffer = [cb = callbacks.onOffer](std::shared_ptr<FileOfferExchange> e) {
        if (cb && e)
            cb(*e);
    };
    auto channel = std::make_shared<FileControlChannel>(std::move(binding), onCancel, onDecision, onOffer,
                                                        std::move(send), clock_);
    return std::make_shared<FileLineChannelAdapter>(std::move(channel));
}

} // namespace quenlo::files
