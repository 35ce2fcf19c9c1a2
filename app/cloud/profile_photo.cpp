#include "cloud/profile_photo.h"

#include "core/errors.h"
#include "core/worker_task.h"

#include "quenlo/platform/vjoy_driver.h"

#include <QFile>

#include <algorithm>
#include <memory>
#include <vector>

namespace quenlo::cloud {

WindowsPhotoCodec::WindowsPhotoCodec()
    : normalize_(reinterpret_cast<PhotoNormalizeFunction>(platform::ownExport(kPhotoExportName)))
{
}

QByteArray WindowsPhotoCodec::normalize(const QByteArray& bytes) const
{
    if (bytes.size() < kPhotoFileMinBytes || bytes.size() > kPhotoFileMaxBytes)
        throw FormatError("invalid_photo");
    if (normalize_ == nullptr)
        throw StateError("photo_export_missing");
    // Native buffers owned here and released on every path; the export allocates nothing.
    std::vector<std::uint8_t> input(static_cast<std::size_t>(bytes.size()), 0);
    std::copy(bytes.constBegin(), bytes.constEnd(), reinterpret_cast<char*>(input.data()));
    std::vector<std::uint8_t> output(kPhotoOutputBytes, 0);
    std::uint32_t written = 0;
    const std::int32_t code = normalize_(input.data(), static_cast<std::uint32_t>(input.size()), output.data(),
                                         kPhotoOutputBytes, &written);
    if (code != 0 || written < 4 || written > kPhotoOutputBytes)
        throw FormatError("invalid_photo");
    return QByteArray(reinterpret_cast<const char*>(output.data()), qsizetype(written));
}

QByteArray readPhotoBytes(QIODevice& device, qint64 length)
{
    QByteArray bytes;
    bytes.reserve(qsizetype(std::min(length, kPhotoFileMaxBytes)) + 1);
    for (;;) {
        const qint64 ask = std::min(kPhotoReadStep, length - bytes.size() + 1);
        if (ask <= 0)
            break;
        const QByteArray chunk = device.read(ask);
        if (chunk.isEmpty())
            break;
        bytes.append(chunk);
        if (bytes.size() > length)
            throw FormatError("invalid_photo"); // the file grew while it was read
    }
    if (bytes.size() != length)
        throw FormatError("invalid_photo"); // the file shrank
    return bytes;
}

namespace {

// Runs on the worker: only the path comes in, only bytes or a failure go out.
QByteArray normalizeFileNow(const QString& path, PhotoNormalizeFunction normalize)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw StateError("photo_file_unreadable");
    // The file is closed by QFile's destructor on every path, before the result leaves the worker.
    const qint64 length = file.size();
    if (length < kPhotoFileMinBytes || length > kPhotoFileMaxBytes)
        throw FormatError("invalid_photo");
    const QByteArray bytes = readPhotoBytes(file, length);
    if (file.error() != QFileDevice::NoError)
        throw StateError("photo_file_unreadable");
    file.close();
    const WindowsPhotoCodec codec = normalize ? WindowsPhotoCodec(normalize) : WindowsPhotoCodec();
    return codec.normalize(bytes);
}

} // namespace

QCoro::Task<QByteArray> normalizeWindowsPhotoFile(QString path, PhotoNormalizeFunction normalize)
{
    auto working = runOnWorker([path, normalize]() { return normalizeFileNow(path, normalize); });
    co_return co_await std::move(working);
}

QString PhotoFileDialogRequest::nameFilter() const
{
    QStringList patterns;
    for (const QString& extension : extensions)
        patterns.push_back(QStringLiteral("*.") + extension);
    return filterLabel + QStringLiteral(" (") + patterns.join(QLatin1Char(' ')) + QLatin1Char(')');
}

QCoro::Task<std::optional<QByteArray>> pickProfilePhoto(PhotoFileChooser chooser, PhotoNormalizeFunction normalize)
{
    auto choosing = chooser(PhotoFileDialogRequest{});
    std::optional<QString> path = co_await std::move(choosing);
    if (!path)
        co_return std::nullopt;
    auto working = normalizeWindowsPhotoFile(*path, normalize);
    QByteArray photo = co_await std::move(working);
    co_return photo;
}

} // namespace quenlo::cloud
