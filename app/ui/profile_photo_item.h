#pragma once
// The local profile's photo drawn in a circle: the JPEG bytes are decoded once when they change and
// painted scaled into the item's square, clipped to the circle it bounds. Bytes that do not decode
// leave `valid` false (the avatar shows its person symbol instead); no error is shown.
#include <QByteArray>
#include <QImage>
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

namespace quenlo::ui {

class ProfilePhotoItem : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QByteArray photo READ photo WRITE setPhoto NOTIFY photoChanged)
    Q_PROPERTY(bool valid READ valid NOTIFY photoChanged)
public:
    explicit ProfilePhotoItem(QQuickItem* parent = nullptr);

    QByteArray photo() const { return photo_; }
    void setPhoto(const QByteArray& photo);
    bool valid() const { return !image_.isNull(); }

    void paint(QPainter* painter) override;

Q_SIGNALS:
    void photoChanged();

private:
    QByteArray photo_;
    QImage image_;
};

} // namespace quenlo::ui
