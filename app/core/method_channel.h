#pragma once
// The in-process method channel between the application code and the host program's native
// services ("Quenlo.WindowsCapture", "quenlo/desktop_tray", ...). Both sides live in one process
// and one UI thread; the channel keeps the shape of an engine channel anyway, so the boundary
// stays a real interface:
//
// - values are the standard codec's kinds, kept type-exact: null, bool, int32, int64 (an int32
//   is never an int64 and the other way round), double, UTF-8 string, bytes, list and map (keys
//   are values too);
// - a call is a queued event: `invokeMethod` returns at once and the handler runs later on the
//   messenger's thread, never inside the caller's stack;
// - a reply is a queued event too: the handler answers through a `MethodResult`, from any
//   thread, at most once, and the caller's callback runs later on the messenger's thread. A
//   result dropped without an answer sends nothing (a service that is shutting down answers no
//   call in flight), so callers that need a bound set their own time limit.
#include <QObject>
#include <QPointer>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace quenlo::core {

class EncodableValue;
// Map order: kind first, then value (lists and maps element by element). A named comparator,
// because the `<` of a recursive variant cannot be resolved: never write `a < b` on values.
struct EncodableLess {
    bool operator()(const EncodableValue& a, const EncodableValue& b) const;
};
using EncodableList = std::vector<EncodableValue>;
using EncodableMap = std::map<EncodableValue, EncodableValue, EncodableLess>;
using EncodableBytes = std::vector<std::uint8_t>;

using EncodableVariant = std::variant<std::monostate, bool, std::int32_t, std::int64_t, double, std::string,
                                      EncodableBytes, EncodableList, EncodableMap>;

class EncodableValue : public EncodableVariant {
public:
    using EncodableVariant::EncodableVariant;
    EncodableValue() = default;
    // A string literal is a string, not a bool.
    EncodableValue(const char* text) : EncodableVariant(std::string(text)) {}

    const EncodableVariant& variant() const { return *this; }
    EncodableVariant& variant() { return *this; }

    bool isNull() const { return std::holds_alternative<std::monostate>(variant()); }
    template <typename T>
    bool is() const
    {
        return std::holds_alternative<T>(variant());
    }
    // The value as T, or nullptr when it holds another kind.
    template <typename T>
    const T* as() const
    {
        return std::get_if<T>(&variant());
    }
};

bool operator==(const EncodableValue& a, const EncodableValue& b);

struct MethodCall {
    std::string method;
    EncodableValue arguments;
};

// What the caller receives.
struct MethodReply {
    enum class Kind {
        success,
        error,
        notImplemented,
        // No handler was registered for the channel when the call was delivered.
        noHandler,
    };
    Kind kind = Kind::noHandler;
    EncodableValue value; // success
    std::string errorCode;
    std::string errorMessage;
    EncodableValue errorDetails;

    bool isSuccess() const { return kind == Kind::success; }
    bool isError() const { return kind == Kind::error; }
};

class BinaryMessenger;

namespace detail {
// Where replies of one messenger go; cleared when the messenger is destroyed so a late answer
// from another thread is dropped instead of reaching a dead object.
struct ReplyRoute {
    std::mutex mutex;
    BinaryMessenger* messenger = nullptr;
};
} // namespace detail

// The answer slot of one call. Thread-safe; the first answer wins, later ones do nothing.
class MethodResult {
public:
    using Deliver = std::function<void(MethodReply)>;
    MethodResult(std::shared_ptr<detail::ReplyRoute> route, Deliver deliver);
    MethodResult(const MethodResult&) = delete;
    MethodResult& operator=(const MethodResult&) = delete;

    void success(EncodableValue value = {});
    void error(std::string code, std::string message, EncodableValue details = {});
    void notImplemented();
    bool answered() const;

private:
    void reply(MethodReply reply);

    std::shared_ptr<detail::ReplyRoute> route_;
    mutable std::mutex mutex_;
    Deliver deliver_;
};

using MethodCallHandler = std::function<void(const MethodCall& call, std::unique_ptr<MethodResult> result)>;
using ReplyCallback = std::function<void(const MethodReply& reply)>;

// The channel registry of one UI thread. Lives on that thread; every handler and every reply
// callback runs there.
class BinaryMessenger : public QObject {
    Q_OBJECT
public:
    explicit BinaryMessenger(QObject* parent = nullptr);
    ~BinaryMessenger() override;

    // Installs or (with an empty handler) removes the handler of one channel.
    void setHandler(const std::string& channel, MethodCallHandler handler);
    bool hasHandler(const std::string& channel) const;
    // Queues one call; `onReply` (may be empty) runs later with the answer.
    void send(const std::string& channel, MethodCall call, ReplyCallback onReply);

private:
    void deliver(const std::string& channel, const MethodCall& call, ReplyCallback onReply);

    std::shared_ptr<detail::ReplyRoute> route_;
    // Handlers are shared so one removed while a call is running stays alive until it returns.
    std::unordered_map<std::string, std::shared_ptr<MethodCallHandler>> handlers_;
};

// One named channel on a messenger (either side uses the same class).
class MethodChannel {
public:
    MethodChannel(BinaryMessenger& messenger, std::string name);
    ~MethodChannel();
    MethodChannel(const MethodChannel&) = delete;
    MethodChannel& operator=(const MethodChannel&) = delete;

    const std::string& name() const { return name_; }
    // Serving side. An empty handler removes it. The channel's destructor leaves the handler in
    // place (as an engine channel does); remove it explicitly when the service ends.
    void setMethodCallHandler(MethodCallHandler handler);
    // Calling side.
    void invokeMethod(const std::string& method, EncodableValue arguments, ReplyCallback onReply = {});

private:
    QPointer<BinaryMessenger> messenger_;
    std::string name_;
};

} // namespace quenlo::core
