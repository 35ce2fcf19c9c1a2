#include "files/local_file_offer.h"

#include "core/errors.h"
#include "core/random_id.h"
#include "core/text.h"
#include "files/file_control_scope.h"
#include "files/file_frame.h"

#include <QString>
#include <QStringDecoder>

namespace quenlo::files {
namespace {

inline constexpr qsizetype kMaxNameUnits = 255;
inline constexpr std::size_t kMaxNameBytes = 255;

bool isWhiteSpace(char16_t c)
{
    // Unicode White_Space, plus the byte-order mark.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F
        || c == 0x3000 || c == 0xFEFF;
}

bool forbidden(char16_t c)
{
    switch (c) {
    case u'<': case u'>': case u':': case u'"': case u'/': case u'\\': case u'|': case u'?': case u'*':
        return true;
    default:
        break;
    }
    return c <= 0x1F || c == 0x7F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

bool isDeviceName(const QString& stem)
{
    static const QString names[] = {u"CON"_qs, u"PRN"_qs, u"AUX"_qs, u"NUL"_qs, u"CONIN$"_qs, u"CONOUT$"_qs};
    for (const auto& n : names)
        if (stem == n)
            return true;
    if (stem.size() == 4 && (stem.startsWith(u"COM"_qs) || stem.startsWith(u"LPT"_qs))) {
        const char16_t last = stem.at(3).unicode();
        return (last >= u'1' && last <= u'9') || last == 0x00B9 || last == 0x00B2 || last == 0x00B3;
    }
    return false;
}

bool validSize(const Json& value)
{
    auto n = jsonInt64(value);
    return n && *n >= 0 && static_cast<std::uint64_t>(*n) <= kMaxFileOffset;
}

} // namespace

bool validTransferFilename(std::string_view name)
{
    if (name.empty() || !isValidUtf8(name) || name.size() > kMaxNameBytes)
        return false;
    // A leading byte-order mark is part of the name, not a marker to skip.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    const QString text = decoder(QByteArrayView(name.data(), static_cast<qsizetype>(name.size())));
    if (text.isEmpty() || isWhiteSpace(text.front().unicode()) || isWhiteSpace(text.back().unicode()))
        return false;
    if (text == u"."_qs || text == u".."_qs || text.endsWith(u'.'))
        return false;
    if (text.size() > kMaxNameUnits)
        return false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        if (forbidden(c))
            return false;
        if (QChar::isHighSurrogate(c)) {
            if (i + 1 >= text.size() || !QChar::isLowSurrogate(text.at(i + 1).unicode()))
                return false;
            ++i;
        } else if (QChar::isLowSurrogate(c)) {
            return false;
        }
    }
    QString stem = text.left(text.indexOf(u'.') < 0 ? text.size() : text.indexOf(u'.'));
    while (!stem.isEmpty() && isWhiteSpace(stem.back().unicode()))
        stem.chop(1);
    return !isDeviceName(stem.toUpper());
}

LocalFileOffer LocalFileOffer::parse(const Json& message)
{
    if (!hasExactKeys(message, {"kind", "v", "session", "epoch", "id", "name", "size"}))
        throw FormatError("invalid_file_offer");
    const auto kind = jsonString(message, "kind");
    const auto version = jsonInt64(message["v"]);
    const auto session = jsonString(message, "session");
    const auto epoch = jsonString(message, "epoch");
    const auto id = jsonString(message, "id");
    const auto name = jsonString(message, "name");
    if (!kind || *kind != "file_offer" || !version || *version != 1 || !session || !validFileSession(*session)
        || !epoch || !isRandomId(*epoch) || !id || !isRandomId(*id) || !name || !validTransferFilename(*name)
        || !validSize(message["size"]))
        throw FormatError("invalid_file_offer");
    return LocalFileOffer{*session, *epoch, *id, *name, static_cast<std::uint64_t>(*jsonInt64(message["size"]))};
}

Json LocalFileOffer::toMessage() const
{
    Json m = Json::object();
    m["kind"] = "file_offer";
    m["v"] = 1;
    m["session"] = session;
    m["epoch"] = epoch;
    m["id"] = id;
    m["name"] = name;
    m["size"] = size;
    return m;
}

bool LocalFileOffer::sameAs(const LocalFileOffer& other) const
{
    return session == other.session && epoch == other.epoch && id == other.id && name == other.name
        && size == other.size;
}

} // namespace quenlo::files
