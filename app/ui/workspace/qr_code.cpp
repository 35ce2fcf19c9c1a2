#include "ui/workspace/qr_code.h"

#include <QPainter>

#include <qrencode.h>

#include <algorithm>
#include <memory>

namespace quenlo::ui {

std::optional<QrMatrix> encodeQr(const QString& text)
{
    if (text.isEmpty())
        return std::nullopt;
    const QByteArray bytes = text.toUtf8();
    // Version 0: the smallest version that holds the data.
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(static_cast<int>(bytes.size()), reinterpret_cast<const unsigned char*>(bytes.constData()), 0,
                          QR_ECLEVEL_M),
        &QRcode_free);
    if (!code)
        return std::nullopt;
    QrMatrix matrix;
    matrix.size = code->width;
    matrix.dark.resize(static_cast<std::size_t>(code->width) * static_cast<std::size_t>(code->width));
    for (std::size_t i = 0; i < matrix.dark.size(); ++i)
        matrix.dark[i] = (code->data[i] & 1) != 0; // bit 0: dark module
    return matrix;
}

int qrModulePixels(int modules, int maxSide)
{
    if (modules <= 0)
        return 1;
    return std::max(1, (maxSide - 2 * kQrQuietMarginPx) / modules);
}

namespace {

void paintMatrix(QPainter& painter, const QrMatrix& matrix, int modulePx)
{
    const int side = matrix.size * modulePx + 2 * kQrQuietMarginPx;
    painter.fillRect(QRect(0, 0, side, side), Qt::white);
    for (int y = 0; y < matrix.size; ++y)
        for (int x = 0; x < matrix.size; ++x)
            if (matrix.at(x, y))
                painter.fillRect(QRect(kQrQuietMarginPx + x * modulePx, kQrQuietMarginPx + y * modulePx, modulePx, modulePx),
                                 Qt::black);
}

} // namespace

QImage renderQr(const QString& text, int maxSide)
{
    const auto matrix = encodeQr(text);
    if (!matrix)
        return {};
    const int px = qrModulePixels(matrix->size, maxSide);
    const int side = matrix->size * px + 2 * kQrQuietMarginPx;
    QImage image(side, side, QImage::Format_RGB32);
    QPainter painter(&image);
    paintMatrix(painter, *matrix, px);
    return image;
}

QrCodeItem::QrCodeItem(QQuickItem* parent) : QQuickPaintedItem(parent)
{
    // Whole-pixel modules: no smoothing, no scaling of the painted texture.
    setAntialiasing(false);
    setMipmap(false);
    setOpaquePainting(false);
}

void QrCodeItem::setText(const QString& text)
{
    if (text == text_)
        return;
    text_ = text;
    matrix_ = encodeQr(text_);
    relayout();
    Q_EMIT textChanged();
}

void QrCodeItem::setMaximumSide(int side)
{
    if (side == maximumSide_)
        return;
    maximumSide_ = side;
    relayout();
    Q_EMIT maximumSideChanged();
}

void QrCodeItem::relayout()
{
    const int side = matrix_ ? matrix_->size * qrModulePixels(matrix_->size, maximumSide_) + 2 * kQrQuietMarginPx : 0;
    setImplicitSize(side, side);
    update();
}

void QrCodeItem::paint(QPainter* painter)
{
    if (!matrix_)
        return;
    // The module size follows the space the layout gave, never above what the maximum allows, so
    // a narrow card shrinks the symbol by whole pixels instead of blurring it.
    const int available = static_cast<int>(std::min(width(), height()));
    const int px = qrModulePixels(matrix_->size, std::min(available, maximumSide_));
    painter->setRenderHint(QPainter::Antialiasing, false);
    paintMatrix(*painter, *matrix_, px);
}

} // namespace quenlo::ui
