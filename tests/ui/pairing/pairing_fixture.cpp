#include "pairing_fixture.h"

#include <QProcess>
#include <QTemporaryDir>

namespace quenlo::test {

QString decodeQr(const QImage& image, QString* error)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("qr.png"));
    if (!image.save(path)) {
        if (error)
            *error = QStringLiteral("could not write the image");
        return {};
    }
    QProcess zbar;
    // The QR symbology alone: with every decoder on, zbar may also read a stretch of the modules
    // as a linear code (a Codabar "C44D") and print it as a second symbol.
    zbar.start(QStringLiteral("zbarimg"), {QStringLiteral("--raw"), QStringLiteral("-q"), QStringLiteral("-Sdisable"),
                                           QStringLiteral("-Sqrcode.enable"), path});
    if (!zbar.waitForFinished(30000) || zbar.exitStatus() != QProcess::NormalExit || zbar.exitCode() != 0) {
        if (error)
            *error = QStringLiteral("zbarimg found no symbol (exit %1): %2")
                         .arg(zbar.exitCode())
                         .arg(QString::fromLocal8Bit(zbar.readAllStandardError()));
        return {};
    }
    QString text = QString::fromUtf8(zbar.readAllStandardOutput());
    while (text.endsWith(u'\n'))
        text.chop(1);
    return text;
}

} // namespace quenlo::test
