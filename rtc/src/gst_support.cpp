#include "gst_support.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace quenlo::rtc::detail {

void postToUi(std::function<void()> task)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return;
    QMetaObject::invokeMethod(app, std::move(task), Qt::QueuedConnection);
}

// ---- PromiseWait --------------------------------------------------------------------------------

PromiseWait::~PromiseWait()
{
    if (reply_)
        gst_structure_free(reply_);
}

GstPromise* PromiseWait::makePromise()
{
    auto* box = new std::shared_ptr<PromiseWait>(shared_from_this());
    return gst_promise_new_with_change_func(&PromiseWait::onReply, box,
                                            [](gpointer data) { delete static_cast<std::shared_ptr<PromiseWait>*>(data); });
}

void PromiseWait::onReply(GstPromise* promise, gpointer data)
{
    auto& self = *static_cast<std::shared_ptr<PromiseWait>*>(data);
    GstPromiseResult result = gst_promise_wait(promise);
    if (result != GST_PROMISE_RESULT_REPLIED) {
        self->settle(nullptr, std::string("WebRTC operation interrupted"));
        return;
    }
    const GstStructure* reply = gst_promise_get_reply(promise);
    if (reply && gst_structure_has_field(reply, "error")) {
        GError* error = nullptr;
        gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
        std::string message = error && error->message ? error->message : "WebRTC operation failed";
        if (error)
            g_error_free(error);
        self->settle(nullptr, message);
        return;
    }
    self->settle(reply ? gst_structure_copy(reply) : nullptr, std::nullopt);
}

void PromiseWait::cancel(const std::string& message)
{
    settle(nullptr, message);
}

void PromiseWait::settle(GstStructure* reply, std::optional<std::string> error)
{
    {
        std::lock_guard lock(mutex_);
        if (settled_) {
            if (reply)
                gst_structure_free(reply);
            return;
        }
        settled_ = true;
        reply_ = reply;
        error_ = std::move(error);
    }
    // The awaiting coroutine suspended on the UI thread before this queued task can run there.
    postToUi([self = shared_from_this()] {
        std::coroutine_handle<> handle;
        {
            std::lock_guard lock(self->mutex_);
            if (self->delivered_ || !self->handle_)
                return;
            self->delivered_ = true;
            handle = self->handle_;
        }
        handle.resume();
    });
}

bool PromiseWait::Awaiter::await_ready() const
{
    return false;
}

void PromiseWait::Awaiter::await_suspend(std::coroutine_handle<> handle)
{
    std::lock_guard lock(wait->mutex_);
    wait->handle_ = handle;
}

const GstStructure* PromiseWait::Awaiter::await_resume() const
{
    std::lock_guard lock(wait->mutex_);
    if (wait->error_)
        throw RtcError(*wait->error_);
    return wait->reply_;
}

// ---- Log cap ------------------------------------------------------------------------------------

namespace {

FILE* gLogFile = nullptr;

bool categoryCapped(const char* name)
{
    if (!name)
        return false;
    for (const auto& pattern : cappedLogCategories()) {
        if (g_pattern_match_simple(pattern.c_str(), name))
            return true;
    }
    return false;
}

bool carriesKeyingMaterial(const char* text)
{
    if (!text)
        return false;
    // Caps of the SRTP elements carry the keys as fields; any category that prints caps or
    // events (GST_CAPS, GST_EVENT, GST_PADS, ...) would write them out.
    static constexpr const char* kMarks[] = {"srtp-key", "srtcp-key", "srtp_key", "srtcp_key"};
    for (const char* mark : kMarks) {
        if (std::strstr(text, mark))
            return true;
    }
    return false;
}

void cappedLog(GstDebugCategory* category, GstDebugLevel level, const gchar* file, const gchar* function, gint line,
               GObject* object, GstDebugMessage* message, gpointer)
{
    if (level > GST_LEVEL_WARNING) {
        if (categoryCapped(gst_debug_category_get_name(category)))
            return;
        if (carriesKeyingMaterial(gst_debug_message_get(message)))
            return;
    } else if (carriesKeyingMaterial(gst_debug_message_get(message))) {
        return;
    }
    gst_debug_log_default(category, level, file, function, line, object, message, gLogFile);
}

void dropGlibLog(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

} // namespace

const std::vector<std::string>& cappedLogCategories()
{
    // Never destroyed: GStreamer's own threads (its clock's among them) go on logging through the
    // cap while the process exits, after static objects are gone.
    static const auto* patterns = new std::vector<std::string>{"webrtc*", "dtls*", "srtp*", "*nice*"};
    return *patterns;
}

void installLogCap()
{
    // The log function below is the cap itself; the thresholds only spare formatting lines it
    // would drop. They are only ever lowered: with the default at WARNING or below (no GST_DEBUG:
    // ERROR or nothing) a threshold of WARNING would raise the media categories and print their
    // harmless warnings on every share. A category that GST_DEBUG turns up by name keeps its
    // threshold and is still cut at WARNING by the log function.
    if (gst_debug_get_default_threshold() > GST_LEVEL_WARNING) {
        for (const auto& pattern : cappedLogCategories())
            gst_debug_set_threshold_for_name(pattern.c_str(), GST_LEVEL_WARNING);
    }
    // The default log function writes every line it is given; ours filters first and then hands
    // over to it, to the same file GST_DEBUG_FILE names (or stderr).
    const char* path = std::getenv("GST_DEBUG_FILE");
    if (path && *path && !std::strchr(path, '%'))
        gLogFile = std::fopen(path, "a");
    if (!gLogFile)
        gLogFile = stderr;
    gst_debug_remove_log_function(gst_debug_log_default);
    gst_debug_add_log_function(&cappedLog, nullptr, nullptr);
    // libnice writes through GLib's log, outside GStreamer's thresholds.
    for (const char* domain : {"libnice", "libnice-stun", "libnice-verbose", "libnice-socket"}) {
        g_log_set_handler(domain,
                          static_cast<GLogLevelFlags>(G_LOG_LEVEL_INFO | G_LOG_LEVEL_DEBUG | G_LOG_LEVEL_MESSAGE),
                          &dropGlibLog, nullptr);
    }
}

// ---- Ids and fingerprints -----------------------------------------------------------------------

std::string randomHex(std::size_t count)
{
    std::vector<unsigned char> bytes(count);
    if (RAND_bytes(bytes.data(), static_cast<int>(count)) != 1)
        throw RtcError("Random bytes unavailable");
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(count * 2);
    for (unsigned char b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
    }
    return out;
}

std::optional<std::vector<unsigned char>> pemCertificateSha256(const std::string& pem)
{
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio)
        return std::nullopt;
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!cert)
        return std::nullopt;
    std::vector<unsigned char> digest(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    bool ok = X509_digest(cert, EVP_sha256(), digest.data(), &length) == 1;
    X509_free(cert);
    if (!ok)
        return std::nullopt;
    digest.resize(length);
    return digest;
}

