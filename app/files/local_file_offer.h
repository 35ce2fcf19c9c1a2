#pragma once
// One file offered between the computer and a phone, its "file_offer" message, and the rule for
// names that may be stored as one file on Windows.
#include "core/json.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace quenlo::files {

// Whether `name` (UTF-8) may be stored as one file name on Windows: not empty, no surrounding
// white space, not "." or "..", no final ".", at most 255 UTF-16 units and 255 UTF-8 bytes, none
// of < > : " / \ | ? *, no control characters, no bidirectional embedding, override or isolate
// controls, no device name (CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM1-9, LPT1-9 and the
// superscript digits) before the first dot.
bool validTransferFilename(std::string_view name);

struct LocalFileOffer {
    std::string session;
    std::string epoch;
    std::string id;
    std::string name;
    std::uint64_t size = 0;

    // FormatError "invalid_file_offer" unless exactly {"kind": "file_offer", "v": 1, "session",
    // "epoch", "id", "name", "size"} with every value valid.
    static LocalFileOffer parse(const Json& message);
    Json toMessage() const;
    // Same session, epoch, id, name and size.
    bool sameAs(const LocalFileOffer& other) const;
};

} // namespace quenlo::files
