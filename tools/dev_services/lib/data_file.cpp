#include "data_file.h"

#include "core/errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace quenlo::devsvc {

namespace {

constexpr qint64 kMaxDataFileBytes = 256 * 1024 * 1024;
constexpr QFileDevice::Permissions kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
constexpr QFileDevice::Permissions kOwnerFolder =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;

} // namespace

std::optional<Json> readDataFile(const QString& path)
{
    QFile file(path);
    if (!file.exists())
        return std::nullopt;
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxDataFileBytes)
        throw DataFileError("cannot read " + path.toStdString());
    const QByteArray text = file.readAll();
    try {
        Json value = parseJsonStrict(text.toStdString(), kDocumentJsonLimits);
        if (!value.is_object())
            throw FormatError("invalid_json");
        return value;
    } catch (const FormatError&) {
        throw DataFileError(path.toStdString() + " is damaged (not the JSON this service writes)");
    }
}

void writeDataFile(const QString& path, const Json& value)
{
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir(folder).exists()) {
        if (!QDir().mkpath(folder) || !QFile::setPermissions(folder, kOwnerFolder))
            throw DataFileError("cannot create " + folder.toStdString());
    }
    QSaveFile file(path);
    // The temporary file gets the owner-only mode before anything is written into it.
    if (!file.open(QIODevice::WriteOnly) || !file.setPermissions(kOwnerOnly))
        throw DataFileError("cannot write " + path.toStdString());
    const std::string text = dumpJson(value);
    if (file.write(text.data(), static_cast<qint64>(text.size())) != static_cast<qint64>(text.size()) || !file.commit())
        throw DataFileError("cannot write " + path.toStdString());
    // An older file made by hand may have had a wider mode; the rename keeps the new one's.
    QFile::setPermissions(path, kOwnerOnly);
}

} // namespace quenlo::devsvc
