#include "core/method_channel.h"

#include <QMetaObject>

namespace quenlo::core {

namespace {

// Kind first, then value; lists and maps element by element. Written out because the variant's
// own comparison cannot see through the recursive list and map types.
int compareValues(const EncodableValue& a, const EncodableValue& b);

template <typename T>
int compareScalar(const T& x, const T& y)
{
    return x < y ? -1 : (y < x ? 1 : 0);
}

int compareValues(const EncodableValue& a, const EncodableValue& b)
{
    if (a.index() != b.index())
        return a.index() < b.index() ? -1 : 1;
    return std::visit(
        [&b](const auto& x) -> int {
            using T = std::decay_t<decltype(x)>;
            const T& y = *std::get_if<T>(&b.variant());
            if constexpr (std::is_same_v<T, std::monostate>) {
                return 0;
            } else if constexpr (std::is_same_v<T, EncodableList>) {
                for (std::size_t i = 0; i < x.size() && i < y.size(); ++i)
                    if (int c = compareValues(x[i], y[i]))
                        return c;
                return compareScalar(x.size(), y.size());
            } else if constexpr (std::is_same_v<T, EncodableMap>) {
                auto i = x.begin();
                auto j = y.begin();
                for (; i != x.end() && j != y.end(); ++i, ++j) {
                    if (int c = compareValues(i->first, j->first))
                        return c;
                    if (int c = compareValues(i->second, j->second))
                        return c;
                }
                return compareScalar(x.size(), y.size());
            } else {
                return compareScalar(x, y);
            }
        },
        a.variant());
}

} // namespace

bool EncodableLess::operator()(const EncodableValue& a, const EncodableValue& b) const
{
    return compareValues(a, b) < 0;
}

bool operator==(const EncodableValue& a, const EncodableValue& b)
{
    return compareValues(a, b) == 0;
}

MethodResult::MethodResult(std::shared_ptr<detail::ReplyRoute> route, Deliver deliver)
    : route_(std::move(route)), deliver_(std::move(deliver))
{
}

void MethodResult::success(EncodableValue value)
{
    MethodReply r;
    r.kind = MethodReply::Kind::success;
    r.value = std::move(value);
    reply(std::move(r));
}

void MethodResult::error(std::string code, std::string message, EncodableValue details)
{
    MethodReply r;
    r.kind = MethodReply::Kind::error;
    r.errorCode = std::move(code);
    r.errorMessage = std::move(message);
    r.errorDetails = std::move(details);
    reply(std::move(r));
}

void MethodResult::notImplemented()
{
    MethodReply r;
    r.kind = MethodReply::Kind::notImplemented;
    reply(std::move(r));
}

bool MethodResult::answered() const
{
    std::lock_guard lock(mutex_);
    return !deliver_;
}

void MethodResult::reply(MethodReply reply)
{
    Deliver deliver;
    {
        std::lock_guard lock(mutex_);
        deliver = std::move(deliver_);
        deliver_ = nullptr;
    }
    if (!deliver)
        return;
    // Always a queued event on the messenger's thread, also when answered there: the caller's
    // callback never runs inside the handler's stack.
    std::lock_guard lock(route_->mutex);
    if (!route_->messenger)
        return;
    QMetaObject::invokeMethod(
        route_->messenger,
        [deliver = std::move(deliver), reply = std::move(reply)]() mutable { deliver(std::move(reply)); },
        Qt::QueuedConnection);
}

BinaryMessenger::BinaryMessenger(QObject* parent) : QObject(parent), route_(std::make_shared<detail::ReplyRoute>())
{
    route_->messenger = this;
}

BinaryMessenger::~BinaryMessenger()
{
    std::lock_guard lock(route_->mutex);
    route_->messenger = nullptr;
}

void BinaryMessenger::setHandler(const std::string& channel, MethodCallHandler handler)
{
    if (handler)
        handlers_[channel] = std::make_shared<MethodCallHandler>(std::move(handler));
    else
        handlers_.erase(channel);
}

bool BinaryMessenger::hasHandler(const std::string& channel) const
{
    return handlers_.count(channel) > 0;
}

void BinaryMessenger::send(const std::string& channel, MethodCall call, ReplyCallback onReply)
{
    QMetaObject::invokeMethod(
        this,
        [this, channel, call = std::move(call), onReply = std::move(onReply)]() mutable {
            deliver(channel, call, std::move(onReply));
        },
        Qt::QueuedConnection);
}

void BinaryMessenger::deliver(const std::string& channel, const MethodCall& call, ReplyCallback onReply)
{
    auto it = handlers_.find(channel);
    if (it == handlers_.end()) {
        if (onReply)
            QMetaObject::invokeMethod(
                this,
                [onReply = std::move(onReply)] {
                    MethodReply none;
                    none.kind = MethodReply::Kind::noHandler;
                    onReply(none);
                },
                Qt::QueuedConnection);
        return;
    }
    MethodResult::Deliver sink = [onReply = std::move(onReply)](MethodReply reply) {
        if (onReply)
            onReply(reply);
    };
    auto result = std::make_unique<MethodResult>(route_, std::move(sink));
    auto handler = it->second;
    (*handler)(call, std::move(result));
}

MethodChannel::MethodChannel(BinaryMessenger& messenger, std::string name) : messenger_(&messenger), name_(std::move(name))
{
}

MethodChannel::~MethodChannel() = default;

void MethodChannel::setMethodCallHandler(MethodCallHandler handler)
{
    if (messenger_)
        messenger_->setHandler(name_, std::move(handler));
}

void MethodChannel::invokeMethod(const std::string& method, EncodableValue arguments, ReplyCallback onReply)
{
    if (!messenger_)
        return;
    messenger_->send(name_, MethodCall{method, std::move(arguments)}, std::move(onReply));
}

} // namespace quenlo::core
