#include "help/desktop_downloads.h"

#include "core/shared_result.h"

namespace quenlo::help {

QCoro::Task<bool> DesktopDownloads::open()
{
    if (!messenger_)
        co_return false;
    SharedResult<core::MethodReply> replied;
    core::MethodChannel channel(*messenger_, kWebsiteChannel);
    channel.invokeMethod(kOpenDownloadsMethod, core::EncodableValue(), [replied](const core::MethodReply& reply) mutable {
        replied.resolve(reply);
    });
    const core::MethodReply reply = co_await replied;
    switch (reply.kind) {
    case core::MethodReply::Kind::success:
        if (const bool* opened = reply.value.as<bool>())
            co_return *opened;
        co_return false;
    case core::MethodReply::Kind::error:
    case core::MethodReply::Kind::noHandler:
    case core::MethodReply::Kind::notImplemented:
        co_return false;
    }
    throw QuenloError("downloads_channel_failed"); // a reply kind this code does not know
}

} // namespace quenlo::help
