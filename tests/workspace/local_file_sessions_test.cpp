#include "core/random_id.h"
#include "files/file_control_channel.h"
#include "files/local_file_offer.h"
#include "workspace/local_file_sessions.h"

#include <gtest/gtest.h>

namespace quenlo::files {
namespace {

TEST(LocalFileSessions, TheHostsChannelIsTheRealControlChannel)
{
    auto binding = std::make_shared<LocalFileBinding>("phone-1", randomId(), std::string(64, 'a'), [] { return true; });
    std::vector<Json> sent;
    std::vector<std::string> offered;
    int cancels = 0;
    FileChannelCallbacks callbacks;
    callbacks.onOffer = [&](FileOfferExchange& e) { offered.push_back(e.offer().name); };
    callbacks.onCancel = [&](FileOfferExchange&) { ++cancels; };
    LocalFileSessions sessions;
    auto line = sessions.openChannel(binding, callbacks, [&](const Json& m) { sent.push_back(m); });
    auto adapter = std::dynamic_pointer_cast<FileLineChannelAdapter>(line);
    ASSERT_TRUE(adapter);
    const LocalFileOffer offer{"phone-1", binding->epoch(), randomId(), "foto.jpg", 10};
    EXPECT_TRUE(line->receive(offer.toMessage()));
    EXPECT_EQ(offered, std::vector<std::string>{"foto.jpg"});
    EXPECT_TRUE(adapter->channel()->decide(adapter->channel()->active(), true));
    EXPECT_EQ(sent.back()["kind"], "file_decision");
    EXPECT_TRUE(line->receive(Json{{"kind", "file_cancel"}, {"v", 1}, {"session", "phone-1"},
                                   {"epoch", binding->epoch()}, {"id", offer.id}}));
    EXPECT_EQ(cancels, 1);
    line->close();
    EXPECT_FALSE(adapter->channel()->available());
    EXPECT_FALSE(line->receive(offer.toMessage()));
}

} // namespace
} // namespace quenlo::files
