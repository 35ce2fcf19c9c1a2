#pragma once
// The files the local development services keep their data in: one JSON object per file, readable
// by the owner only (0600) in a folder of the owner's only (0700), replaced whole on every change so
// a crash leaves the old or the new content, never half of each.
#include "core/json.h"

#include <QString>

#include <optional>
#include <stdexcept>

namespace quenlo::devsvc {

// A data file that exists but cannot be read or is not what the service wrote. The service refuses
// to start rather than overwrite it; the text names the file and never its content.
class DataFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The file's object; nothing when there is no file.
std::optional<Json> readDataFile(const QString& path);
// Writes the object (creating the folder with 0700 when missing); throws DataFileError.
void writeDataFile(const QString& path, const Json& value);

} // namespace quenlo::devsvc