std::optional<std::vector<unsigned char>> parseSha256Fingerprint(std::string_view value)
{
    auto space = value.find(' ');
    if (space == std::string_view::npos)
        return std::nullopt;
    std::string algorithm(value.substr(0, space));
    for (char& c : algorithm)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (algorithm != "sha-256")
        return std::nullopt;
    std::string_view hex = value.substr(space + 1);
    while (!hex.empty() && (hex.back() == ' ' || hex.back() == '\t'))
        hex.remove_suffix(1);
    if (hex.size() != 32 * 3 - 1)
        return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    std::vector<unsigned char> bytes;
    for (std::size_t i = 0; i < 32; ++i) {
        int hi = nibble(hex[i * 3]), lo = nibble(hex[i * 3 + 1]);
        if (hi < 0 || lo < 0 || (i < 31 && hex[i * 3 + 2] != ':'))
            return std::nullopt;
        bytes.push_back(static_cast<unsigned char>(hi * 16 + lo));
    }
    return bytes;
}

std::optional<std::vector<unsigned char>> sdpSha256Fingerprint(std::string_view sdp)
{
    std::optional<std::string_view> session, media;
    bool inMedia = false;
    std::size_t pos = 0;
    while (pos <= sdp.size()) {
        std::size_t end = sdp.find('\n', pos);
        std::string_view line = sdp.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.starts_with("m="))
            inMedia = true;
        constexpr std::string_view kPrefix = "a=fingerprint:";
        if (line.starts_with(kPrefix)) {
            auto& slot = inMedia ? media : session;
            if (!slot)
                slot = line.substr(kPrefix.size());
        }
        if (end == std::string_view::npos)
            break;
        pos = end + 1;
    }
    if (media)
        return parseSha256Fingerprint(*media);
    if (session)
        return parseSha256Fingerprint(*session);
    return std::nullopt;
}

Value valueFromGValue(const GValue* value)
{
    if (!value)
        return nullptr;
    switch (G_TYPE_FUNDAMENTAL(G_VALUE_TYPE(value))) {
    case G_TYPE_INT: return g_value_get_int(value);
    case G_TYPE_UINT: return g_value_get_uint(value);
    case G_TYPE_INT64: return g_value_get_int64(value);
    case G_TYPE_UINT64: return g_value_get_uint64(value);
    case G_TYPE_LONG: return static_cast<std::int64_t>(g_value_get_long(value));
    case G_TYPE_ULONG: return static_cast<std::uint64_t>(g_value_get_ulong(value));
    case G_TYPE_DOUBLE: return g_value_get_double(value);
    case G_TYPE_FLOAT: return static_cast<double>(g_value_get_float(value));
    case G_TYPE_BOOLEAN: return g_value_get_boolean(value) != FALSE;
    case G_TYPE_STRING: {
        const char* text = g_value_get_string(value);
        return text ? Value(text) : Value(nullptr);
    }
    case G_TYPE_ENUM: {
        GEnumClass* klass = static_cast<GEnumClass*>(g_type_class_ref(G_VALUE_TYPE(value)));
        GEnumValue* entry = g_enum_get_value(klass, g_value_get_enum(value));
        Value out = entry ? Value(entry->value_nick) : Value(g_value_get_enum(value));
        g_type_class_unref(klass);
        return out;
    }
    default: return nullptr;
    }
}

} // namespace quenlo::rtc::detail
