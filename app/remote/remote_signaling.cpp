#include "remote/remote_signaling.h"

#include "core/crypto.h"
#include "core/random_id.h"
#include "core/text.h"
#include "remote/remote_messages.h"

#include <QByteArray>

#include <utility>

namespace quenlo::remote {
namespace {

[[noreturn]] void fail(const char* code)
{
    throw FormatError(code);
}

bool isIdText(const Json& value)
{
    return value.is_string() && isRandomId(value.get_ref<const std::string&>());
}

bool textUpTo(const Json& value, std::size_t maxUnits, bool allowEmpty)
{
    if (!value.is_string())
        return false;
    const auto& text = value.get_ref<const std::string&>();
    if (!isValidUtf8(text))
        return false;
    const auto units = utf16Length(text);
    return (allowEmpty || units >= 1) && units <= maxUnits;
}

void validateDescription(const Json& m)
{
    if (!hasExactKeys(m, {"type", "sdp"}) || !textUpTo(m.at("sdp"), kMaxMediaMessageBytes, false))
        fail("invalid_media_description");
}

void validateCandidate(const Json& m)
{
    if (!m.is_object() || m.size() != 4 || !keysWithin(m, {"type", "candidate", "sdpMid", "sdpMLineIndex"})
        || !m.contains("candidate"))
        fail("invalid_media_candidate");
    if (!textUpTo(m.at("candidate"), 2048, true))
        fail("invalid_media_candidate");
    if (m.contains("sdpMid") && !m.at("sdpMid").is_null() && !textUpTo(m.at("sdpMid"), 64, true))
        fail("invalid_media_candidate");
    if (m.contains("sdpMLineIndex") && !m.at("sdpMLineIndex").is_null()) {
        auto index = jsonInt64(m.at("sdpMLineIndex"));
        if (!index || *index < 0 || *index > 31)
            fail("invalid_media_candidate");
    }
}

bool isRevisionOne(const Json& value)
{
    auto n = jsonInt64(value);
    return n && *n == 1;
}

bool validGeneration(const Json& value)
{
    auto n = jsonInt64(value);
    return n && *n >= 1 && *n <= kMaxRemoteSequence;
}

} // namespace

RemoteSignaling::RemoteSignaling(std::string epoch, Clock clock, std::string session)
    : epoch_(std::move(epoch)), clock_(std::move(clock)), session_(std::move(session))
{
    if (!isRandomId(epoch_) || !isValidUtf8(session_) || session_.empty() || utf16Length(session_) > kMaxMediaSessionUnits
        || hasControlCodePoint(session_) || !clock_)
        fail("invalid_media_binding");
}

bool RemoteSignaling::epochBearing(const std::string& type)
{
    return type == "screen_info" || type == "control_grant" || type == "control_revoke" || type == "remote_input"
        || type == "input_result" || type == "control_release" || type == "control_release_result";
}

void RemoteSignaling::validateMessage(const Json& m)
{
    if (!m.is_object() || !m.contains("type") || !m.at("type").is_string())
        fail("unsupported_media_message");
    const std::string type = m.at("type").get<std::string>();
    if (type == "offer" || type == "answer") {
        validateDescription(m);
    } else if (type == "ice") {
        validateCandidate(m);
    } else if (type == "frame_probe") {
        if (!hasExactKeys(m, {"type", "nonce"}) || !isIdText(m.at("nonce")))
            fail("invalid_frame_receipt");
    } else if (type == "frame_receipt") {
        if (!hasExactKeys(m, {"type", "nonce", "decodedCount"}) || !isIdText(m.at("nonce")))
            fail("invalid_frame_receipt");
        auto count = jsonInt64(m.at("decodedCount"));
        if (!count || *count < 1 || *count > 9007199254740991LL)
            fail("invalid_frame_receipt");
    } else if (type == "screen_info") {
        if (!hasExactKeys(m, {"type", "epoch", "source", "revision", "geometry"}) || !isIdText(m.at("epoch"))
            || !validRemoteSource(m.at("source")) || !isRevisionOne(m.at("revision")))
            fail("invalid_screen_info");
        RemoteScreenGeometry::fromMap(m.at("geometry"));
    } else if (type == "control_grant") {
        if (!hasExactKeys(m, {"type", "epoch", "source", "revision", "token", "generation"}) || !isIdText(m.at("epoch"))
            || !validRemoteSource(m.at("source")) || !isRevisionOne(m.at("revision")) || !isIdText(m.at("token"))
            || !validGeneration(m.at("generation")))
            fail("invalid_control_permission");
    } else if (type == "control_revoke") {
        if (!hasExactKeys(m, {"type", "epoch", "generation"}) || !isIdText(m.at("epoch"))
            || !validGeneration(m.at("generation")))
            fail("invalid_control_permission");
    } else if (type == "remote_input") {
        RemoteInputEvent::fromMessage(m);
    } else if (type == "input_result") {
        RemoteInputReceipt::fromMessage(m);
    } else if (type == "control_release" || type == "control_release_result") {
        RemoteControlRelease::fromMessage(m);
    } else {
        fail("unsupported_media_message");
    }
}

std::vector<Json> RemoteSignaling::encode(const Json& message)
{
    if (closed_)
        throw StateError("media_closed");
    validateMessage(message);
    const std::string type = message.at("type").get<std::string>();
    if (epochBearing(type) && message.at("epoch").get<std::string>() != epoch_)
        fail("screen_info_epoch_mismatch");
    const std::string text = dumpJson(message);
    if (text.size() > kMaxMediaMessageBytes)
        fail("media_message_limit");
    if (sent_ >= kMaxMediaMessageId)
        fail("media_message_limit");
    const std::int64_t id = ++sent_;
    const QByteArray bytes(text.data(), static_cast<qsizetype>(text.size()));
    const std::string hash = sha256Hex(bytes);
    const std::int64_t parts =
        static_cast<std::int64_t>((text.size() + kMediaFragmentBytes - 1) / kMediaFragmentBytes);
    std::vector<Json> lines;
    lines.reserve(static_cast<std::size_t>(parts));
    for (std::int64_t i = 0; i < parts; ++i) {
        const auto begin = static_cast<qsizetype>(i * static_cast<std::int64_t>(kMediaFragmentBytes));
        const auto length = std::min<qsizetype>(kMediaFragmentBytes, bytes.size() - begin);
        Json line = Json::object();
        line["kind"] = kRemoteSignalKind;
        line["session"] = session_;
        line["epoch"] = epoch_;
        line["id"] = id;
        line["part"] = i;
        line["parts"] = parts;
        line["hash"] = hash;
        line["body"] = base64Encode(QByteArrayView(bytes).sliced(begin, length));
        lines.push_back(std::move(line));
    }
    return lines;
}

void RemoteSignaling::expire()
{
    if (!assembly_)
        return;
    const std::int64_t age = clock_() - assembly_->started;
    if (age >= 0 && age < kMediaAssemblyMicros)
        return;
    lastFinished_ = assembly_->id;
    assembly_.reset();
}

void RemoteSignaling::close()
{
    closed_ = true;
    assembly_.reset();
}

std::optional<Json> RemoteSignaling::accept(const Json& line)
{
    if (closed_)
        return std::nullopt;
    expire();

    if (!line.is_object() || line.size() != 8)
        fail("invalid_media_fragment");
    for (const char* key : {"kind", "session", "epoch", "id", "part", "parts", "hash", "body"})
        if (!line.contains(key))
            fail("invalid_media_fragment");
    const auto id = jsonInt64(line.at("id"));
    const auto part = jsonInt64(line.at("part"));
    const auto parts = jsonInt64(line.at("parts"));
    const Json& hash = line.at("hash");
    const Json& body = line.at("body");
    if (line.at("kind") != kRemoteSignalKind || !line.at("session").is_string()
        || line.at("session").get_ref<const std::string&>() != session_ || !isIdText(line.at("epoch")) || !id
        || *id < 1 || *id > kMaxMediaMessageId || !part || !parts || *parts < 1
        || *parts > static_cast<std::int64_t>(kMaxMediaFragments) || *part < 0 || *part > *parts - 1
        || !hash.is_string() || !isLowerHex(hash.get_ref<const std::string&>(), 64) || !body.is_string()
        || body.get_ref<const std::string&>().size() > kMaxFragmentBodyLength)
        fail("invalid_media_fragment");

    if (line.at("epoch").get_ref<const std::string&>() != epoch_)
        return std::nullopt;
    if (*id <= lastFinished_)
        return std::nullopt;

    auto decoded = base64DecodeCanonical(body.get_ref<const std::string&>());
    if (!decoded || decoded->isEmpty() || decoded->size() > static_cast<qsizetype>(kMediaFragmentBytes)
        || (*part < *parts - 1 && decoded->size() != static_cast<qsizetype>(kMediaFragmentBytes)))
        fail("invalid_media_fragment");

    if (!assembly_) {
        if (*part != 0)
            fail("missing_media_start");
        assembly_ = Assembly{*id, *parts, hash.get<std::string>(), clock_(), QByteArray(), 0};
    }
    if (assembly_->id != *id || assembly_->parts != *parts || assembly_->hash != hash.get_ref<const std::string&>()
        || assembly_->nextPart != *part)
        fail("interleaved_media_fragment");

    assembly_->bytes.append(*decoded);
    assembly_->nextPart += 1;
    if (assembly_->nextPart < assembly_->parts)
        return std::nullopt;

    const Assembly done = std::move(*assembly_);
    lastFinished_ = done.id;
    assembly_.reset();

    if (sha256Hex(done.bytes) != done.hash)
        fail("media_digest_mismatch");
    const std::string_view text(done.bytes.constData(), static_cast<std::size_t>(done.bytes.size()));
    if (!isValidUtf8(text))
        fail("invalid_media_message");
    Json message = parseJsonStrict(text);
    if (!message.is_object())
        fail("invalid_media_message");
    validateMessage(message);
    const std::string type = message.at("type").get<std::string>();
    if (epochBearing(type) && message.at("epoch").get<std::string>() != epoch_)
        fail("screen_info_epoch_mismatch");
    return message;
}

} // namespace quenlo::remote
