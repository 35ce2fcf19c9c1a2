#include "ui/profile_photo_item.h"

#include <QPainter>
#include <QPainterPath>

namespace quenlo::ui {

ProfilePhotoItem::ProfilePhotoItem(QQuickItem* parent) : QQuickPaintedItem(parent)
{
    setAntialiasing(true);
}

void ProfilePhotoItem::setPhoto(const QByteArray& photo)
{
    if (photo == photo_)
        return;
    photo_ = photo;
    // A profile photo is a JPEG of at most 80,000 bytes; nothing else is decoded.
    image_ = photo_.isEmpty() ? QImage() : QImage::fromData(photo_, "JPEG");
    update();
    Q_EMIT photoChanged();
}

void ProfilePhotoItem::paint(QPainter* painter)
{
    if (image_.isNull())
        return;
    const QRectF box(0, 0, width(), height());
    QPainterPath circle;
    circle.addEllipse(box);
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    painter->setClipPath(circle);
    // The centred square of the picture fills the item.
    const qreal side = std::min(image_.width(), image_.height());
    const QRectF source((image_.width() - side) / 2, (image_.height() - side) / 2, side, side);
    painter->drawImage(box, image_, source);
}

} // namespace quenlo::ui
