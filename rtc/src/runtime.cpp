#include "gst_peer_connection.h"
#include "gst_support.h"
#include "quenlo/rtc/webrtc_runtime.h"

#include <QHostAddress>

#include <coroutine>
#include <mutex>
#include <thread>

namespace quenlo::rtc {

namespace {

// One pending outcome that any number of coroutines await on the UI thread; settled once, and
// every waiter is resumed from a later event (never inside the settling call).
class SharedOutcome : public std::enable_shared_from_this<SharedOutcome> {
public:
    void settle(std::optional<std::string> error)
    {
        if (done_)
            return;
        done_ = true;
        error_ = std::move(error);
        auto waiters = std::move(waiters_);
        for (auto handle : waiters)
            detail::postToUi([self = shared_from_this(), handle] { handle.resume(); });
    }

    struct Awaiter {
        std::shared_ptr<SharedOutcome> outcome;
        bool await_ready() const { return outcome->done_; }
        void await_suspend(std::coroutine_handle<> handle) { outcome->waiters_.push_back(handle); }
        void await_resume() const
        {
            if (outcome->error_)
                throw RtcError(*outcome->error_);
        }
    };
    Awaiter operator co_await() { return Awaiter{shared_from_this()}; }

private:
    bool done_ = false;
    std::optional<std::string> error_;
    std::vector<std::coroutine_handle<>> waiters_;
};

enum class Origin { plugin, videoOnlyRuntime };

std::mutex gAddressMutex;
std::optional<std::vector<std::string>> gIceAddresses;

// The program's setting QUENLO_WEBRTC_ICE_ADDRESSES: comma-separated IPv4 or IPv6 addresses.
// Unset or empty = every interface. Anything that is not an address refuses the whole setting
// (connections then fail) rather than quietly gathering on every interface.
std::optional<std::vector<std::string>> addressesFromEnvironment()
{
    const QByteArray text = qgetenv("QUENLO_WEBRTC_ICE_ADDRESSES");
    std::vector<std::string> out;
    for (const QByteArray& part : text.split(',')) {
        const QByteArray entry = part.trimmed();
        if (entry.isEmpty())
            continue;
        QHostAddress address;
        if (!address.setAddress(QString::fromLatin1(entry)) || !address.scopeId().isEmpty())
            return std::nullopt;
        out.push_back(address.toString().toStdString());
    }
    return out;
}

// UI thread only.
bool gPluginReady = false;
Origin gPluginOrigin = Origin::plugin;
std::shared_ptr<SharedOutcome> gPluginPending;
Origin gPendingOrigin = Origin::plugin;
std::shared_ptr<SharedOutcome> gRuntimePending;

// Elements every sender and its transport need.
constexpr const char* kRequiredElements[] = {"webrtcbin", "appsrc",  "videoscale", "capsfilter", "vp8enc",
                                             "rtpvp8pay", "valve",   "nicesrc",    "nicesink",   "dtlssrtpenc",
                                             "dtlssrtpdec", "srtpenc", "srtpdec", "fakesink"};

// On a worker thread: the framework, the log cap, the elements. An error text, or none.
std::optional<std::string> bringUpFramework()
{
    static std::once_flag logCap;
    GError* error = nullptr;
    if (!gst_init_check(nullptr, nullptr, &error)) {
        std::string message = error && error->message ? error->message : "GStreamer did not initialise";
        if (error)
            g_error_free(error);
        return message;
    }
    std::call_once(logCap, [] { detail::installLogCap(); });
    for (const char* name : kRequiredElements) {
        GstElementFactory* factory = gst_element_factory_find(name);
        if (!factory)
            return std::string("GStreamer element missing: ") + name;
        // One made and dropped here, off the UI thread: the first one loads its plugin, and the
        // first DTLS element generates the process's certificate. Together over a second on a
        // loaded two-core machine, which the first peer would otherwise spend on the UI thread,
        // past the capture's status answers and the view's one-second rule.
        if (GstElement* element = gst_element_factory_create(factory, nullptr))
            gst_object_unref(gst_object_ref_sink(element));
        gst_object_unref(factory);
    }
    return std::nullopt;
}

QCoro::Task<void> initializePluginAs(Origin origin)
{
    if (gPluginReady)
        co_return;
    if (!gPluginPending) {
        auto pending = std::make_shared<SharedOutcome>();
        gPluginPending = pending;
        gPendingOrigin = origin;
        std::thread([pending, origin] {
            auto error = bringUpFramework();
            detail::postToUi([pending, origin, error] {
                if (!error) {
                    gPluginReady = true;
                    gPluginOrigin = origin;
                }
                if (gPluginPending == pending)
                    gPluginPending.reset();
                pending->settle(error);
            });
        }).detach();
    }
    auto pending = gPluginPending;
    co_await *pending;
}

class NativeTrack final : public MediaStreamTrack {
public:
    NativeTrack(std::string id, std::string kind, std::string label, bool enabled, Value settings)
        : id_(std::move(id)), kind_(std::move(kind)), label_(std::move(label)), enabled_(enabled),
          settings_(std::move(settings))
    {
    }
    std::string id() const override { return id_; }
    std::string kind() const override { return kind_; }
    std::string label() const override { return label_; }
    bool enabled() const override { return enabled_; }
    Value settings() const override
    {
        if (!settings_.is_object())
            throw RtcError("Track settings unavailable");
        return settings_;
    }

private:
    std::string id_, kind_, label_;
    bool enabled_;
    Value settings_;
};

class NativeStream final : public MediaStream {
public:
    NativeStream(std::string id, std::string ownerTag, std::vector<std::shared_ptr<MediaStreamTrack>> audio,
                 std::vector<std::shared_ptr<MediaStreamTrack>> video)
        : id_(std::move(id)), ownerTag_(std::move(ownerTag)), audio_(std::move(audio)), video_(std::move(video))
    {
    }
    std::string id() const override { return id_; }
    std::string ownerTag() const override { return ownerTag_; }
    std::vector<std::shared_ptr<MediaStreamTrack>> getAudioTracks() const override { return audio_; }
    std::vector<std::shared_ptr<MediaStreamTrack>> getVideoTracks() const override { return video_; }

private:
    std::string id_, ownerTag_;
    std::vector<std::shared_ptr<MediaStreamTrack>> audio_, video_;
};

std::shared_ptr<MediaStreamTrack> trackFromDescription(const Value& track, const char* defaultKind)
{
    if (!track.is_object() || !track.contains("id") || !track["id"].is_string())
        throw RtcError("Invalid track description");
    auto text = [&](const char* key, const char* fallback) {
        return track.contains(key) && track[key].is_string() ? track[key].get<std::string>() : std::string(fallback);
    };
    bool enabled = !track.contains("enabled") || !track["enabled"].is_boolean() || track["enabled"].get<bool>();
    Value settings = track.contains("settings") ? track["settings"] : Value::object();
    return std::make_shared<NativeTrack>(track["id"].get<std::string>(), text("kind", defaultKind), text("label", ""),
                                         enabled, settings);
}

} // namespace

void setIceAddresses(std::vector<std::string> addresses)
{
    std::lock_guard lock(gAddressMutex);
    gIceAddresses = std::move(addresses);
}

std::vector<std::string> iceAddresses()
{
    std::lock_guard lock(gAddressMutex);
    if (gIceAddresses)
        return *gIceAddresses;
    auto fromEnvironment = addressesFromEnvironment();
    if (!fromEnvironment)
        throw RtcError("Invalid ICE address setting");
    return *fromEnvironment;
}

QCoro::Task<void> initializePlugin(InitOptions)
{
    // The audio options concern mobile audio sessions; a desktop has none to configure.
    auto initializePluginAsTask = initializePluginAs(Origin::plugin);
    co_await std::move(initializePluginAsTask);
}

bool pluginInitialized()
{
    return gPluginReady;
}

QCoro::Task<std::shared_ptr<PeerConnection>> createPeerConnection(Value configuration, Value constraints)
{
    if (!configuration.is_object())
        throw RtcError("Invalid peer connection configuration");
    if (configuration.contains("sdpSemantics") && configuration["sdpSemantics"] != "unified-plan")
        throw RtcError("Only unified plan is supported");
    if (configuration.contains("iceServers")
        && !(configuration["iceServers"].is_array() && configuration["iceServers"].empty()))
        throw RtcError("ICE servers are not supported");
    if (!constraints.is_object())
        throw RtcError("Invalid peer connection constraints");
    if (!gPluginReady) {
        auto initializePluginAsTask = initializePluginAs(Origin::plugin);
        co_await std::move(initializePluginAsTask);
    }
    co_return detail::makeGstPeerConnection(iceAddresses());
}

std::shared_ptr<MediaStream> mediaStreamFromDescription(const Value& description)
{
    if (!description.is_object() || !description.contains("streamId") || !description["streamId"].is_string()
        || !description.contains("audioTracks") || !description["audioTracks"].is_array()
        || !description.contains("videoTracks") || !description["videoTracks"].is_array())
        throw RtcError("Invalid stream description");
    std::string ownerTag = description.contains("ownerTag") && description["ownerTag"].is_string()
                               ? description["ownerTag"].get<std::string>()
                               : std::string();
    std::vector<std::shared_ptr<MediaStreamTrack>> audio, video;
    for (const auto& track : description["audioTracks"])
        audio.push_back(trackFromDescription(track, "audio"));
    for (const auto& track : description["videoTracks"])
        video.push_back(trackFromDescription(track, "video"));
    return std::make_shared<NativeStream>(description["streamId"].get<std::string>(), ownerTag, std::move(audio),
                                          std::move(video));
}

int livePeerConnectionCount()
{
    return detail::livePeerConnections();
}

Value videoOnlyConfiguration()
{
    Value config = Value::object();
    config["sdpSemantics"] = "unified-plan";
    config["iceServers"] = Value::array();
    return config;
}

QCoro::Task<void> initializeVideoOnlyWebRtc()
{
    if (gRuntimePending) {
        auto pending = gRuntimePending;
        co_await *pending;
        co_return;
    }
    if (gPluginReady) {
        if (gPluginOrigin == Origin::videoOnlyRuntime)
            co_return;
        throw RtcError("WebRTC was initialized outside video-only runtime");
    }
    if (gPluginPending && gPendingOrigin != Origin::videoOnlyRuntime)
        throw RtcError("WebRTC was initialized outside video-only runtime");
    auto pending = std::make_shared<SharedOutcome>();
    gRuntimePending = pending;
    std::optional<std::string> error;
    try {
        auto initializePluginAsTask = initializePluginAs(Origin::videoOnlyRuntime);
        co_await std::move(initializePluginAsTask);
        if (gPluginOrigin != Origin::videoOnlyRuntime)
            error = "WebRTC was initialized outside video-only runtime";
    } catch (const std::exception& e) {
        error = e.what();
    }
    // Forgotten either way, so a failed initialisation can be tried again.
    if (gRuntimePending == pending)
        gRuntimePending.reset();
    pending->settle(error);
    if (error)
        throw RtcError(*error);
}

QCoro::Task<std::shared_ptr<PeerConnection>> createVideoOnlyPeerConnection()
{
    auto initializeVideoOnlyWebRtcTask = initializeVideoOnlyWebRtc();
    co_await std::move(initializeVideoOnlyWebRtcTask);
    auto createPeerConnectionTask = createPeerConnection(videoOnlyConfiguration(), Value::object());
    co_return co_await std::move(createPeerConnectionTask);
}

std::shared_ptr<MediaStream> quenloNativeStream(const Value& description)
{
    return mediaStreamFromDescription(description);
}

} // namespace quenlo::rtc
