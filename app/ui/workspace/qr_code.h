#pragma once
// QR symbols of the pairing cards: libqrencode at error-correction level M, the version chosen from
// the text's length, drawn black on white with whole-pixel modules and a quiet margin of 32 logical
// pixels, the same in light and dark themes (a phone camera needs the contrast, not the theme).
//
// The symbol is a QQuickPaintedItem (`QrCode` in QML) rather than an image provider: the text is a
// pairing secret, and an image provider would carry it in an image URL that Qt Quick caches and
// may print in warnings; the painted item keeps it in one property and paints from it.
#include <QImage>
#include <QQuickPaintedItem>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <optional>
#include <vector>

namespace quenlo::ui {

// White space around the symbol, in logical pixels.
inline constexpr int kQrQuietMarginPx = 32;

// The modules of one symbol: `size` × `size`, row by row, true for a dark module.
struct QrMatrix {
    int size = 0;
    std::vector<bool> dark;

    bool at(int x, int y) const { return dark[static_cast<std::size_t>(y * size + x)]; }
};

// Encodes the UTF-8 bytes of `text` (8-bit mode, level M); nothing for an empty text or one too long
// for any version.
std::optional<QrMatrix> encodeQr(const QString& text);

// The pixels of one module so that symbol and margins fit into `maxSide`, at least 1.
int qrModulePixels(int modules, int maxSide);

// The whole square (margins included) as an image: modules of `qrModulePixels(size, maxSide)`
// pixels. A null image when the text cannot be encoded.
QImage renderQr(const QString& text, int maxSide);

class QrCodeItem : public QQuickPaintedItem {
    Q_OBJECT
    QML_NAMED_ELEMENT(QrCode)
    // The text the symbol carries.
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
    // The widest the square (margins included) may be; the item's implicit size is the largest
    // whole-pixel square that fits.
    Q_PROPERTY(int maximumSide READ maximumSide WRITE setMaximumSide NOTIFY maximumSideChanged)
    // Modules per side, 0 without a symbol.
    Q_PROPERTY(int modules READ modules NOTIFY textChanged)
public:
    explicit QrCodeItem(QQuickItem* parent = nullptr);

    QString text() const { return text_; }
    void setText(const QString& text);
    int maximumSide() const { return maximumSide_; }
    void setMaximumSide(int side);
    int modules() const { return matrix_ ? matrix_->size : 0; }

    void paint(QPainter* painter) override;

Q_SIGNALS:
    void textChanged();
    void maximumSideChanged();

private:
    void relayout();

    QString text_;
    int maximumSide_ = 300;
    std::optional<QrMatrix> matrix_;
};

} // namespace quenlo::ui
