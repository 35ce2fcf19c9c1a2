#pragma once
// The application's end of the tray channel, counting the calls still waiting for their answer. A
// call's coroutine stays suspended until the answer comes back through both messengers' event
// queues; a case that ends before then (closing the application sends the host a last "disable"
// without waiting) leaves it suspended for good, which the leak checker reports. A case ends once
// `open()` is 0, however long a loaded machine takes to carry the answers.
#include "desktop/desktop_tray_controller.h"

namespace quenlo::test {

class CountedTrayBackend final : public desktop::MethodChannelTrayBackend {
public:
    using MethodChannelTrayBackend::MethodChannelTrayBackend;

    QCoro::Task<bool> call(std::string method, core::EncodableValue arguments = {}) override
    {
        ++open_;
        try {
            const bool answer = co_await MethodChannelTrayBackend::call(std::move(method), std::move(arguments));
            --open_;
            co_return answer;
        } catch (...) {
            --open_;
            throw;
        }
    }
    // Calls sent and not yet answered.
    int open() const { return open_; }

private:
    int open_ = 0;
};

} // namespace quenlo::test
