#pragma once
// The profile photo as the user picks it: an open-file dialog for one JPEG or PNG file (behind a
// chooser the screens provide, so tests answer it), the file read on a worker thread in bounded
// steps, and the host program's export qnl_profile_normalize turning it into a 256 × 256 JPEG of
// at most 80,000 bytes. Only the path and the result bytes cross between threads.
#include <QByteArray>
#include <QIODevice>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

namespace quenlo::cloud {

inline constexpr qint64 kPhotoFileMinBytes = 4;
inline constexpr qint64 kPhotoFileMaxBytes = 12'582'912; // 12 MiB
inline constexpr qint64 kPhotoReadStep = 65'536;
inline constexpr std::uint32_t kPhotoOutputBytes = 80'000;
inline constexpr const char* kPhotoExportName = "qnl_profile_normalize";

// The export's native signature.
using PhotoNormalizeFunction = std::int32_t (*)(const std::uint8_t* input, std::uint32_t inputLength,
                                                std::uint8_t* output, std::uint32_t outputCapacity,
                                                std::uint32_t* written);

// The binding to the export. A missing export fails normalize with StateError
// "photo_export_missing".
class WindowsPhotoCodec {
public:
    // Finds the export among the symbols of the running process.
    WindowsPhotoCodec();
    explicit WindowsPhotoCodec(PhotoNormalizeFunction normalize) : normalize_(normalize) {}

    // The normalised JPEG; FormatError "invalid_photo" for an input outside 4..12 MiB, any code
    // but 0, or a written length outside 4..80,000.
    QByteArray normalize(const QByteArray& bytes) const;

private:
    PhotoNormalizeFunction normalize_ = nullptr;
};

// Reads exactly `length` bytes from the device in steps of at most 64 KiB (each asking for one
// byte more than is left, so growth shows); FormatError "invalid_photo" when the device gives more
// (the file grew) or stops short (it shrank).
QByteArray readPhotoBytes(QIODevice& device, qint64 length);

// The normalised JPEG of the file, read and normalised on a worker thread. A file outside
// 4..12 MiB fails with "invalid_photo" before the export is called; file-system failures with
// StateError "photo_file_unreadable". `normalize` defaults to the process's export.
QCoro::Task<QByteArray> normalizeWindowsPhotoFile(QString path, PhotoNormalizeFunction normalize = nullptr);

// What the open-file dialog shows.
struct PhotoFileDialogRequest {
    QString filterLabel = QStringLiteral("JPEG / PNG");
    QStringList extensions{QStringLiteral("jpg"), QStringLiteral("jpeg"), QStringLiteral("png")};
    QString acceptLabel = QStringLiteral("Fotoğrafı seç");
    // "JPEG / PNG (*.jpg *.jpeg *.png)", the name-filter form of the dialog.
    QString nameFilter() const;
};

// Shows the dialog for one existing file: the chosen local path, or nothing when cancelled.
using PhotoFileChooser = std::function<QCoro::Task<std::optional<QString>>(PhotoFileDialogRequest)>;

// The normalised photo of the file the user chose, or nothing when the dialog was cancelled (no
// worker is started then). Nothing is stored by the pick.
QCoro::Task<std::optional<QByteArray>> pickProfilePhoto(PhotoFileChooser chooser,
                                                        PhotoNormalizeFunction normalize = nullptr);

} // namespace quenlo::cloud
