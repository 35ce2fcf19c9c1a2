#include "files/file_control_scope.h"

#include "core/errors.h"
#include "core/random_id.h"

namespace quenlo::files {

bool validFileSession(std::string_view session)
{
    if (session.empty() || session.size() > kMaxFileSessionLength)
        return false;
    for (unsigned char c : session)
        if (c < 0x21 || c > 0x7E)
            return false;
    return true;
}

FileControlScope::FileControlScope(std::string session, std::string epoch)
    : session_(std::move(session)), epoch_(std::move(epoch))
{
    if (!validFileSession(session_) || !isRandomId(epoch_))
        throw FormatError("invalid_file_scope");
}

Json FileControlScope::capability() const
{
    Json out = Json::object();
    out["v"] = 1;
    out["session"] = session_;
    out["epoch"] = epoch_;
    return out;
}

Json FileControlScope::message() const
{
    Json out = Json::object();
    out["kind"] = "file_control_ack";
    const Json fields = capability();
    for (const auto& [key, value] : fields.items())
        out[key] = value;
    return out;
}

bool FileControlScope::matches(const Json& message) const
{
    if (!hasExactKeys(message, {"kind", "v", "session", "epoch"}))
        return false;
    auto v = jsonInt64(message.at("v"));
    return message.at("kind") == "file_control_ready" && v && *v == 1 && message.at("session").is_string()
        && message.at("session").get_ref<const std::string&>() == session_ && message.at("epoch").is_string()
        && message.at("epoch").get_ref<const std::string&>() == epoch_;
}

} // namespace quenlo::files
