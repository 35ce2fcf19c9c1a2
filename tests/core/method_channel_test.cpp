// The in-process method channel: values stay type-exact, calls and replies are queued events
// (never run inside the caller's stack), a result answers once from any thread, and a call to a
// channel without a handler says so.
#include "core/method_channel.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <thread>

namespace quenlo::core {
namespace {

TEST(EncodableValue, KindsAreExact)
{
    EXPECT_FALSE(EncodableValue(std::int32_t{1}) == EncodableValue(std::int64_t{1}));
    EXPECT_FALSE(EncodableValue(1.0) == EncodableValue(std::int32_t{1}));
    EXPECT_TRUE(EncodableValue("a").is<std::string>());
    EXPECT_FALSE(EncodableValue(true) == EncodableValue(std::int32_t{1}));
    EncodableMap map{{std::int32_t{1}, "int32"}, {std::int64_t{1}, "int64"}, {"1", "text"}};
    EXPECT_EQ(map.size(), 3u);
    EXPECT_TRUE(map.at(EncodableValue(std::int64_t{1})) == EncodableValue("int64"));
    const EncodableValue nested = EncodableMap{{"list", EncodableList{EncodableValue{}, EncodableBytes{1, 2}, 2.5}}};
    EXPECT_TRUE(nested == EncodableValue(EncodableMap{{"list", EncodableList{EncodableValue{}, EncodableBytes{1, 2}, 2.5}}}));
    EXPECT_FALSE(nested == EncodableValue(EncodableMap{{"list", EncodableList{EncodableValue{}, EncodableBytes{1, 3}, 2.5}}}));
}

TEST(MethodChannel, CallsAndRepliesAreQueuedEvents)
{
    BinaryMessenger messenger;
    MethodChannel service(messenger, "test/channel");
    MethodChannel client(messenger, "test/channel");
    std::vector<std::string> order;
    EncodableValue received;
    service.setMethodCallHandler([&](const MethodCall& call, std::unique_ptr<MethodResult> result) {
        order.push_back("handler " + call.method);
        received = call.arguments;
        result->success(EncodableMap{{"echo", call.arguments}});
        result->error("late", "ignored"); // only the first answer counts
        order.push_back("handler returned");
    });
    std::optional<MethodReply> reply;
    client.invokeMethod("ping", EncodableMap{{"n", std::int64_t{1} << 40}}, [&](const MethodReply& r) {
        order.push_back("reply");
        reply = r;
    });
    order.push_back("invoke returned");
    ASSERT_TRUE(test::pumpUntil([&] { return reply.has_value(); }));
    EXPECT_EQ(order, (std::vector<std::string>{"invoke returned", "handler ping", "handler returned", "reply"}));
    ASSERT_TRUE(reply->isSuccess());
    EXPECT_TRUE(reply->value == EncodableValue(EncodableMap{{"echo", EncodableMap{{"n", std::int64_t{1} << 40}}}}));
    EXPECT_TRUE(received == EncodableValue(EncodableMap{{"n", std::int64_t{1} << 40}}));
}

TEST(MethodChannel, AnswersFromAnotherThreadAndMissingHandlers)
{
    BinaryMessenger messenger;
    MethodChannel service(messenger, "test/worker");
    std::thread worker;
    service.setMethodCallHandler([&](const MethodCall&, std::unique_ptr<MethodResult> result) {
        worker = std::thread([r = std::shared_ptr<MethodResult>(std::move(result))] { r->error("code_x", "message", 7); });
    });
    std::optional<MethodReply> reply;
    const auto caller = std::this_thread::get_id();
    std::thread::id replyThread;
    service.invokeMethod("work", {}, [&](const MethodReply& r) {
        reply = r;
        replyThread = std::this_thread::get_id();
    });
    ASSERT_TRUE(test::pumpUntil([&] { return reply.has_value(); }));
    worker.join();
    EXPECT_EQ(replyThread, caller);
    EXPECT_EQ(reply->errorCode, "code_x");
    EXPECT_TRUE(reply->errorDetails == EncodableValue(std::int32_t{7}));

    std::optional<MethodReply> none;
    MethodChannel nobody(messenger, "test/nobody");
    nobody.invokeMethod("x", {}, [&](const MethodReply& r) { none = r; });
    ASSERT_TRUE(test::pumpUntil([&] { return none.has_value(); }));
    EXPECT_EQ(none->kind, MethodReply::Kind::noHandler);

    // A result dropped unanswered sends nothing; one answered after the messenger is gone too.
    service.setMethodCallHandler([](const MethodCall&, std::unique_ptr<MethodResult>) {});
    bool answered = false;
    service.invokeMethod("drop", {}, [&](const MethodReply&) { answered = true; });
    test::pumpFor(std::chrono::milliseconds(50));
    EXPECT_FALSE(answered);
}

TEST(MethodChannel, AResultOutlivingItsMessengerIsDropped)
{
    std::shared_ptr<MethodResult> kept;
    bool answered = false;
    {
        BinaryMessenger messenger;
        MethodChannel service(messenger, "test/late");
        service.setMethodCallHandler([&](const MethodCall&, std::unique_ptr<MethodResult> result) { kept = std::move(result); });
        service.invokeMethod("x", {}, [&](const MethodReply&) { answered = true; });
        ASSERT_TRUE(test::pumpUntil([&] { return kept != nullptr; }));
    }
    kept->success(true);
    test::pumpFor(std::chrono::milliseconds(20));
    EXPECT_FALSE(answered);
}

} // namespace
} // namespace quenlo::core
